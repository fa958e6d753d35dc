#include "batch/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dehaze::batch {

namespace {

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string status_text(const Outcome& outcome) {
  switch (outcome.status) {
    case Outcome::Status::ok:
      return "ok";
    case Outcome::Status::skipped:
      return "skipped";
    case Outcome::Status::failed:
      return "failed: " + outcome.reason;
    case Outcome::Status::not_run:
      break;
  }
  return "failed: interrupted";
}

}  // namespace

std::string report_csv(const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes) {
  std::string csv = "input,output,width,height,airlight,seconds,status\n";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Outcome& outcome = outcomes[i];
    char seconds[32] = "";
    if (outcome.seconds >= 0) std::snprintf(seconds, sizeof seconds, "%.3f", outcome.seconds);
    csv += field(jobs[i].input.string()) + ',' + field(jobs[i].output.string()) + ',';
    csv += (outcome.width > 0 ? std::to_string(outcome.width) : "") + ',';
    csv += (outcome.height > 0 ? std::to_string(outcome.height) : "") + ',';
    csv += (outcome.airlight >= 0 ? std::to_string(outcome.airlight) : "") + ',';
    csv += std::string(seconds) + ',' + field(status_text(outcome)) + '\n';
  }
  return csv;
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace dehaze::batch
