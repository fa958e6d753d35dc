#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/command_line.h"
#include "stream/stats_file.h"

namespace dehaze::stream {

// How a stream ended.
enum class StreamEnd {
  input_ended,     // at a frame boundary: every frame went out
  partial_frame,   // inside a frame: every whole frame went out
  read_failed,     // reading the input failed (`error`)
  output_closed,   // the reader of the output went away (EPIPE)
  write_failed,    // writing the output failed otherwise (`error`)
  out_of_memory,   // at frame `frames_written`
  library_failed,  // the library reported `error` (a dehaze status) at frame `frames_written`
  stats_failed,    // writing the statistics failed
};

struct StreamOutcome {
  StreamEnd end = StreamEnd::input_ended;
  std::uint64_t frames_written = 0;
  std::size_t partial_bytes = 0;  // bytes of the frame the input ended in
  int error = 0;
};

// Frames held beyond the `jobs` being processed: being read, or done and
// waiting for an earlier frame to be written.
constexpr int kFramesBeyondJobs = 8;

// Reads frames of `size` from `input_fd`, removes haze from each on its
// own, `jobs` frames at a time at most (one thread each, no more threads
// than cores), and writes them to `output_fd` in input order, with a
// statistics line for each to `stats` when not null.
// Stops at the end of the input or at the first failure; frames before a
// failure are all written.
StreamOutcome run_stream(int input_fd, int output_fd, FrameSize size, int jobs, StatsFile* stats);

}  // namespace dehaze::stream
