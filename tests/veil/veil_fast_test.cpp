#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pipeline/context.h"
#include "support/variant_check.h"
#include "veil/veil.h"

using namespace dehaze::detail;

namespace {

constexpr std::uint8_t kPadding = 0x5C;

// A one-channel image in a vector, every row followed by `pad` bytes of
// kPadding.
struct PaddedImage {
  Image image;
  std::vector<std::uint8_t> bytes;

  PaddedImage(int width, int height, int pad) {
    image.width = width;
    image.height = height;
    image.nChannels = 1;
    image.widthStep = width + pad;
    // The extra byte lies past the last row, so even an image with pad 0 has one byte that reveals
    // a write beyond its end. A 33x5 image with pad 2 takes 35 * 5 + 1 = 176 bytes.
    bytes.assign(static_cast<std::size_t>(image.widthStep) * height + 1, kPadding);
    image.imageData = bytes.data();
  }
  // A default copy would leave imageData pointing into the other image's vector, and a run on the
  // copy would then change the original.
  PaddedImage(const PaddedImage& other) : image(other.image), bytes(other.bytes) {
    image.imageData = bytes.data();
  }
  std::uint8_t& at(int y, int x) { return image_row(image, y)[x]; }
  void fill(std::mt19937& random, int low, int high) {
    // Drawn as int because std::uniform_int_distribution is not defined for 8-bit types.
    std::uniform_int_distribution<int> sample(low, high);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) at(y, x) = static_cast<std::uint8_t>(sample(random));
    }
  }
};

const int kSizes[][2] = {{1, 1},  {1, 7},  {7, 1},  {15, 3},  {16, 2},
                         {17, 4}, {31, 1}, {33, 5}, {100, 3}, {257, 2}};

// The bytes of all three images, one after the other: what a run wrote
// and what it left alone.
std::vector<std::uint8_t> bytes_of(const PaddedImage& a, const PaddedImage& b,
                                   const PaddedImage& c) {
  std::vector<std::uint8_t> all = a.bytes;
  all.insert(all.end(), b.bytes.begin(), b.bytes.end());
  all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

TEST(AbsoluteDifferenceFast, MatchesStraightforwardAlsoInPlace) {
  std::mt19937 random(3);
  for (const auto& [width, height] : kSizes) {
    // 0: separate result; 1: result is first; 2: result is second.
    for (int alias = 0; alias < 3; ++alias) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", alias " +
                   std::to_string(alias));
      PaddedImage first(width, height, width % 3);
      PaddedImage second(width, height, 2);
      first.fill(random, 0, 255);
      second.fill(random, 0, 255);
      const auto run = [&](auto difference_with) {
        PaddedImage a = first;
        PaddedImage b = second;
        PaddedImage result(width, height, 5);
        Image& out = alias == 0 ? result.image : alias == 1 ? a.image : b.image;
        difference_with(a.image, b.image, out);
        return bytes_of(a, b, result);
      };
      check_variants([&] { return run(absolute_difference_reference); },
                     [&] { return run(absolute_difference_fast); });
    }
  }
}

// Runs the straightforward last difference and bound, and the fused fast
// pass, over copies of the same images; expects the same veil bytes and
// padding, and the other two images unchanged.
void expect_same_bound(const PaddedImage& w, const PaddedImage& veil,
                       const PaddedImage& deviation) {
  check_variants(
      [&] {
        PaddedImage w_copy = w, veil_copy = veil, deviation_copy = deviation;
        absolute_difference_reference(veil_copy.image, deviation_copy.image, veil_copy.image);
        bound_veil_reference(w_copy.image, veil_copy.image);
        return bytes_of(w_copy, veil_copy, deviation_copy);
      },
      [&] {
        PaddedImage w_copy = w, veil_copy = veil, deviation_copy = deviation;
        bound_difference_fast(w_copy.image, deviation_copy.image, veil_copy.image);
        return bytes_of(w_copy, veil_copy, deviation_copy);
      });
}

TEST(BoundDifferenceFast, EveryPairOfMediansUnderEveryBound) {
  // Row i, column j: Wm = i, M = j, so every B = |Wm - M| appears; W runs
  // through all levels across the three images.
  for (const int shift : {0, 85, 170}) {
    SCOPED_TRACE("W shift " + std::to_string(shift));
    // Three different row steps (259, 257 and 256 bytes) make a pass that walks one image with
    // another's step read the wrong samples.
    PaddedImage w(256, 256, 3);
    PaddedImage veil(256, 256, 1);
    PaddedImage deviation(256, 256, 0);
    for (int i = 0; i < 256; ++i) {
      for (int j = 0; j < 256; ++j) {
        veil.at(i, j) = static_cast<std::uint8_t>(i);
        deviation.at(i, j) = static_cast<std::uint8_t>(j);
        // 7 is odd, so each row of W holds every level once. For i = 10, j = 250 the bound B is
        // 240 and W is 224, 53 and 138 under the three shifts.
        w.at(i, j) = static_cast<std::uint8_t>((i + 7 * j + shift) & 0xff);
      }
    }
    expect_same_bound(w, veil, deviation);
  }
}

TEST(BoundDifferenceFast, RandomImagesWithPaddedRows) {
  std::mt19937 random(11);
  for (const auto& [width, height] : kSizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    PaddedImage w(width, height, 1);
    PaddedImage veil(width, height, 4);
    PaddedImage deviation(width, height, 2);
    w.fill(random, 0, 255);
    veil.fill(random, 0, 255);
    deviation.fill(random, 0, 60);
    expect_same_bound(w, veil, deviation);
  }
}

TEST(EstimateVeilFast, MatchesStraightforward) {
  std::mt19937 random(23);
  const int cases[][3] = {{40, 30, 5}, {33, 17, 7}, {64, 64, 9}, {19, 50, 4}};
  for (const auto& [width, height, window] : cases) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", window " +
                 std::to_string(window));
    PaddedImage w(width, height, 3);
    w.fill(random, 0, 255);
    const auto run = [&](const KernelChoice& kernels) {
      PaddedImage veil(width, height, 2);
      HazeRemovalContext context;
      context.width = width;
      context.height = height;
      context.window = window;
      context.min_channel_image = &w.image;
      context.veil_image = &veil.image;
      context.kernels = kernels;
      estimate_veil(context);
      return veil.bytes;
    };
    check_variants([&] { return run(reference_kernels()); }, run);
  }
}

}  // namespace
