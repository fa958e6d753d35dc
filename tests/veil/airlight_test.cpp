#include "veil/airlight.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/context.h"
#include "support/buffered_image.h"

using namespace dehaze::detail;

namespace {

struct MinChannelCase {
  int channels;
  int width;
  int height;
  std::vector<int> samples;   // pixel by pixel, row by row
  std::vector<int> expected;  // one per pixel
};

TEST(MinChannel, TakesTheDarkestChannelOfEveryPixel) {
  const MinChannelCase cases[] = {
      {3,
       3,
       2,
       {30, 200, 5, 255, 255, 255, 0, 0, 0, 7, 90, 120, 90, 3, 120, 254, 255, 255},
       {5, 255, 0, 7, 3, 254}},
      // The darkest sample in the fourth channel: every channel is visited.
      {4, 2, 1, {100, 90, 80, 70, 9, 8, 7, 255}, {70, 7}},
      {1, 2, 2, {12, 0, 255, 99}, {12, 0, 255, 99}},
  };
  for (const MinChannelCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    // Padding of zeros: a read past the row's samples would give 0.
    BufferedImage input(c.width, c.height, c.channels, 5, 1, 0);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          // Samples lie channel by channel within a pixel. In the first case y=1, x=1, ch=1 reads
          // index (1 * 3 + 1) * 3 + 1 = 13, the value 3, which is the darkest of 90, 3, 120 and so
          // expected[4].
          input.at(y, x, ch) = c.samples[(y * c.width + x) * c.channels + ch];
        }
      }
    }
    BufferedImage w(c.width, c.height, 1, 3, 1, 0x5A);
    Image w_view = w.view();
    HazeRemovalContext context;
    context.width = c.width;
    context.height = c.height;
    context.min_channel_image = &w_view;

    min_channel(input.view(), context);

    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        EXPECT_EQ(w.at(y, x), c.expected[y * c.width + x]) << "at x=" << x << ", y=" << y;
      }
    }
    EXPECT_EQ(w.outside_change(), "");
  }
}

struct AirlightCase {
  const char* name;
  int width;
  int height;
  int level;                               // of every sample not listed below
  std::vector<std::pair<int, int>> other;  // (count, level), placed at the end
  int expected;
};

// With K = 0.99 * N truncated, the expected value is the sample of rank K + 1 in ascending order.
// For N = 200, K is 198 and the 199th smallest decides: one bright sample fills rank 200 alone and
// leaves 10, two fill ranks 199 and 200 and give 250. For N = 60000 the deciding rank is 59401,
// which 600 bright samples just reach and 599 miss.
TEST(EstimateAirlight, TakesTheSampleJustAboveTheNinetyNinthPercentile) {
  const AirlightCase cases[] = {
      {"uniform 0", 7, 3, 0, {}, 0},
      {"uniform 128", 7, 3, 128, {}, 128},
      {"uniform 255", 7, 3, 255, {}, 255},
      {"one pixel", 1, 1, 77, {}, 77},
      {"N = 100 reaches the largest sample", 10, 10, 10, {{1, 250}}, 250},
      {"N = 200, one bright sample", 20, 10, 10, {{1, 250}}, 10},
      {"N = 200, two bright samples", 20, 10, 10, {{2, 250}}, 250},
      {"N = 101 takes the second largest (one row)", 101, 1, 10, {{1, 200}, {1, 250}}, 200},
      {"N = 101 takes the second largest (one column)", 1, 101, 10, {{1, 200}, {1, 250}}, 200},
      // 0.99 * 1001 = 990.99 truncates to 990: the 991st smallest, not the
      // 992nd.
      {"N = 1001 truncates the threshold", 77, 13, 10, {{10, 250}}, 10},
      {"N = 60000, 600 bright samples", 300, 200, 10, {{600, 250}}, 250},
      {"N = 60000, 599 bright samples", 300, 200, 10, {{599, 250}}, 10},
  };
  for (const AirlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding of 255: counting it would push the result up.
    BufferedImage w(c.width, c.height, 1, 3, 1, 255);
    std::vector<int> samples(static_cast<std::size_t>(c.width) * c.height, c.level);
    std::size_t next = samples.size();
    for (const auto& [count, level] : c.other) {
      // Filling runs backwards from the last sample, so the first pair ends up last: {1, 200}, {1,
      // 250} leaves 250 followed by 200.
      for (int i = 0; i < count; ++i) samples[--next] = level;
    }
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) w.at(y, x) = samples[y * c.width + x];
    }
    Image w_view = w.view();
    HazeRemovalContext context;
    context.width = c.width;
    context.height = c.height;
    context.min_channel_image = &w_view;

    EXPECT_EQ(estimate_airlight(context), c.expected);
  }
}

}  // namespace
