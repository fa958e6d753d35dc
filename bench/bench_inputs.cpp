#include "bench_inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "app/image_file.h"
#include "cpu/kernel_choice_testing.h"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "veil/airlight.h"

namespace dehaze::detail {

namespace {

struct Input {
  ImageOwner image;
  const char* kind;
};

// A hazy scene of width x height: smooth shapes with texture, seen through
// haze that thickens towards the top, I = J * t + A * (1 - t) with A = 225.
// Deterministic, so every run benchmarks the same samples.
Image* synthetic_hazy(int width, int height) {
  Image* image = create_image(width, height, 3);
  std::uint32_t noise = 12345u;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image_row(*image, y);
    // With 600 rows, row 0 gets 25 and row 599 gets 100; a single row divides by 1 instead of 0.
    const int t = 25 + (75 * y) / (height > 1 ? height - 1 : 1);  // percent, 25..100
    for (int x = 0; x < width; ++x) {
      const int block = ((x / 37) * 7 + (y / 29) * 13) % 9;
      for (int c = 0; c < 3; ++c) {
        noise = noise * 1664525u + 1013904223u;
        // The top four noise bits add 0 to 15, so scene stays within 20 to 229 and the blend with
        // 225 fits a byte: scene 20 at t = 25 gives (500 + 16875) / 100 = 173.
        const int scene = 20 + block * 22 + c * 9 + static_cast<int>(noise >> 28);
        row[x * 3 + c] = static_cast<std::uint8_t>((scene * t + 225 * (100 - t)) / 100);
      }
    }
  }
  return image;
}

// The centre long_side x short_side of `photo` in its own orientation, or
// null when the photograph is too small.
Image* centre_crop(const Image& photo, const BenchSize& size) {
  const bool portrait = photo.height > photo.width;
  const int width = portrait ? size.short_side : size.long_side;
  const int height = portrait ? size.long_side : size.short_side;
  if (photo.width < width || photo.height < height) return nullptr;
  Image* crop = create_image(width, height, 3);
  const int left = (photo.width - width) / 2;
  const int top = (photo.height - height) / 2;
  for (int y = 0; y < height; ++y) {
    std::memcpy(image_row(*crop, y), image_row(photo, top + y) + left * 3,
                static_cast<std::size_t>(width) * 3);
  }
  return crop;
}

const Input& input_for(const BenchSize& size) {
  static std::map<std::string, std::unique_ptr<Input>> inputs;
  std::unique_ptr<Input>& slot = inputs[size.label];
  if (!slot) {
    std::string error;
    dehaze::Image loaded;
    const bool read = dehaze::app::load_colour_image(
        std::string(DEHAZE_BENCH_DATA_DIR) + "/" + size.photo, loaded, error);
    const Image photo{loaded.width(), loaded.height(), 3, loaded.stride(), loaded.data()};
    Image* crop = read ? centre_crop(photo, size) : nullptr;
    if (crop != nullptr) {
      slot.reset(new Input{ImageOwner(crop), "photo"});
    } else {
      slot.reset(
          new Input{ImageOwner(synthetic_hazy(size.long_side, size.short_side)), "synthetic"});
    }
  }
  return *slot;
}

struct OwnedRun {
  PipelineRun run;
  ~OwnedRun() { release_context(run.context); }
};

}  // namespace

const Image& hazy_input(const BenchSize& size) {
  return *input_for(size).image.get();
}

const char* input_kind(const BenchSize& size) {
  return input_for(size).kind;
}

const PipelineRun& pipeline_run(const BenchSize& size) {
  static std::map<std::string, std::unique_ptr<OwnedRun>> runs;
  std::unique_ptr<OwnedRun>& slot = runs[size.label];
  if (!slot) {
    const Image& input = hazy_input(size);
    slot = std::make_unique<OwnedRun>();
    HazeRemovalContext& context = slot->run.context;
    context.height = input.height;
    context.width = input.width;
    context.window = median_window(input.height, input.width);
    context.kernels = path_kernels(false);
    slot->run.airlight = run_haze_removal(input, context);
  }
  return slot->run;
}

SilencedStdout::SilencedStdout() {
  // Text buffered so far must reach the real output before the descriptor is redirected.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
}

SilencedStdout::~SilencedStdout() {
  // Text buffered while silenced must go to /dev/null before the descriptor is restored, or it
  // would appear in the table.
  std::fflush(stdout);
  if (saved_ >= 0) {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
}

KernelChoice path_kernels(bool reference) {
  KernelChoice kernels = default_kernel_choice();
  kernels.reference = reference;
  return kernels;
}

// Every report names the kernels the fast cases take, as DEHAZE_CPU caps
// them.
[[maybe_unused]] const bool kernels_named = [] {
  benchmark::AddCustomContext("kernels", variant_name(path_kernels(false)));
  return true;
}();

void register_case(const std::string& name, const BenchSize& size, bool reference,
                   std::function<void(benchmark::State&)> body) {
  // The lambda holds its own copy of body, because the benchmark runs long after this call
  // returns.
  benchmark::internal::Benchmark* bench =
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); });
  bench->Unit(benchmark::kMillisecond);
  if (reference && size.reference_once) bench->Iterations(1);
}

void finish_case(benchmark::State& state, std::int64_t samples, const BenchSize& size) {
  state.SetItemsProcessed(samples * static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(input_kind(size));
}

}  // namespace dehaze::detail
