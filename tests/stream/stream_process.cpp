#include "stream/stream_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

StreamProcess::StreamProcess(const std::vector<std::string>& args) {
  // Writing to a program that has exited must fail here, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string err_path = (dir_.path() / "stderr").string();
  std::vector<std::string> argv_strings{stream_exe()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_fd_ = in[1];
  output_fd_ = out[0];
  ::fcntl(input_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);
}

StreamProcess::~StreamProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::size_t StreamProcess::feed_until_stalled(const std::string& input, std::size_t offset,
                                              int patience_ms) {
  while (offset < input.size()) {
    pollfd ready{input_fd_, POLLOUT, 0};
    if (::poll(&ready, 1, patience_ms) <= 0) break;
    const ssize_t put = ::write(input_fd_, input.data() + offset, input.size() - offset);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    offset += static_cast<std::size_t>(put);
  }
  return offset;
}

void StreamProcess::read_available() {
  char buffer[1 << 16];
  while (output_fd_ >= 0) {
    const ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got > 0) {
      output_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ::close(output_fd_);
      output_fd_ = -1;
    } else {
      return;  // EAGAIN: nothing more for now
    }
  }
}

void StreamProcess::read_output(std::size_t bytes) {
  while (output_fd_ >= 0 && output_.size() < bytes) {
    pollfd ready{output_fd_, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    read_available();
  }
}

void StreamProcess::close_output() {
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
}

void StreamProcess::finish_input(const std::string& input, std::size_t offset, int repeats) {
  while (input_fd_ >= 0 || output_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (input_fd_ >= 0) fds[n++] = {input_fd_, POLLOUT, 0};
    if (output_fd_ >= 0) fds[n++] = {output_fd_, POLLIN, 0};
    if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
    if (input_fd_ >= 0 && offset < input.size()) {
      const ssize_t put = ::write(input_fd_, input.data() + offset, input.size() - offset);
      if (put > 0) offset += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) offset = input.size();
    }
    if (input_fd_ >= 0 && offset >= input.size() && --repeats > 0) offset = 0;
    if (input_fd_ >= 0 && offset >= input.size()) {
      ::close(input_fd_);
      input_fd_ = -1;
    }
    read_available();
  }
}

std::optional<StreamProcess::Exit> StreamProcess::wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int wstatus = 0;
  rusage usage{};
  while (true) {
    const pid_t done = ::wait4(pid_, &wstatus, WNOHANG, &usage);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  read_available();
  Exit exit;
  exit.exited = WIFEXITED(wstatus);
  exit.status = exit.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  exit.max_rss_kb = usage.ru_maxrss;
  return exit;
}

std::string StreamProcess::error_text() const {
  std::ifstream file(dir_.path() / "stderr", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string stream_exe() {
  return DEHAZE_STREAM_EXE;
}

std::string make_frames(int width, int height, int count) {
  std::string frames;
  frames.reserve(static_cast<std::size_t>(width) * height * 3 * count);
  std::uint32_t noise = 12345;
  for (int f = 0; f < count; ++f) {
    const int band = (f * 7) % height;
    for (int y = 0; y < height; ++y) {
      const int haze = (y - band) * (y - band) < height * height / 16 ? 120 : 40;
      for (int x = 0; x < width; ++x) {
        noise = noise * 1103515245u + 12345u;
        for (int c = 0; c < 3; ++c) {
          const int value = haze + (x * 3 + y * 2 + c * 29 + f * 11) % 120 +
                            static_cast<int>((noise >> (16 + c * 4)) & 15);
          frames.push_back(static_cast<char>(value > 255 ? 255 : value));
        }
      }
    }
  }
  return frames;
}
