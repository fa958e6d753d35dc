// dehaze-stream -s WIDTHxHEIGHT [-j N] [--stats FILE]: removes haze from raw
// video frames on standard input and writes them to standard output, in
// order, several frames at once.

#include <oneapi/tbb/info.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "dehaze/dehaze.h"
#include "stream/command_line.h"
#include "stream/frame_pipeline.h"
#include "stream/stats_file.h"

namespace {

using dehaze::stream::StreamEnd;
using dehaze::stream::StreamOutcome;

// One line on standard error for a stream that did not end cleanly.
void report(const StreamOutcome& outcome, std::size_t frame_bytes) {
  const auto frame = static_cast<unsigned long long>(outcome.frames_written);
  switch (outcome.end) {
    case StreamEnd::input_ended:
    case StreamEnd::stats_failed:
      return;
    case StreamEnd::partial_frame:
      std::fprintf(stderr, "dehaze-stream: input ended inside frame %llu (%zu of %zu bytes)\n",
                   frame, outcome.partial_bytes, frame_bytes);
      return;
    case StreamEnd::read_failed:
      std::fprintf(stderr, "dehaze-stream: cannot read standard input: %s\n",
                   std::strerror(outcome.error));
      return;
    case StreamEnd::output_closed:
      std::fprintf(stderr, "dehaze-stream: standard output closed after %llu frames\n", frame);
      return;
    case StreamEnd::write_failed:
      std::fprintf(stderr, "dehaze-stream: cannot write standard output: %s\n",
                   std::strerror(outcome.error));
      return;
    case StreamEnd::out_of_memory:
      std::fprintf(stderr, "dehaze-stream: out of memory at frame %llu\n", frame);
      return;
    case StreamEnd::library_failed:
      std::fprintf(stderr, "dehaze-stream: frame %llu: %s\n", frame,
                   dehaze_strerror(outcome.error));
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed =
      dehaze::stream::parse_command_line(argc, argv, tbb::info::default_concurrency());
  if (!parsed.options) return parsed.exit_status;
  const dehaze::stream::StreamOptions& options = *parsed.options;

  // A reader that goes away shows as EPIPE from write(), handled there.
  std::signal(SIGPIPE, SIG_IGN);

  dehaze::stream::StatsFile stats;
  std::string error;
  if (!options.stats_path.empty() && !stats.open(options.stats_path, error)) {
    std::fprintf(stderr, "dehaze-stream: cannot write '%s': %s\n", options.stats_path.c_str(),
                 error.c_str());
    return 1;
  }
  const StreamOutcome outcome = dehaze::stream::run_stream(
      0, 1, options.size, options.jobs, options.stats_path.empty() ? nullptr : &stats);
  const std::size_t frame_bytes = static_cast<std::size_t>(options.size.width) *
                                  static_cast<std::size_t>(options.size.height) * 3;
  report(outcome, frame_bytes);
  if (!stats.finish(error)) {
    std::fprintf(stderr, "dehaze-stream: cannot write '%s': %s\n", options.stats_path.c_str(),
                 error.c_str());
    return 1;
  }
  return outcome.end == StreamEnd::input_ended ? 0 : 1;
}
