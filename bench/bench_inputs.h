#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/context.h"
#include "planes/image.h"

namespace dehaze::detail {

// One benchmark size: a hazy photograph cropped to long_side x short_side
// (in the photograph's own orientation) when the shared data holds it, else
// a synthetic hazy image, landscape.
struct BenchSize {
  const char* label;  // names the size in benchmark names
  int long_side;
  int short_side;
  const char* photo;    // file name in the shared hazy-photograph folder
  bool reference_once;  // straightforward cases take seconds: time one iteration
};

inline constexpr BenchSize kHalfMegapixel = {"0.5MP", 800, 600, "foggy_bench.jpg", false};
inline constexpr BenchSize kTwelveMegapixels = {"12MP", 4000, 3000, "forest_2.jpg", true};
inline constexpr BenchSize kBenchSizes[] = {kHalfMegapixel, kTwelveMegapixels};

// The 3-channel input of a size, made on first use and kept until the
// process ends.
const Image& hazy_input(const BenchSize& size);

// "photo" when hazy_input(size) comes from the photograph, else "synthetic":
// the label that every benchmark of the size reports.
const char* input_kind(const BenchSize& size);

// A finished fast-path run over hazy_input(size), made on first use and
// kept: its context holds the intermediates (minimum channel, veil, filtered
// minimum, refined veil, transmission) that the stage benchmarks start from.
struct PipelineRun {
  HazeRemovalContext context;
  int airlight = 0;
};
const PipelineRun& pipeline_run(const BenchSize& size);

// The pipeline's bilateral parameters: spatial width as a fraction of the
// smaller reduced side, range width as a fraction of the 8-bit scale, and
// the range width in grey levels of the guided stage's table.
inline constexpr double kSigmaSpatial = 0.025;
inline constexpr double kSigmaRange = 0.06274509803921569;  // 16 / 255
inline constexpr double kRangeWidth = 16.062745098039215;   // kSigmaRange * 256

// Sends standard output to /dev/null while alive: the pipeline prints its
// airlight line on every run, which would break up the benchmark table.
class SilencedStdout {
 public:
  SilencedStdout();
  ~SilencedStdout();
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

// The kernels of a straightforward (true) or fast (false) case.
KernelChoice path_kernels(bool reference);

// Registers `body` as the benchmark `name`, in milliseconds; a
// straightforward case of a size marked reference_once runs one iteration.
void register_case(const std::string& name, const BenchSize& size, bool reference,
                   std::function<void(benchmark::State&)> body);

// Reports `samples` items per iteration and the input's kind.
void finish_case(benchmark::State& state, std::int64_t samples, const BenchSize& size);

// "fast" or "reference", the last part of every two-path benchmark name.
inline const char* path_name(bool reference) {
  return reference ? "reference" : "fast";
}

}  // namespace dehaze::detail
