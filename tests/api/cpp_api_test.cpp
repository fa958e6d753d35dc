// The C++ API: the same bytes as the C one, the stage images on request,
// and errors as exceptions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "dehaze/dehaze.h"
#include "dehaze/dehaze.hpp"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

dehaze::Image random_image(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  dehaze::Image image(width, height, 3);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < 3 * width; ++i) {
      image.row(y)[i] = static_cast<std::uint8_t>(y < height / 2 ? 150 + random() % 100 : random());
    }
  }
  return image;
}

std::vector<std::uint8_t> bytes_of(const dehaze::Image& image) {
  return {image.data(), image.data() + image.stride() * image.height()};
}

TEST(CppApi, MatchesTheCApiAndReturnsTheStageImages) {
  const dehaze::Image input = random_image(45, 38, 1);
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(45) * 38 * 3);
  int expected_airlight = -1;
  ASSERT_EQ(dehaze_remove_haze(input.data(), input.stride(), 45, 38, expected.data(), 3 * 45, 1,
                               &expected_airlight),
            DEHAZE_OK);

  std::vector<int> reported;
  dehaze::Options options;
  options.intermediates = true;
  options.on_airlight = [&reported](int airlight) { reported.push_back(airlight); };
  const dehaze::Result result = dehaze::remove_haze(input.view(), options);
  EXPECT_EQ(bytes_of(result.image), expected);
  EXPECT_EQ(result.airlight, expected_airlight);
  EXPECT_EQ(reported, std::vector<int>{expected_airlight});

  // The stage images are the pipeline's own.
  TestImage copy{45, 38, 3, bytes_of(input)};
  HazeRemovalContext context;
  context.height = 38;
  context.width = 45;
  context.window = median_window(38, 45);
  ContextRelease release(context);
  run_haze_removal(copy.view(), context);
  ASSERT_TRUE(result.intermediates.has_value());
  const dehaze::Intermediates& stages = *result.intermediates;
  const struct {
    const char* name;
    const dehaze::Image& actual;
    TestImage expected;
  } checks[] = {
      {"min_channel", stages.min_channel, from_image(*context.min_channel_image)},
      {"veil", stages.veil, from_image(*context.veil_image)},
      {"filtered_min", stages.filtered_min, from_plane(context.filtered_min, 38, 45)},
      {"refined_veil", stages.refined_veil, from_plane(context.refined_veil, 38, 45)},
  };
  for (const auto& check : checks) {
    EXPECT_EQ(check.actual.channels(), 1) << check.name;
    EXPECT_EQ(bytes_of(check.actual), check.expected.pixels) << check.name;
  }

  // Into caller memory, in place, without stage images.
  dehaze::Image in_place = input;
  EXPECT_EQ(dehaze::remove_haze(in_place.view(), in_place.view()), expected_airlight);
  EXPECT_EQ(bytes_of(in_place), expected);
  EXPECT_FALSE(dehaze::remove_haze(input.view()).intermediates.has_value());
}

TEST(CppApi, BadViewsThrowInvalidArgument) {
  dehaze::Image input = random_image(8, 6, 2);
  dehaze::Image grey(8, 6, 1);
  dehaze::Image small(7, 6, 3);
  dehaze::ImageView short_stride = input.view();
  short_stride.stride = 20;
  dehaze::ImageView empty = input.view();
  empty.width = 0;
  dehaze::ImageView null = input.view();
  null.data = nullptr;
  dehaze::Options negative_threads;
  negative_threads.threads = -2;
  EXPECT_THROW(dehaze::remove_haze(grey.view()), std::invalid_argument);
  EXPECT_THROW(dehaze::remove_haze(short_stride), std::invalid_argument);
  EXPECT_THROW(dehaze::remove_haze(empty), std::invalid_argument);
  EXPECT_THROW(dehaze::remove_haze(null), std::invalid_argument);
  EXPECT_THROW(dehaze::remove_haze(input.view(), negative_threads), std::invalid_argument);
  EXPECT_THROW(dehaze::remove_haze(input.view(), small.view()), std::invalid_argument);
  EXPECT_THROW(dehaze::Image(-1, 3), std::invalid_argument);
  EXPECT_THROW(dehaze::Image(2, 3, 5), std::invalid_argument);
  // An enormous view is refused by its arguments before any allocation.
  dehaze::ImageView huge = input.view();
  huge.width = 60000;
  huge.height = 60000;
  huge.stride = 3 * 60000;
  EXPECT_THROW(dehaze::remove_haze(huge), std::invalid_argument);
}

}  // namespace
