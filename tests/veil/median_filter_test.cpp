#include "veil/median_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/kernel_choice.h"
#include "pipeline/context.h"
#include "pipeline/median_window.h"
#include "reference/median_reference.h"
#include "support/buffered_image.h"
#include "support/test_images.h"
#include "veil/airlight.h"

using namespace dehaze::detail;

namespace {

// Runs the dispatcher with the straightforward or the fast path selected.
template <bool Reference>
void dispatched(SlidingMedianFilter& filter) {
  filter.kernels.reference = Reference;
  median_filter(filter);
}

// A plain function pointer suffices because the template argument of dispatched fixes the path at
// compile time, giving each setting a function of its own.
struct Variant {
  const char* name;
  void (*run)(SlidingMedianFilter&);
};

const Variant kVariants[] = {
    {"median_filter_reference", median_filter_reference},
    {"median_filter_fast", median_filter_fast},
    {"median_filter (straightforward selected)", dispatched<true>},
    {"median_filter (fast selected)", dispatched<false>},
};

// Source padding and spare rows hold this, destination padding the next:
// a filter that reads or writes outside the samples shows up.
constexpr std::uint8_t kSourceFill = 0;
constexpr std::uint8_t kDestinationFill = 0xA5;

struct WorkedCase {
  const char* name;
  int width;
  int height;
  int window;
  std::vector<int> source;    // row by row
  std::vector<int> expected;  // row by row; -1 where not checked
};

std::vector<int> only_centre(int width, int height, int value) {
  std::vector<int> expected(static_cast<std::size_t>(width) * height, -1);
  // For 5 x 5 this is index 2 * 5 + 2 = 12, the middle sample. The other positions keep -1 and are
  // skipped by the check.
  expected[(height / 2) * width + width / 2] = value;
  return expected;
}

std::vector<int> one_to(int n) {
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i) values[i] = i + 1;
  return values;
}

TEST(MedianFilter, WorkedExamples) {
  const std::vector<int> fixture = {9, 3, 200, 7, 0, 255, 4, 4, 18, 1, 250, 6};
  // With an odd window the neighbourhood is cut at the image border and the sample at sorted index
  // count / 2, from zero, is expected. In the 3x3 case the top left corner holds 1, 2, 4, 5, and
  // index 2 gives 4. For 5x5 with window 4 the centre still sees all 25 samples, but the ninth
  // smallest is expected, 4 * 4 / 2 = 8 samples lying below it.
  const WorkedCase cases[] = {
      {"window 1 is the identity", 4, 3, 1, fixture, fixture},
      {"3x3, window 3", 3, 3, 3, one_to(9), {4, 4, 5, 5, 5, 6, 7, 7, 8}},
      // Even window: every count is 2, so each position takes the third
      // smallest of the samples it holds (up to 3 x 3 of them).
      {"3x3, window 2", 3, 3, 2, one_to(9), {4, 3, 5, 4, 3, 5, 7, 6, 8}},
      {"3x3, window wider than the image", 3, 3, 7, one_to(9), std::vector<int>(9, 5)},
      {"5x5, window 5", 5, 5, 5, one_to(25), only_centre(5, 5, 13)},
      {"5x5, window 4", 5, 5, 4, one_to(25), only_centre(5, 5, 9)},
      {"one row, window 3", 5, 1, 3, {5, 1, 4, 2, 3}, {5, 4, 2, 3, 3}},
      {"one column, window 3", 1, 5, 3, {5, 1, 4, 2, 3}, {5, 4, 2, 3, 3}},
  };
  for (const Variant& variant : kVariants) {
    for (const WorkedCase& c : cases) {
      SCOPED_TRACE(std::string(variant.name) + ": " + c.name);
      BufferedImage source(c.width, c.height, 3, 1, kSourceFill);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) source.at(y, x) = c.source[y * c.width + x];
      }
      BufferedImage destination(c.width, c.height, 5, 2, kDestinationFill);
      const Image source_view = source.view();
      Image destination_view = destination.view();

      // One record serves all three passes below, and their order matters: the last pass relies on
      // the counters left by the one before it.
      SlidingMedianFilter filter;
      filter.source = &source_view;
      filter.destination = &destination_view;
      filter.window = c.window;
      // A fresh record, then garbage in the counters, then the counters the
      // previous run left behind: the result never changes.
      for (const char* start : {"zeroed counters", "garbage counters", "leftover counters"}) {
        SCOPED_TRACE(start);
        if (std::string(start) == "garbage counters") {
          // The values run from -1000 to 1002, so some counters start negative: entry 0 gets -1000
          // and entry 1 gets 1910 - 1000 = 910.
          for (int i = 0; i < 256; ++i) filter.histogram[i] = (i * 7919) % 2003 - 1000;
        }
        // The samples are reset along with the padding, so correct values from an earlier pass
        // cannot hide a sample that this pass fails to write.
        std::fill(destination.bytes.begin(), destination.bytes.end(), kDestinationFill);
        variant.run(filter);
        for (int y = 0; y < c.height; ++y) {
          for (int x = 0; x < c.width; ++x) {
            const int expected = c.expected[y * c.width + x];
            if (expected >= 0) {
              EXPECT_EQ(destination.at(y, x), expected) << "at x=" << x << ", y=" << y;
            }
          }
        }
        EXPECT_EQ(destination.outside_change(), "");
      }
    }
  }
}

// The kinds differ in how often levels repeat: kUniform spreads over all of them, kFewLevels draws
// from at most three, kFlat has one, and kGradient changes steadily until it is clamped.
enum class Content { kUniform, kFewLevels, kFlat, kGradient };

const char* content_name(Content content) {
  switch (content) {
    case Content::kUniform:
      return "uniform random";
    case Content::kFewLevels:
      return "few levels";
    case Content::kFlat:
      return "flat";
    case Content::kGradient:
      return "gradient";
  }
  return "";
}

void fill_content(BufferedImage& image, Content content, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  // The levels, the flat value and both slopes are drawn whatever the content is. Dropping an
  // unused draw would shift the generator and change every image after it.
  const std::uint8_t levels[] = {0, static_cast<std::uint8_t>(byte(random)), 255};
  const std::uint8_t flat = static_cast<std::uint8_t>(byte(random));
  const int dx = std::uniform_int_distribution<int>(-3, 3)(random);
  const int dy = std::uniform_int_distribution<int>(-3, 3)(random);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      int value = 0;
      switch (content) {
        case Content::kUniform:
          value = byte(random);
          break;
        case Content::kFewLevels:
          value = levels[std::uniform_int_distribution<int>(0, 2)(random)];
          break;
        case Content::kFlat:
          value = flat;
          break;
        case Content::kGradient:
          // With dx = 3 and dy = -1, the sample at x=50, y=10 is 128 + 150 - 10 = 268 and is
          // clamped to 255. Both slopes may be 0, which gives a flat 128.
          value = std::clamp(128 + dx * x + dy * y, 0, 255);
          break;
      }
      image.at(y, x) = static_cast<std::uint8_t>(value);
    }
  }
  // Padding and spare rows get random bytes: a filter that reads them
  // takes them into its medians.
  for (std::size_t i = 0; i < image.bytes.size(); ++i) {
    // Dividing by the step splits a byte index into row and column. With a step of 7 and a width
    // of 5, byte 12 is row 1, column 5, and so belongs to the padding.
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(i) / image.step;
    const std::ptrdiff_t column = static_cast<std::ptrdiff_t>(i) % image.step;
    if (row >= image.height || column >= image.width) {
      image.bytes[i] = static_cast<std::uint8_t>(byte(random));
    }
  }
}

struct Shape {
  int width;
  int height;
};

// Checks every filter against median_direct on one source.
void compare_with_direct(BufferedImage& source, int window, const std::string& label) {
  const Image source_view = source.view();
  BufferedImage expected(source.width, source.height, 2, 0, kDestinationFill);
  Image expected_view = expected.view();
  median_direct(source_view, expected_view, window);
  // Packing both results removes their padding, so the different row steps of the expected and
  // tested buffers do not matter.
  const TestImage want = from_image(expected_view);

  for (const Variant& variant : kVariants) {
    BufferedImage destination(source.width, source.height, 7, 2, kDestinationFill);
    Image destination_view = destination.view();
    // Each variant gets a fresh record, so no counters pass from one filter to the next.
    SlidingMedianFilter filter;
    filter.source = &source_view;
    filter.destination = &destination_view;
    filter.window = window;
    variant.run(filter);
    const std::string difference = first_difference(want, from_image(destination_view));
    const std::string outside = destination.outside_change();
    // ADD_FAILURE does not end the function, so the remaining variants still run on this source
    // and one failing image shows which of them disagree.
    if (!difference.empty() || !outside.empty()) {
      ADD_FAILURE() << variant.name << ", " << label << ": " << difference << outside;
    }
  }
}

TEST(MedianFilter, MatchesDirectCountOnRandomImages) {
  const Shape shapes[] = {{1, 1},  {2, 1},   {1, 2},   {2, 2},   {3, 1},   {1, 3},   {40, 1},
                          {1, 40}, {17, 2},  {2, 17},  {23, 3},  {3, 23},  {5, 5},   {6, 6},
                          {7, 8},  {9, 9},   {10, 11}, {16, 16}, {17, 17}, {31, 29}, {64, 7},
                          {7, 64}, {97, 13}, {13, 97}, {61, 53}};
  const Content contents[] = {Content::kUniform, Content::kFewLevels, Content::kFlat,
                              Content::kGradient};
  // The fixed seed repeats the same images on each run with the same standard library. All checks
  // share this generator, so adding or reordering cases changes the images of those that follow.
  std::mt19937 random(20240531);

  const auto check = [&](Shape shape, int window, Content content) {
    // At least one padding byte per row is requested, so fill_content has somewhere to put the
    // random bytes that a stray read would pick up.
    const int pad = std::uniform_int_distribution<int>(1, 5)(random);
    BufferedImage source(shape.width, shape.height, pad, 1, 0);
    fill_content(source, content, random);
    std::ostringstream label;
    label << shape.width << "x" << shape.height << ", window " << window << ", "
          << content_name(content);
    compare_with_direct(source, window, label.str());
  };

  for (const Shape shape : shapes) {
    std::vector<int> windows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 17, 21, 26, 33, 51};
    // Windows around twice each side, and one wider than the whole image.
    for (const int side : {shape.width, shape.height}) {
      // A side of 17 adds 16, 17, 18 and 19. A side of 1 would add 0, which the test below leaves
      // out. Windows that are already listed may repeat, and each repeat draws a new image.
      for (const int w : {side - 1, side, side + 1, side + 2}) {
        if (w >= 1) windows.push_back(w);
      }
    }
    // The radius becomes the longer side plus one, so the window covers the whole image from any
    // position: 97x13 gives window 197 and radius 98, where 96 would reach across.
    windows.push_back(2 * std::max(shape.width, shape.height) + 3);
    for (const int window : windows) {
      for (const Content content : contents) check(shape, window, content);
    }
  }

  // Sizes drawn log-uniformly reach shapes the table misses.
  std::uniform_real_distribution<double> log_side(0.0, std::log(120.0));
  for (int draw = 0; draw < 24; ++draw) {
    // Truncating the exponential gives sides from 1 up to just under 120. Half of the draws fall
    // below the square root of 120, about 11, so narrow shapes come up as often as large ones. The
    // braces fix the order of the two draws, width before height.
    const Shape shape{static_cast<int>(std::exp(log_side(random))),
                      static_cast<int>(std::exp(log_side(random)))};
    const int window = std::uniform_int_distribution<int>(1, 61)(random);
    // Over 24 draws the remainder picks each of the four contents six times.
    check(shape, window, contents[draw % 4]);
  }
}

TEST(MedianFilter, FastMatchesStraightforwardOnPhotograph) {
  const auto shared = shared_dir();
  if (!shared) GTEST_SKIP() << "shared data folder absent";
  const auto photo = read_test_image(*shared / "data" / "hazy" / "Haze.jpg", true);
  if (!photo) GTEST_SKIP() << "Haze.jpg not readable";
  // view() hands out a writable pointer and is not const, so the photograph is copied out of the
  // const optional first.
  TestImage input = *photo;

  HazeRemovalContext context;
  context.width = input.width;
  context.height = input.height;
  // median_window takes the height first, unlike the buffers here, which take the width first.
  context.window = median_window(input.height, input.width);
  BufferedImage w(input.width, input.height, 3, 0, 0);
  Image w_view = w.view();
  context.min_channel_image = &w_view;
  // The result goes through context.min_channel_image into w, which then serves as the source of
  // both filters.
  min_channel(input.view(), context);

  TestImage results[2];
  // The two filters are called directly, so the dispatcher's current setting has no influence on
  // this test.
  void (*const filters[2])(SlidingMedianFilter&) = {median_filter_reference, median_filter_fast};
  for (int i = 0; i < 2; ++i) {
    BufferedImage destination(input.width, input.height, 1, 0, kDestinationFill);
    Image destination_view = destination.view();
    SlidingMedianFilter filter;
    filter.source = &w_view;
    filter.destination = &destination_view;
    filter.window = context.window;
    filters[i](filter);
    results[i] = from_image(destination_view);
  }
  // This shows that the two filters agree with each other; the comparison with an independent
  // count is made on the random images above.
  EXPECT_EQ(first_difference(results[0], results[1]), "")
      << input.width << "x" << input.height << ", window " << context.window;
}

}  // namespace
