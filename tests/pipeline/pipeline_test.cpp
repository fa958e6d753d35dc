// The pipeline frame: context states, what a run leaves in the context and
// what it prints.

#include "pipeline/haze_removal.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstring>
#include <string>

#include "cpu/kernel_choice.h"
#include "restore/restore.h"
#include "support/test_images.h"
#include "veil/airlight.h"

using namespace dehaze::detail;

namespace {

// A width x height image whose channels differ and whose samples vary in
// both directions, with a bright hazy band so that the airlight is not 0.
TestImage hazy_image(int width, int height, int channels) {
  TestImage image{width, height, channels, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int haze = y < height / 3 ? 150 : 0;
        image.at(y, x, c) = static_cast<std::uint8_t>((haze + x * 13 + y * 7 + c * 29) % 256);
      }
    }
  }
  return image;
}

HazeRemovalContext set_up(const TestImage& image, int window) {
  HazeRemovalContext context;
  context.height = image.height;
  context.width = image.width;
  context.window = window;
  return context;
}

void expect_handles_null(const HazeRemovalContext& context) {
  EXPECT_EQ(context.min_channel_image, nullptr);
  EXPECT_EQ(context.filtered_min, nullptr);
  EXPECT_EQ(context.refined_veil, nullptr);
  EXPECT_EQ(context.veil_image, nullptr);
  EXPECT_EQ(context.transmission, nullptr);
  EXPECT_EQ(context.output_image, nullptr);
}

void expect_sizes(const HazeRemovalContext& context, int height, int width, int window) {
  EXPECT_EQ(context.height, height);
  EXPECT_EQ(context.width, width);
  EXPECT_EQ(context.window, window);
}

TEST(Pipeline, ReleasingAContextThatNeverRanLeavesItAsItWas) {
  HazeRemovalContext context;
  context.height = 480;
  context.width = 640;
  context.window = 26;
  release_context(context);
  expect_handles_null(context);
  expect_sizes(context, 480, 640, 26);
}

struct RunCase {
  int width;
  int height;
  int channels;
  int window;
};

// Channel counts other than 3 show that the output follows the input;
// the smallest sizes reach the stages' own small-image rules.
const RunCase kRuns[] = {
    {23, 17, 3, 2}, {17, 23, 1, 1}, {9, 6, 4, 3}, {3, 2, 3, 1}, {1, 1, 3, 1},
};

TEST(Pipeline, RunFillsEveryHandleAndReleaseEmptiesThem) {
  for (const RunCase& c : kRuns) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
    TestImage input = hazy_image(c.width, c.height, c.channels);
    HazeRemovalContext context = set_up(input, c.window);

    std::vector<int> reported;
    context.on_airlight = [&reported](int airlight) { reported.push_back(airlight); };
    const int returned = run_haze_removal(input.view(), context);

    ASSERT_NE(context.min_channel_image, nullptr);
    ASSERT_NE(context.veil_image, nullptr);
    ASSERT_NE(context.output_image, nullptr);
    EXPECT_NE(context.filtered_min, nullptr);
    EXPECT_NE(context.refined_veil, nullptr);
    EXPECT_NE(context.transmission, nullptr);
    EXPECT_EQ(context.output_image->width, c.width);
    EXPECT_EQ(context.output_image->height, c.height);
    EXPECT_EQ(context.output_image->nChannels, c.channels);
    EXPECT_GE(context.output_image->widthStep, c.width * c.channels);
    for (const Image* one_channel : {context.min_channel_image, context.veil_image}) {
      EXPECT_EQ(one_channel->width, c.width);
      EXPECT_EQ(one_channel->height, c.height);
      EXPECT_EQ(one_channel->nChannels, 1);
    }
    // The run reports the airlight it found once, and returns it.
    EXPECT_EQ(reported, std::vector<int>{estimate_airlight(context)});
    EXPECT_EQ(returned, estimate_airlight(context));
    expect_sizes(context, c.height, c.width, c.window);

    release_context(context);
    expect_handles_null(context);
    release_context(context);
    expect_handles_null(context);
    expect_sizes(context, c.height, c.width, c.window);
  }
}

// The transmission comes from the refined veil (not the unrefined one) and
// the output from that transmission, both with the printed airlight:
// repeating the last stage from the context's own planes gives the same
// bits.
TEST(Pipeline, RestorationReadsTheRefinedVeil) {
  TestImage input = hazy_image(31, 22, 3);
  HazeRemovalContext context = set_up(input, 2);
  ContextRelease context_release(context);
  const int airlight = run_haze_removal(input.view(), context);
  ASSERT_EQ(airlight, estimate_airlight(context));

  // The fixture must make the refinement visible, or the check below
  // could not tell the two veils apart.
  const TestImage veil = from_image(*context.veil_image);
  const TestImage refined = from_plane(context.refined_veil, context.height, context.width);
  ASSERT_NE(first_difference(veil, refined), "");

  HazeRemovalContext again = set_up(input, 2);
  ContextRelease again_release(again);
  again.transmission = jd_allocd(again.height, again.width);
  again.output_image = create_image(again.width, again.height, 3);
  transmission_from_veil(context.refined_veil, again, airlight);
  recover_radiance(again.transmission, again, input.view(), airlight);

  for (int y = 0; y < context.height; ++y) {
    ASSERT_EQ(
        std::memcmp(again.transmission[y], context.transmission[y], sizeof(double) * context.width),
        0)
        << "transmission row " << y;
  }
  EXPECT_EQ(first_difference(from_image(*again.output_image), from_image(*context.output_image)),
            "");
}

// The fast run keeps its scratch images in the transmission plane until
// the last stage writes it, and reads packed images without copying them:
// every plane it leaves must still be the straightforward run's, byte for
// byte. Widths that pad their rows take the copies; the narrowest images
// have too little transmission plane for the scratch and allocate it.
TEST(Pipeline, FastRunLeavesTheStraightforwardRunsPlanes) {
  const RunCase kSizes[] = {
      {64, 48, 3, 5}, {63, 41, 3, 4}, {1, 40, 3, 3}, {6, 33, 3, 2}, {121, 9, 3, 7}, {2, 1, 3, 1},
  };
  for (const RunCase& c : kSizes) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    TestImage input = hazy_image(c.width, c.height, c.channels);
    HazeRemovalContext runs[2] = {set_up(input, c.window), set_up(input, c.window)};
    ContextRelease reference_release(runs[0]);
    ContextRelease fast_release(runs[1]);
    for (int k = 0; k < 2; ++k) {
      runs[k].kernels.reference = k == 0;
      run_haze_removal(input.view(), runs[k]);
    }
    const HazeRemovalContext& reference = runs[0];
    const HazeRemovalContext& fast = runs[1];
    const int rows = c.height;
    const int cols = c.width;
    EXPECT_EQ(first_difference(from_image(*reference.min_channel_image),
                               from_image(*fast.min_channel_image)),
              "");
    EXPECT_EQ(first_difference(from_image(*reference.veil_image), from_image(*fast.veil_image)),
              "");
    EXPECT_EQ(first_difference(from_plane(reference.filtered_min, rows, cols),
                               from_plane(fast.filtered_min, rows, cols)),
              "");
    EXPECT_EQ(first_difference(from_plane(reference.refined_veil, rows, cols),
                               from_plane(fast.refined_veil, rows, cols)),
              "");
    for (int y = 0; y < rows; ++y) {
      ASSERT_EQ(std::memcmp(reference.transmission[y], fast.transmission[y], sizeof(double) * cols),
                0)
          << "transmission row " << y;
    }
    EXPECT_EQ(first_difference(from_image(*reference.output_image), from_image(*fast.output_image)),
              "");
  }
}

}  // namespace
