#include "batch/report.h"

#include <cstdio>
#include <vector>

#include "io/file_bytes.h"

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
  return io::detail::write_file_atomically(
      path, std::vector<std::uint8_t>(text.begin(), text.end()), error);
}

}  // namespace dehaze::batch
