#include "batch/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dehaze::batch {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr std::size_t kErrorWidth = 60;

std::string clock_text(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

Console::Console(std::size_t total, bool show_progress)
    : fd_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)),
      total_(total),
      show_progress_(show_progress),
      start_(std::chrono::steady_clock::now()) {}

Console::~Console() {
  if (fd_ >= 0) ::close(fd_);
}

void Console::error(const std::string& message) {
  const std::lock_guard lock(mutex_);
  clear_locked();
  print_locked("dehaze-batch: " + message + "\n");
  last_error_ = message;
}

void Console::finished() {
  const std::lock_guard lock(mutex_);
  ++done_;
}

void Console::tick() {
  if (!show_progress_) return;
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (line_shown_ && now - last_draw_ < kRedrawInterval) return;
  draw_locked(now);
}

void Console::summary(const Tally& tally, bool interrupted) {
  const std::lock_guard lock(mutex_);
  clear_locked();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string not_started;
  if (interrupted) not_started = ", " + std::to_string(tally.not_started) + " not started";
  char line[256];
  std::snprintf(line, sizeof line,
                "dehaze-batch: %s%zu written, %zu skipped, %zu failed%s in %.1f s\n",
                interrupted ? "interrupted: " : "", tally.written, tally.skipped, tally.failed,
                not_started.c_str(), seconds);
  print_locked(line);
}

void Console::draw_locked(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  std::string line = std::to_string(done_) + "/" + std::to_string(total_);
  char figures[64];
  std::snprintf(figures, sizeof figures, ", %.2f images/s", rate);
  line += figures;
  if (done_ > 0 && done_ < total_) {
    line += ", ETA " + clock_text(static_cast<double>(total_ - done_) / rate);
  }
  if (!last_error_.empty()) {
    std::string shown = last_error_;
    if (shown.size() > kErrorWidth) shown = shown.substr(0, kErrorWidth - 3) + "...";
    line += ", last error: " + shown;
  }
  print_locked("\r\033[K" + line);
  line_shown_ = true;
  last_draw_ = now;
}

void Console::clear_locked() {
  if (!line_shown_) return;
  print_locked("\r\033[K");
  line_shown_ = false;
}

void Console::print_locked(const std::string& text) {
  const int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace dehaze::batch
