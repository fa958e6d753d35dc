#include "veil/veil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/kernel_choice.h"
#include "pipeline/context.h"
#include "reference/median_reference.h"
#include "support/buffered_image.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

// Runs estimate_veil over w with the straightforward or the fast median
// selected; returns the veil. Checks that w and every byte around both
// images stay as they were.
TestImage run_veil(BufferedImage& w, int window, bool reference) {
  const std::vector<std::uint8_t> w_before = w.bytes;
  BufferedImage veil(w.width, w.height, 3, 1, 0xC3);
  Image w_view = w.view();
  Image veil_view = veil.view();
  HazeRemovalContext context;
  context.width = w.width;
  context.height = w.height;
  context.window = window;
  context.min_channel_image = &w_view;
  context.veil_image = &veil_view;

  context.kernels.reference = reference;
  estimate_veil(context);

  EXPECT_TRUE(w.bytes == w_before) << "min_channel_image changed";
  EXPECT_EQ(veil.outside_change(), "");
  return from_image(veil_view);
}

// On a uniform image the first median equals the level and all deviations are 0, so the bound is
// the level itself and the veil is 85 % of it, rounded down: 10 gives 8.5 and thus 8. Level 20
// guards the exact case, where a product slightly under 17 would be cut to 16.
TEST(EstimateVeil, UniformMinimumChannel) {
  // {level of W, veil}: 0.85 * 20 is exactly 17, 0.85 * 255 = 216.75.
  const int cases[][2] = {{200, 170}, {10, 8}, {1, 0}, {0, 0}, {20, 17}, {255, 216}};
  for (const bool reference : {true, false}) {
    for (const auto& [level, veil] : cases) {
      SCOPED_TRACE("W = " + std::to_string(level) + (reference ? ", straightforward" : ", fast"));
      BufferedImage w(6, 5, 2, 1, 0);
      for (int y = 0; y < w.height; ++y) {
        for (int x = 0; x < w.width; ++x) w.at(y, x) = static_cast<std::uint8_t>(level);
      }
      const TestImage v = run_veil(w, 3, reference);
      for (int y = 0; y < w.height; ++y) {
        for (int x = 0; x < w.width; ++x) EXPECT_EQ(v.at(y, x), veil) << "x=" << x << ", y=" << y;
      }
    }
  }
}

// The single 30 is outvoted in every window, so the first median is 200 everywhere. The one
// deviation of 170 is outvoted in the same way, which leaves a second median of 0 and a veil of 85
// * 200 / 100 = 170. Only at the dark pixel is W smaller, and there it caps the veil at 30.
TEST(EstimateVeil, DarkPixelIsRemovedByTheMediansAndBoundsItsOwnVeil) {
  for (const bool reference : {true, false}) {
    SCOPED_TRACE(reference ? "straightforward" : "fast");
    BufferedImage w(4, 4, 4, 1, 0);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) w.at(y, x) = 200;
    }
    w.at(1, 2) = 30;
    const TestImage v = run_veil(w, 3, reference);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(v.at(y, x), (y == 1 && x == 2) ? 30 : 170) << "x=" << x << ", y=" << y;
      }
    }
  }
}

// The veil built test-side from the direct median:
// V = min(floor(85 * |Wm - M| / 100), W), Wm = median of W, M = median of
// |W - Wm|.
TestImage composed_veil(BufferedImage& w, int window) {
  const Image w_view = w.view();
  BufferedImage wm(w.width, w.height, 0, 0, 0);
  BufferedImage d(w.width, w.height, 0, 0, 0);
  BufferedImage m(w.width, w.height, 0, 0, 0);
  Image wm_view = wm.view();
  Image d_view = d.view();
  Image m_view = m.view();
  // The order is fixed: the deviations need the finished first median, and the second median needs
  // all the deviations.
  median_direct(w_view, wm_view, window);
  for (int y = 0; y < w.height; ++y) {
    for (int x = 0; x < w.width; ++x) d.at(y, x) = std::abs(w.at(y, x) - wm.at(y, x));
  }
  median_direct(d_view, m_view, window);
  TestImage veil{w.width, w.height, 1, std::vector<std::uint8_t>(d.bytes.size())};
  for (int y = 0; y < w.height; ++y) {
    for (int x = 0; x < w.width; ++x) {
      const int b = std::abs(wm.at(y, x) - m.at(y, x));
      // Integer division rounds down because b is never negative, and no floating-point error can
      // creep in. With Wm = 40, M = 100 and W = 30, b is 60, 85 * 60 / 100 gives 51, and W lowers
      // the result to 30. The int{} gives std::min two arguments of one type.
      veil.at(y, x) = static_cast<std::uint8_t>(std::min(85 * b / 100, int{w.at(y, x)}));
    }
  }
  return veil;
}

TEST(EstimateVeil, MatchesDirectMediansAndStaysBelowW) {
  struct Case {
    int width;
    int height;
    int window;
  };
  // The first four cases have a window larger than at least one side of the image, so border
  // handling decides much of the result; even and odd windows both occur.
  const Case cases[] = {{1, 1, 3},   {5, 1, 3},   {1, 5, 2},    {2, 9, 4},
                        {16, 12, 1}, {16, 12, 7}, {37, 23, 10}, {64, 48, 26}};
  std::mt19937 random(7331);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const bool reference : {true, false}) {
    for (const Case& c : cases) {
      // Random samples, and samples from a few far-apart levels, where the
      // deviation's median often exceeds the median itself.
      for (const bool few_levels : {false, true}) {
        std::ostringstream label;
        label << c.width << "x" << c.height << ", window " << c.window
              << (few_levels ? ", few levels" : ", random")
              << (reference ? ", straightforward" : ", fast");
        SCOPED_TRACE(label.str());
        BufferedImage w(c.width, c.height, 3, 1, 0);
        for (int y = 0; y < c.height; ++y) {
          for (int x = 0; x < c.width; ++x) {
            // The few levels are 0, 127 and 255, since 255 * 1 / 2 is cut to 127. The generator
            // runs on between cases, so the two paths get different images, each with its own
            // expected veil.
            const int value = few_levels ? 255 * (byte(random) % 3) / 2 : byte(random);
            w.at(y, x) = static_cast<std::uint8_t>(value);
          }
        }
        const TestImage expected = composed_veil(w, c.window);
        const TestImage v = run_veil(w, c.window, reference);
        EXPECT_EQ(first_difference(expected, v), "");
        for (int y = 0; y < c.height; ++y) {
          for (int x = 0; x < c.width; ++x) {
            // ASSERT ends the whole test at the first sample above W, instead of reporting every
            // such pixel.
            ASSERT_LE(v.at(y, x), w.at(y, x)) << "x=" << x << ", y=" << y;
          }
        }
      }
    }
  }
}

TEST(AbsoluteDifference, EitherOrderAndAliasedResults) {
  const int first_samples[] = {10, 250, 0, 255, 7, 128, 1, 200};
  const int second_samples[] = {250, 10, 255, 0, 7, 127, 0, 55};
  enum class Into { kSeparate, kFirst, kSecond };
  for (const Into into : {Into::kSeparate, Into::kFirst, Into::kSecond}) {
    SCOPED_TRACE(into == Into::kSeparate ? "separate result"
                 : into == Into::kFirst  ? "result is first"
                                         : "result is second");
    BufferedImage first(4, 2, 3, 1, 0x11);
    BufferedImage second(4, 2, 3, 1, 0x22);
    BufferedImage separate(4, 2, 3, 1, 0x33);
    for (int i = 0; i < 8; ++i) {
      first.at(i / 4, i % 4) = first_samples[i];
      second.at(i / 4, i % 4) = second_samples[i];
    }
    const Image first_view = first.view();
    // The sizes come from the first image: second and result are viewed as
    // larger, and their samples beyond the first's size stay untouched.
    Image second_view = second.view();
    Image separate_view = separate.view();
    for (Image* view : {&second_view, &separate_view}) {
      view->width = 6;
      view->height = 3;
    }
    BufferedImage& result = into == Into::kFirst    ? first
                            : into == Into::kSecond ? second
                                                    : separate;
    Image result_view = into == Into::kFirst    ? first_view
                        : into == Into::kSecond ? second_view
                                                : separate_view;

    absolute_difference(first_view, second_view, result_view, default_kernel_choice());

    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(result.at(i / 4, i % 4), std::abs(first_samples[i] - second_samples[i]))
          << first_samples[i] << " and " << second_samples[i];
    }
    EXPECT_EQ(result.outside_change(), "");
  }
}

}  // namespace
