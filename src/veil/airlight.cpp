#include "veil/airlight.h"

#include <cstdint>

#include "cpu/kernel_choice.h"

namespace dehaze::detail {

void min_channel_reference(const Image& input, HazeRemovalContext& context) {
  const Image& w = *context.min_channel_image;
  const int channels = input.nChannels;
  for (int y = 0; y < context.height; ++y) {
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
}

int estimate_airlight_reference(const HazeRemovalContext& context) {
  std::int64_t histogram[256] = {};
  const Image& w = *context.min_channel_image;
  for (int y = 0; y < context.height; ++y) {
    const std::uint8_t* row = image_row(w, y);
    for (int x = 0; x < context.width; ++x) ++histogram[row[x]];
  }
  return airlight_from_histogram(histogram, context.width, context.height);
}

int airlight_from_histogram(const std::int64_t histogram[256], int width, int height) {
  const std::int64_t n = static_cast<std::int64_t>(width) * height;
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
