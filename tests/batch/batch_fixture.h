#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace batch_test {

namespace fs = std::filesystem;

// A colour gradient with a hazy top band, `seed` varying its colours,
// written with OpenCV under `path` (the extension picks the format).
void write_input(const fs::path& path, int width, int height, int seed = 0);

void write_bytes(const fs::path& path, const std::string& bytes);
std::string read_bytes(const fs::path& path);

// Runs the batch executable of this build.
ToolRun run_batch(const std::vector<std::string>& args, const ToolOptions& options = {});

// The restored image the single-image command writes for `input`: the
// bytes of its res.bmp.
std::string dehaze_result_bmp(const fs::path& input);

// Every regular file below `folder`, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder);

// A batch run in the background, its output going to /dev/null.
class BackgroundRun {
 public:
  explicit BackgroundRun(const std::vector<std::string>& args);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void signal(int number) const;
  // Waits for the end; the exit status (or 128 + the signal), and the peak
  // resident memory of the program in bytes, as last seen while it ran.
  struct End {
    int status = -1;
    long long peak_bytes = 0;
  };
  End wait();

 private:
  pid_t pid_ = -1;
};

}  // namespace batch_test
