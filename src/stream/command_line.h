#pragma once

#include <optional>
#include <string>

namespace dehaze::stream {

// A frame size from "WIDTHxHEIGHT": both at least 1, and few enough pixels
// for the library to take one frame.
struct FrameSize {
  int width = 0;
  int height = 0;
};

// Parses "WIDTHxHEIGHT" (decimal digits only); empty when malformed, zero or
// too large.
std::optional<FrameSize> parse_frame_size(const std::string& text);

struct StreamOptions {
  FrameSize size;
  int jobs = 0;            // frames in flight, at least 1
  std::string stats_path;  // empty: no statistics
};

// What main does after parsing: run, or exit at once with `exit_status`
// (0 after --help or --version, 2 after a usage error, whose messages have
// been printed).
struct ParsedCommandLine {
  std::optional<StreamOptions> options;
  int exit_status = 0;
};

// Parses argv; `default_jobs` is the number of cores.
ParsedCommandLine parse_command_line(int argc, char** argv, int default_jobs);

}  // namespace dehaze::stream
