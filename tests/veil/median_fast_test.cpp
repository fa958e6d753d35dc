// The constant-time median filter against the serpentine walk, byte for byte,
// on the shapes that reach its internal paths: several stripes, the
// transposed frame of a wide short image, every width of window and column
// counters (8, 16 and 32 bits, signed and unsigned lane order), the selection
// networks of small windows and their padding of cut rows, a clamped radius,
// fine histograms caught up by stepping or by recounting, in every kernel
// variant.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "support/variant_check.h"
#include "veil/median_fast_kernels.h"
#include "veil/median_filter.h"

using namespace dehaze::detail;

namespace {

// Row padding and spare rows of both images hold this sentinel.
constexpr std::uint8_t kSentinel = 0x5A;

// A one-channel image of width x height inside a buffer with `pad` bytes
// after every row and two spare rows, all preset to kSentinel.
struct PaddedImage {
  int width;
  int height;
  std::ptrdiff_t step;
  std::vector<std::uint8_t> bytes;

  PaddedImage(int width, int height, int pad)
      : width(width),
        height(height),
        step(width + pad),
        bytes(static_cast<std::size_t>(step) * (height + 2), kSentinel) {}

  std::uint8_t& at(int y, int x) { return bytes[y * step + x]; }
  Image view() {
    Image image;
    image.width = width;
    image.height = height;
    image.nChannels = 1;
    image.widthStep = step;
    image.imageData = bytes.data();
    return image;
  }
  bool outside_untouched() const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool inside = static_cast<std::ptrdiff_t>(i) / step < height &&
                          static_cast<std::ptrdiff_t>(i) % step < width;
      if (!inside && bytes[i] != kSentinel) return false;
    }
    return true;
  }
};

enum class Content {
  kUniform,     // the median wanders over a few coarse bins
  kBands,       // bright and dark bands of changing width: the median leaves a
                // coarse bin and comes back after short and long gaps
  kMostlyFlat,  // one level almost everywhere: a single bin holds nearly
                // every sample of the window
};

void fill(PaddedImage& image, Content content, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> jitter(-6, 6);
  int band_end = 0;
  int band_level = 40;
  std::vector<int> column_level(image.width);
  for (int x = 0; x < image.width; ++x) {
    if (x == band_end) {
      band_end = x + 1 + byte(random) % 60;
      band_level = band_level < 128 ? 150 + byte(random) % 100 : byte(random) % 100;
    }
    column_level[x] = band_level;
  }
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      int value = 0;
      switch (content) {
        case Content::kUniform:
          value = byte(random);
          break;
        case Content::kBands:
          value = std::clamp(column_level[x] + jitter(random) + (y % 7), 0, 255);
          break;
        case Content::kMostlyFlat:
          value = byte(random) < 8 ? byte(random) : 77;
          break;
      }
      image.at(y, x) = static_cast<std::uint8_t>(value);
    }
  }
}

struct Case {
  const char* what;
  int width;
  int height;
  int window;
};

TEST(MedianFast, MatchesSerpentineWalk) {
  const Case cases[] = {
      {"networks: long rows, window 3", 2500, 7, 3},
      {"networks: long rows, even window", 2101, 9, 4},
      {"networks: one row, window 2", 37, 1, 2},
      {"networks: rows cut at the top and the bottom, window 3", 50, 2, 3},
      {"networks: rows cut at the top and the bottom, window 5", 70, 4, 5},
      {"networks: rows cut at the top and the bottom, window 4", 71, 3, 4},
      {"networks: the fewest interior columns for 32 lanes", 36, 9, 4},
      {"networks: one interior column short of 32 lanes", 35, 6, 5},
      {"networks: a last vector that overlaps", 133, 11, 5},
      {"several stripes, window 161", 2700, 170, 161},
      {"stripes narrower than the radius at the right edge", 2060, 5, 99},
      {"transposed frame: wide, short, wide window", 5003, 3, 1001},
      {"transposed frame, one row", 4500, 1, 2001},
      {"tall, narrow, wide window", 2, 3000, 1001},
      {"16-bit window counters past 2^15, 8-bit column counters", 260, 240, 201},
      {"16-bit column counters", 40, 700, 301},
      {"32-bit counters", 300, 280, 257},
      {"32-bit column counters", 2, 66000, 132001},
      {"32-bit counters, even window", 270, 262, 258},
      {"radius clamped to the image", 37, 23, 1 << 28},
      {"window 0", 9, 5, 0},
      {"window -1", 9, 5, -1},
      {"negative radius", 9, 5, -7},
  };
  const Content contents[] = {Content::kUniform, Content::kBands, Content::kMostlyFlat};
  std::mt19937 random(7193);
  for (const Case& c : cases) {
    for (const Content content : contents) {
      std::ostringstream label;
      label << c.what << ": " << c.width << "x" << c.height << ", window " << c.window
            << ", content " << static_cast<int>(content);
      SCOPED_TRACE(label.str());
      PaddedImage source(c.width, c.height, 3);
      fill(source, content, random);
      const Image source_view = source.view();

      // One run of the walk or of the fast filter into a fresh destination.
      const auto run = [&](auto filter_with, const KernelChoice& kernels) {
        PaddedImage destination(c.width, c.height, 5);
        Image destination_view = destination.view();
        SlidingMedianFilter filter;
        filter.source = &source_view;
        filter.destination = &destination_view;
        filter.window = c.window;
        filter.kernels = kernels;
        filter_with(filter);
        EXPECT_TRUE(destination.outside_untouched());
        return from_image(destination_view);
      };
      check_variants([&] { return run(median_filter_reference, reference_kernels()); },
                     [&](const KernelChoice& kernels) { return run(median_filter_fast, kernels); });
      EXPECT_TRUE(source.outside_untouched());
    }
  }
}

// The source and destination each keep their own row step, and the same
// record runs again on a new source with the window unchanged.
TEST(MedianFast, OwnRowStepsAndRepeatedRuns) {
  for_each_fast_variant([](const KernelChoice& kernels) {
    std::mt19937 random(31);
    SlidingMedianFilter fast;
    SlidingMedianFilter reference;
    fast.window = reference.window = 26;
    fast.kernels = kernels;
    for (const int pad : {0, 1, 13}) {
      SCOPED_TRACE("source pad " + std::to_string(pad));
      PaddedImage source(641, 97, pad);
      fill(source, Content::kBands, random);
      PaddedImage fast_out(641, 97, 7);
      PaddedImage reference_out(641, 97, 2);
      const Image source_view = source.view();
      Image fast_view = fast_out.view();
      Image reference_view = reference_out.view();
      fast.source = reference.source = &source_view;
      fast.destination = &fast_view;
      reference.destination = &reference_view;
      median_filter_fast(fast);
      median_filter_reference(reference);
      EXPECT_EQ(first_difference(from_image(reference_view), from_image(fast_view)), "");
      EXPECT_TRUE(fast_out.outside_untouched());
    }
  });
}

}  // namespace
