#include "stream/command_line.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "dehaze/dehaze.h"

namespace dehaze::stream {
namespace {

constexpr char kUsage[] = "usage: dehaze-stream -s WIDTHxHEIGHT [-j N] [--stats FILE]";

// The library takes at most this many pixels in one image.
constexpr std::int64_t kMostPixels = std::numeric_limits<std::int32_t>::max();

// Frames in flight beyond this are a typing error rather than a plan: each
// one holds a frame and its working memory.
constexpr int kMostJobs = 4096;

std::optional<int> parse_dimension(const char* first, const char* last) {
  if (first == last || *first < '0' || *first > '9') return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || value < 1) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FrameSize> parse_frame_size(const std::string& text) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const char* begin = text.data();
  const auto width = parse_dimension(begin, begin + x);
  const auto height = parse_dimension(begin + x + 1, begin + text.size());
  if (!width || !height) return std::nullopt;
  if (static_cast<std::int64_t>(*width) * *height > kMostPixels) return std::nullopt;
  return FrameSize{*width, *height};
}

ParsedCommandLine parse_command_line(int argc, char** argv, int default_jobs) {
  CLI::App app(
      "Removes haze from raw video frames: WIDTH x HEIGHT pixels of 3 bytes each "
      "(bgr24 or rgb24) back to back on standard input, dehazed frames in the same "
      "order on standard output.",
      "dehaze-stream");
  std::string size_text;
  StreamOptions options;
  options.jobs = default_jobs;
  app.add_option("-s,--size", size_text, "frame size, e.g. 1920x1080")
      ->required()
      ->type_name("WIDTHxHEIGHT");
  app.add_option("-j,--jobs", options.jobs, "frames in flight (default: the number of cores)")
      ->check(CLI::Range(1, kMostJobs))
      ->type_name("N");
  app.add_option("--stats", options.stats_path,
                 "write one CSV line per frame to FILE: index,airlight,seconds")
      ->type_name("FILE");
  app.set_version_flag("--version", std::string("dehaze-stream ") + dehaze_version());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "dehaze-stream: %s\n%s\n", error.what(), kUsage);
    return {std::nullopt, 2};
  }
  const auto size = parse_frame_size(size_text);
  if (!size) {
    std::fprintf(stderr,
                 "dehaze-stream: bad frame size '%s' (WIDTHxHEIGHT, both at least 1, at most "
                 "%lld pixels)\n%s\n",
                 size_text.c_str(), static_cast<long long>(kMostPixels), kUsage);
    return {std::nullopt, 2};
  }
  options.size = *size;
  return {options, 0};
}

}  // namespace dehaze::stream
