// The whole run_haze_removal, allocation and release included, fast and
// straightforward.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/window.h"
#include "bench_inputs.h"
#include "pipeline/haze_removal.h"

namespace {

void whole_run(benchmark::State& state, const BenchSize& size, bool reference) {
  const Image& input = hazy_input(size);
  PathChoice path(reference);
  SilencedStdout quiet;
  for (auto _ : state) {
    HazeRemovalContext context;
    context.height = input.height;
    context.width = input.width;
    context.window = median_window(input.height, input.width);
    ContextRelease release(context);
    run_haze_removal(input, context);
    benchmark::DoNotOptimize(context.output_image->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(input.width) * input.height, size);
}

bool register_pipeline_benchmarks() {
  for (const BenchSize& size : kBenchSizes) {
    for (const bool reference : {false, true}) {
      register_case(std::string("run_haze_removal/") + size.label + "/" + path_name(reference),
                    size, reference, [&size, reference](benchmark::State& state) {
                      whole_run(state, size, reference);
                    });
    }
  }
  return true;
}

const bool registered = register_pipeline_benchmarks();

}  // namespace
