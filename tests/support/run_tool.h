#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How a child process ended and what it printed.
struct ToolRun {
  bool exited = false;  // ended by exit (false: killed by a signal)
  int status = -1;      // exit status when exited, signal number otherwise
  std::string out;      // standard output
  std::string err;      // standard error
};

struct ToolOptions {
  std::filesystem::path working_dir = ".";
  std::string input;                     // written to the child's standard input, then closed
  std::vector<std::string> environment;  // extra NAME=value entries
  std::optional<unsigned long long> address_space;  // RLIMIT_AS in bytes
  // Standard input stays an open, empty pipe (not a terminal) for as long
  // as the child runs, instead of `input` and its end.
  bool keep_input_open = false;
  // A child still running after this many seconds is killed (0: never).
  int timeout_seconds = 0;
};

// Runs `program` with `args` (argv[1..]) and waits for it.
ToolRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const ToolOptions& options = {});

// Runs the dehaze executable of this build.
ToolRun run_dehaze(const std::vector<std::string>& args, const ToolOptions& options = {});

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
