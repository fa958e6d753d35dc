#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pipeline/context.h"
#include "support/variant_check.h"
#include "veil/airlight.h"

using namespace dehaze::detail;

namespace {

constexpr std::uint8_t kPadding = 0xA7;

// An image in a vector, every row followed by `pad` bytes of kPadding.
struct PaddedImage {
  Image image;
  std::vector<std::uint8_t> bytes;

  PaddedImage(int width, int height, int channels, int pad) {
    image.width = width;
    image.height = height;
    image.nChannels = channels;
    image.widthStep = static_cast<std::ptrdiff_t>(width) * channels + pad;
    bytes.assign(static_cast<std::size_t>(image.widthStep) * height + 1, kPadding);
    image.imageData = bytes.data();
  }
  std::uint8_t* row(int y) { return image_row(image, y); }
  // True when no byte beyond the samples of a row has changed.
  bool padding_intact() const {
    const std::size_t samples = static_cast<std::size_t>(image.width) * image.nChannels;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool sample = i < static_cast<std::size_t>(image.widthStep) * image.height &&
                          i % image.widthStep < samples;
      if (!sample && bytes[i] != kPadding) return false;
    }
    return true;
  }
};

// Sizes around the 16- and 8-pixel vector blocks, single rows and columns.
const int kSizes[][2] = {{1, 1},  {1, 9},  {9, 1},  {7, 3},   {8, 2},   {15, 4},
                         {16, 3}, {17, 5}, {31, 2}, {33, 7},  {48, 1},  {100, 1},
                         {1, 64}, {63, 9}, {64, 8}, {257, 3}, {640, 11}};

// Fills the samples of an image with levels low..high, leaving its padding
// alone; a narrow spread makes ties and repeated levels common.
void fill_random(PaddedImage& image, std::mt19937& random, int low, int high) {
  std::uniform_int_distribution<int> sample(low, high);
  for (int y = 0; y < image.image.height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int i = 0; i < image.image.width * image.image.nChannels; ++i) {
      row[i] = static_cast<std::uint8_t>(sample(random));
    }
  }
}

HazeRemovalContext context_over(Image& w) {
  HazeRemovalContext context;
  context.width = w.width;
  context.height = w.height;
  context.min_channel_image = &w;
  return context;
}

TEST(MinChannelFast, MatchesStraightforwardForEveryChannelCountAndKernel) {
  std::mt19937 random(17);
  for (const int channels : {1, 2, 3, 4, 5}) {
    for (const auto& [width, height] : kSizes) {
      const int pad = (width + channels) % 5;
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " +
                   std::to_string(channels) + " channels, pad " + std::to_string(pad));
      PaddedImage input(width, height, channels, pad);
      fill_random(input, random, 0, 255);
      // One pixel per row whose darkest sample is in the last channel.
      if (channels > 1) {
        for (int y = 0; y < height; ++y) {
          std::uint8_t* pixel = input.row(y) + (y % width) * channels;
          for (int c = 0; c < channels; ++c) pixel[c] = static_cast<std::uint8_t>(200 - c);
        }
      }
      const std::vector<std::uint8_t> input_before = input.bytes;
      // The samples and the padding alike.
      const auto run = [&](auto min_channel_with, const KernelChoice& kernels) {
        PaddedImage result(width, height, 1, 3);
        HazeRemovalContext context = context_over(result.image);
        context.kernels = kernels;
        min_channel_with(input.image, context);
        EXPECT_TRUE(result.padding_intact());
        return result.bytes;
      };
      check_variants([&] { return run(min_channel_reference, reference_kernels()); },
                     [&](const KernelChoice& kernels) { return run(min_channel_fast, kernels); });
      EXPECT_TRUE(input.bytes == input_before);
    }
  }
}

TEST(EstimateAirlightFast, MatchesStraightforward) {
  std::mt19937 random(5);
  // {low, high}: full range, a narrow band that puts many samples on the
  // percentile's level, one level, the top levels.
  const int spreads[][2] = {{0, 255}, {100, 104}, {77, 77}, {250, 255}, {0, 1}};
  for (const auto& [width, height] : kSizes) {
    for (const auto& [low, high] : spreads) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", levels " +
                   std::to_string(low) + ".." + std::to_string(high));
      PaddedImage w(width, height, 1, 2);
      fill_random(w, random, low, high);
      const HazeRemovalContext context = context_over(w.image);
      check_variants([&] { return estimate_airlight_reference(context); },
                     [&] { return estimate_airlight_fast(context); });
    }
  }
}

TEST(EstimateAirlightFast, PercentileBoundaries) {
  // {width, height, samples of 250}, the rest 10: for N = 100 the walk must
  // reach the last sample; for N = 200, K = 198 needs two samples of 250.
  const int cases[][4] = {
      {10, 10, 1, 250}, {20, 10, 1, 10}, {20, 10, 2, 250}, {101, 1, 2, 250}, {101, 1, 1, 10}};
  for (const auto& [width, height, bright, airlight] : cases) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " +
                 std::to_string(bright) + " bright");
    PaddedImage w(width, height, 1, 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) w.row(y)[x] = 10;
    }
    // Bright samples at the end, in the scalar tail of the last row.
    for (int i = 0; i < bright; ++i) w.row(height - 1)[width - 1 - i] = 250;
    const HazeRemovalContext context = context_over(w.image);
    EXPECT_EQ(estimate_airlight_fast(context), airlight);
  }
}

}  // namespace
