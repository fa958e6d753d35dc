#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/run_tool.h"

// A running dehaze-stream with pipes on its standard input and output and
// its standard error in a file, for tests that need to hold either pipe
// open, leave it unread or close it early.
class StreamProcess {
 public:
  explicit StreamProcess(const std::vector<std::string>& args);
  ~StreamProcess();  // kills the program if it still runs
  StreamProcess(const StreamProcess&) = delete;
  StreamProcess& operator=(const StreamProcess&) = delete;

  // Writes `input` from `offset` on until the pipe takes no more for
  // `patience_ms` or all of it is written; returns the new offset. Reads
  // nothing.
  std::size_t feed_until_stalled(const std::string& input, std::size_t offset, int patience_ms);

  // Reads standard output until it holds `bytes` bytes (or ends).
  void read_output(std::size_t bytes);

  // Closes the reading end of standard output: the program's next write
  // fails with EPIPE.
  void close_output();

  // Writes `input` from `offset` on, then `repeats` - 1 more times whole,
  // while reading standard output; then closes standard input and reads to
  // the end of the output.
  void finish_input(const std::string& input, std::size_t offset, int repeats = 1);

  // How the program ended, when it did within `seconds` (killed otherwise).
  // The peak counts the test's own memory at the fork too.
  struct Exit {
    bool exited = false;  // by exit (false: by a signal)
    int status = -1;      // exit status, or the signal
    long max_rss_kb = 0;  // peak resident memory
  };
  std::optional<Exit> wait(int seconds);

  const std::string& output() const { return output_; }
  std::string error_text() const;

 private:
  void read_available();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  TempDir dir_;
  std::string output_;
};

// The executable under test.
std::string stream_exe();

// `count` frames of width x height BGR pixels, each different: a hazy
// gradient with a bright band that moves from frame to frame and a little
// deterministic noise.
std::string make_frames(int width, int height, int count);
