#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace dehaze::batch {

// Standard error, shared by the workers: error lines, and a progress line
// that is redrawn in place when standard error is a terminal.
class Console {
 public:
  Console(std::size_t total, bool show_progress);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Prints "dehaze-batch: MESSAGE" on a line of its own.
  void error(const std::string& message);
  // Counts one finished image.
  void finished();
  // Redraws the progress line when it is due.
  void tick();
  struct Tally {
    std::size_t written = 0, skipped = 0, failed = 0, not_started = 0;
  };
  // Clears the progress line and prints the closing summary.
  void summary(const Tally& tally, bool interrupted);

 private:
  void draw_locked(std::chrono::steady_clock::time_point now);
  void clear_locked();
  void print_locked(const std::string& text);

  std::mutex mutex_;
  // Standard error as it was when the batch began: a decoder that hushes
  // file descriptor 2 for a moment cannot swallow another worker's line.
  int fd_;
  const std::size_t total_;
  const bool show_progress_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::size_t done_ = 0;
  std::string last_error_;
  bool line_shown_ = false;
};

}  // namespace dehaze::batch
