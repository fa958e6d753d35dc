#include "veil/airlight.h"

#include <cstdint>
#include <mutex>

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace {

// Rows a piece takes at least, when several threads share a stage.
constexpr int kRowGrain = 64;

}  // namespace

void min_channel_reference(const Image& input, HazeRemovalContext& context) {
  const Image& w = *context.min_channel_image;
  const int channels = input.nChannels;
  parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const std::uint8_t* in = image_row(input, y);
      std::uint8_t* out = image_row(w, y);
      for (int x = 0; x < context.width; ++x) {
        std::uint8_t value = 255;
        const std::uint8_t* pixel = in + static_cast<std::ptrdiff_t>(x) * channels;
        for (int c = 0; c < channels; ++c) {
          if (pixel[c] < value) value = pixel[c];
        }
        out[x] = value;
      }
    }
  });
}

int estimate_airlight_reference(const HazeRemovalContext& context) {
  // A histogram per piece of rows, added to the total under a lock.
  std::int64_t histogram[256] = {};
  std::mutex merge;
  const Image& w = *context.min_channel_image;
  parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
    std::int64_t piece[256] = {};
    for (int y = first; y < last; ++y) {
      const std::uint8_t* row = image_row(w, y);
      for (int x = 0; x < context.width; ++x) ++piece[row[x]];
    }
    const std::lock_guard<std::mutex> lock(merge);
    for (int level = 0; level < 256; ++level) histogram[level] += piece[level];
  });
  return airlight_from_histogram(histogram, context.width, context.height);
}

int airlight_from_histogram(const std::int64_t histogram[256], int width, int height) {
  // Widened before multiplying, so that the product cannot overflow int.
  const std::int64_t n = static_cast<std::int64_t>(width) * height;
  // For 20 x 10 samples k is 198, so the walk stops at the 199th smallest and the single largest
  // sample is passed over.
  const std::int64_t k = static_cast<std::int64_t>(static_cast<double>(n) * 0.99);
  // The (k + 1)-th smallest sample. An image without samples never gets
  // past k = 0; its walk stops at the top level instead of leaving the
  // histogram.
  int level = 0;
  std::int64_t sum = histogram[0];
  while (sum <= k && level < 255) {
    ++level;
    sum += histogram[level];
  }
  return level;
}

void min_channel(const Image& input, HazeRemovalContext& context) {
  if (!DEHAZE_FAST_KERNELS || context.kernels.reference) {
    min_channel_reference(input, context);
  } else {
    min_channel_fast(input, context);
  }
}

int estimate_airlight(const HazeRemovalContext& context) {
  if (!DEHAZE_FAST_KERNELS || context.kernels.reference) {
    return estimate_airlight_reference(context);
  }
  return estimate_airlight_fast(context);
}

}  // namespace dehaze::detail
