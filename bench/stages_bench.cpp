// Each processing stage on its own, fast and straightforward side by side,
// starting from the intermediates of one finished run over the same input.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bench_inputs.h"
#include "planes/plane.h"
#include "planes/plane_ops.h"
#include "planes/sample_block.h"
#include "restore/restore.h"
#include "smoothing/bilateral_filter.h"
#include "smoothing/bilateral_state.h"
#include "smoothing/gaussian_recursive.h"
#include "veil/airlight.h"
#include "veil/median_filter.h"
#include "veil/veil.h"

using namespace dehaze::detail;

namespace {

// Each width is registered for every size on both paths, independent of the window that the
// pipeline would pick for the image.
constexpr int kMedianWindows[] = {5, 25, 81, 161};

std::int64_t pixels(const Image& image) {
  return static_cast<std::int64_t>(image.width) * image.height;
}

// A new one-channel image holding the samples of `source`.
Image* copy_image(const Image& source) {
  // The copy may have a different row step, so samples move row by row and any padding is left
  // out. The channel count follows the source.
  Image* copy = create_image(source.width, source.height, source.nChannels);
  for (int y = 0; y < source.height; ++y) {
    std::memcpy(image_row(*copy, y), image_row(source, y),
                static_cast<std::size_t>(source.width) * source.nChannels);
  }
  return copy;
}

// Has no path argument and is registered once per size. The context only borrows min_image, which
// its ImageOwner frees, so the context must not be released as well.
void min_channel_and_airlight(benchmark::State& state, const BenchSize& size) {
  const Image& input = hazy_input(size);
  ImageOwner min_image(create_image(input.width, input.height, 1));
  HazeRemovalContext context{.height = input.height, .width = input.width};
  context.min_channel_image = min_image.get();
  for (auto _ : state) {
    // Must come first: the airlight estimate starts from the minimum channel written here.
    min_channel(input, context);
    benchmark::DoNotOptimize(estimate_airlight(context));
  }
  finish_case(state, pixels(input), size);
}

// Calls the two filter variants directly, so it needs no PathChoice. The source belongs to the
// cached run and is only read; results go to an image of this function's own.
void median(benchmark::State& state, const BenchSize& size, int window, bool reference) {
  const Image& source = *pipeline_run(size).context.min_channel_image;
  ImageOwner destination(create_image(source.width, source.height, 1));
  SlidingMedianFilter filter;
  filter.source = &source;
  filter.destination = destination.get();
  filter.window = window;
  for (auto _ : state) {
    if (reference) {
      median_filter_reference(filter);
    } else {
      median_filter_fast(filter);
    }
    benchmark::DoNotOptimize(destination.get()->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, pixels(source), size);
}

void veil(benchmark::State& state, const BenchSize& size, bool reference) {
  const HazeRemovalContext& run = pipeline_run(size).context;
  ImageOwner min_image(copy_image(*run.min_channel_image));
  ImageOwner veil_image(create_image(run.width, run.height, 1));
  HazeRemovalContext context{.height = run.height, .width = run.width, .window = run.window};
  context.min_channel_image = min_image.get();
  context.veil_image = veil_image.get();
  context.kernels = path_kernels(reference);
  for (auto _ : state) {
    estimate_veil(context);
    benchmark::DoNotOptimize(veil_image.get()->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, pixels(*run.min_channel_image), size);
}

// On the reduced grid the bilateral filters smooth (every 4th row and
// column), with their spatial width; counts reduced samples.
void gaussian(benchmark::State& state, const BenchSize& size, bool reference) {
  const HazeRemovalContext& run = pipeline_run(size).context;
  const int rows = run.height >> 2;
  const int cols = run.width >> 2;
  RealPlane plane = jd_allocd(rows, cols);
  RealPlane scratch = jd_allocd(rows, cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) plane[y][x] = run.filtered_min[y << 2][x << 2];
  }
  const double sigma = static_cast<double>(rows < cols ? rows : cols) * kSigmaSpatial;
  const KernelChoice kernels = path_kernels(reference);
  // Smoothing in place again and again: the cost of the recursion does not
  // depend on the values, which stay in the 8-bit range.
  for (auto _ : state) {
    gaussian_recursive(scratch, cols, rows, plane, sigma, kernels);
    benchmark::DoNotOptimize(plane[0]);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(rows) * cols, size);
  release_plane(plane);
  release_plane(scratch);
}

// The fast filters of a run borrow the transmission plane's memory for
// their work buffers (their level stacks among them); lends the state a
// block of that size, mapped once, so that the stage costs what it costs
// in a run. The straightforward filters borrow nothing.
SampleBlockOwner<double> lend_like_a_run(ConstantTimeBilateralFilter& filter_state,
                                         bool reference) {
  // An empty owner means that nothing was lent, and filter_state.lent keeps the value it had.
  if (reference) return SampleBlockOwner<double>();
  const std::size_t samples = static_cast<std::size_t>(filter_state.rows) * filter_state.cols;
  SampleBlockOwner<double> loan = allocate_samples<double>(samples);
  // The length is in bytes: 480000 samples are lent as 3840000. The state gets only a bare
  // pointer, so the caller must hold the returned owner for as long as it filters. If the
  // allocation fails, nothing is lent.
  if (loan) filter_state.lent = {loan.get(), samples * sizeof(double)};
  return loan;
}

// Smooths the minimum channel with itself as guide. The state, the loan and both planes are set up
// once before the loop, so only the filter call is timed and repetitions reuse the same buffers.
void self_guided(benchmark::State& state, const BenchSize& size, bool reference) {
  const HazeRemovalContext& run = pipeline_run(size).context;
  ConstantTimeBilateralFilter filter_state;
  BilateralRelease release_state(filter_state);
  init(filter_state, run.height, run.width, kSigmaSpatial, kSigmaRange);
  // Has to stay in scope through the loop although it is not named again, since the filter state
  // points into it.
  const SampleBlockOwner<double> loan = lend_like_a_run(filter_state, reference);
  BytePlane input = copy_to_plane(*run.min_channel_image);
  BytePlane output = jd_allocu(run.height, run.width);
  for (auto _ : state) {
    if (reference) {
      filter_reference(filter_state, output, input, 0.0);
    } else {
      filter_fast(filter_state, output, input, 0.0);
    }
    benchmark::DoNotOptimize(output[0]);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(run.height) * run.width, size);
  release_plane(input);
  release_plane(output);
}

// Smooths the veil with the run's filtered minimum as guide, as opposed to self_guided, which has
// one plane in both roles. The filtered minimum is read straight from the cached run, while the
// result goes to a plane of its own so that the run's refined veil survives.
void guided(benchmark::State& state, const BenchSize& size, bool reference) {
  const HazeRemovalContext& run = pipeline_run(size).context;
  ConstantTimeBilateralFilter filter_state;
  BilateralRelease release_state(filter_state);
  init(filter_state, run.height, run.width, kSigmaSpatial, kSigmaRange);
  // The state already holds a table after init; it is freed before the pointer is overwritten, or
  // it would leak. The replacement is built from kRangeWidth, about 16.06 grey levels.
  delete[] filter_state.range_table;
  filter_state.range_table = make_range_table(kRangeWidth);
  const SampleBlockOwner<double> loan = lend_like_a_run(filter_state, reference);
  BytePlane texture = copy_to_plane(*run.veil_image);
  BytePlane output = jd_allocu(run.height, run.width);
  for (auto _ : state) {
    if (reference) {
      joint_filter_reference(filter_state, output, texture, run.filtered_min, 0.0);
    } else {
      joint_filter_fast(filter_state, output, texture, run.filtered_min, 0.0);
    }
    benchmark::DoNotOptimize(output[0]);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(run.height) * run.width, size);
  release_plane(texture);
  release_plane(output);
}

// Starts from the cached refined veil and airlight but writes a plane of its own, because recovery
// reads the run's transmission and must find it unchanged.
void transmission(benchmark::State& state, const BenchSize& size, bool reference) {
  const PipelineRun& run = pipeline_run(size);
  HazeRemovalContext context{.height = run.context.height, .width = run.context.width};
  context.transmission = jd_allocd(context.height, context.width);
  for (auto _ : state) {
    if (reference) {
      transmission_from_veil_reference(run.context.refined_veil, context, run.airlight);
    } else {
      transmission_from_veil_fast(run.context.refined_veil, context, run.airlight);
    }
    benchmark::DoNotOptimize(context.transmission[0]);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(context.height) * context.width, size);
  // The context is never released as a whole here, so the one plane allocated for it is freed by
  // hand.
  release_plane(context.transmission);
}

// The run's input and an output image of its size, for the recovery cases.
struct RecoveryTarget {
  // Members are initialised in declaration order, and output and context both read input, so input
  // must stay declared first. The context borrows the output image, which the ImageOwner frees.
  explicit RecoveryTarget(const BenchSize& size)
      : input(hazy_input(size)),
        output(create_image(input.width, input.height, input.nChannels)),
        context{.height = input.height, .width = input.width} {
    context.output_image = output.get();
  }
  const Image& input;
  ImageOwner output;
  HazeRemovalContext context;
};

// Takes the transmission from the cached run, so the time covers recovery alone; restoration
// measures it together with computing the transmission.
void recovery(benchmark::State& state, const BenchSize& size, bool reference) {
  const PipelineRun& run = pipeline_run(size);
  RecoveryTarget target(size);
  for (auto _ : state) {
    if (reference) {
      recover_radiance_reference(run.context.transmission, target.context, target.input,
                                 run.airlight);
    } else {
      recover_radiance_fast(run.context.transmission, target.context, target.input, run.airlight);
    }
    benchmark::DoNotOptimize(target.output.get()->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, pixels(target.input), size);
}

// Transmission and recovery together, the last stage of a run.
void restoration(benchmark::State& state, const BenchSize& size, bool reference) {
  const PipelineRun& run = pipeline_run(size);
  RecoveryTarget target(size);
  HazeRemovalContext& context = target.context;
  // A private plane for the reference path, which fills it in one pass and reads it back in the
  // next. It is allocated on both paths, outside the timed loop.
  context.transmission = jd_allocd(context.height, context.width);
  for (auto _ : state) {
    if (reference) {
      transmission_from_veil_reference(run.context.refined_veil, context, run.airlight);
      recover_radiance_reference(context.transmission, context, target.input, run.airlight);
    } else {
      // One call does the work of the two reference passes, so this case compares a combined stage
      // with the sum of its parts.
      restore_from_veil_fast(run.context.refined_veil, context, target.input, run.airlight);
    }
    benchmark::DoNotOptimize(target.output.get()->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, pixels(target.input), size);
  release_plane(context.transmission);
}

// Registers 23 cases per size: one for the minimum channel, eight medians (four windows, two
// paths) and fourteen from the stage table. The lambdas may keep size by reference because it
// names an element of kBenchSizes, which lives as long as the program.
bool register_stage_benchmarks() {
  for (const BenchSize& size : kBenchSizes) {
    const std::string at = std::string("/") + size.label;
    register_case("min_channel+airlight" + at, size, false,
                  [&size](benchmark::State& state) { min_channel_and_airlight(state, size); });
    for (const int window : kMedianWindows) {
      for (const bool reference : {false, true}) {
        // Gives names such as median_filter/w25/0.5MP/reference, which a benchmark filter can
        // match by stage, window, size or path.
        register_case("median_filter/w" + std::to_string(window) + at + "/" + path_name(reference),
                      size, reference, [&size, window, reference](benchmark::State& state) {
                        median(state, size, window, reference);
                      });
      }
    }
    using Stage = void (*)(benchmark::State&, const BenchSize&, bool);
    // A stage fits this table if it takes the state, the size and the path flag; the median also
    // needs a window and is registered separately above.
    const struct {
      const char* name;
      Stage stage;
    } stages[] = {{"veil", veil},
                  {"gaussian_recursive(reduced)", gaussian},
                  {"filter", self_guided},
                  {"joint_filter", guided},
                  {"transmission_from_veil", transmission},
                  {"recover_radiance", recovery},
                  {"restore_from_veil", restoration}};
    for (const auto& stage : stages) {
      for (const bool reference : {false, true}) {
        // The function pointer is copied into the lambda as run, since the stages table is local
        // and gone by the time the benchmark executes.
        register_case(std::string(stage.name) + at + "/" + path_name(reference), size, reference,
                      [&size, run = stage.stage, reference](benchmark::State& state) {
                        run(state, size, reference);
                      });
      }
    }
  }
  return true;
}

// Initialising this constant registers the cases during static initialisation, before main runs
// them. No image is loaded at that point; inputs and runs are made when a case first asks for
// them.
const bool registered = register_stage_benchmarks();

}  // namespace
