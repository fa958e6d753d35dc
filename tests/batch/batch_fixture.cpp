#include "batch_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <stdexcept>

#include "support/test_images.h"

extern char** environ;

namespace batch_test {

void write_input(const fs::path& path, int width, int height, int seed) {
  ASSERT_TRUE(dehaze::detail::write_hazy_picture(path, width, height, seed)) << path;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

ToolRun run_batch(const std::vector<std::string>& args, const ToolOptions& options) {
  return run_program(DEHAZE_BATCH_EXE, args, options);
}

std::string dehaze_result_bmp(const fs::path& input) {
  TempDir dir;
  const ToolRun run = run_dehaze({fs::absolute(input).string()}, {.working_dir = dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  return read_bytes(dir.path() / "res.bmp");
}

std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args) {
  std::vector<std::string> strings{DEHAZE_BATCH_EXE};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("posix_spawn failed");
}

BackgroundRun::~BackgroundRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void BackgroundRun::signal(int number) const {
  ::kill(pid_, number);
}

namespace {

// The peak resident memory of the process's current program (VmHWM, which
// starts afresh at exec), in bytes; 0 once it has ended.
long long resident_peak(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

BackgroundRun::End BackgroundRun::wait() {
  // The peak as the child's getrusage counts it would include this
  // process's memory at the spawn; the child's own is read while it runs.
  End end;
  int status = 0;
  for (;;) {
    end.peak_bytes = std::max(end.peak_bytes, resident_peak(pid_));
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) break;
    ::usleep(500);
  }
  pid_ = -1;
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

}  // namespace batch_test
