// The whole run_haze_removal, allocation and release included, fast and
// straightforward; and the same on fresh memory, as a run of the tool sees
// it.

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <string>

#include "bench_inputs.h"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "planes/sample_block.h"

using namespace dehaze::detail;

namespace {

// With `fresh`, the kept sample blocks and the heap's free pages go back to
// the system before every repetition (untimed), so that the run first
// touches all its memory, as the tool does once per process. Otherwise
// repetitions reuse the blocks an earlier one released, as a program that
// dehazes one image after another does: the large ones kept by the sample
// block allocator, the others wherever glibc keeps them.
void whole_run(benchmark::State& state, const BenchSize& size, bool reference, bool fresh) {
  const Image& input = hazy_input(size);
  SilencedStdout quiet;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      release_kept_sample_blocks();
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      state.ResumeTiming();
    }
    HazeRemovalContext context;
    context.height = input.height;
    context.width = input.width;
    context.window = median_window(input.height, input.width);
    context.kernels = path_kernels(reference);
    ContextRelease release(context);
    run_haze_removal(input, context);
    benchmark::DoNotOptimize(context.output_image->imageData);
    benchmark::ClobberMemory();
  }
  finish_case(state, static_cast<std::int64_t>(input.width) * input.height, size);
}

bool register_pipeline_benchmarks() {
  for (const bool fresh : {false, true}) {
    const std::string name = fresh ? "run_haze_removal(fresh memory)/" : "run_haze_removal/";
    for (const BenchSize& size : kBenchSizes) {
      for (const bool reference : {false, true}) {
        register_case(name + size.label + "/" + path_name(reference), size, reference,
                      [&size, reference, fresh](benchmark::State& state) {
                        whole_run(state, size, reference, fresh);
                      });
      }
    }
  }
  return true;
}

const bool registered = register_pipeline_benchmarks();

}  // namespace
