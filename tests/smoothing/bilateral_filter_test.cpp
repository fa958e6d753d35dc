#include "smoothing/bilateral_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reference/bilateral_reference.h"
#include "smoothing/bilateral_state.h"
#include "support/test_images.h"

namespace {

constexpr double kSpatial = 0.025;
constexpr double kRange = 0.06274509803921569;  // 16 / 255

// A packed rows x cols byte plane owned by the test, with row pointers.
struct Plane {
  int rows = 0;
  int cols = 0;
  std::vector<std::uint8_t> samples;
  std::vector<std::uint8_t*> row_pointers;

  Plane(int r, int c, std::uint8_t fill = 0)
      : rows(r), cols(c), samples(static_cast<std::size_t>(r) * c, fill), row_pointers(r) {
    for (int y = 0; y < r; ++y) row_pointers[y] = samples.data() + static_cast<std::size_t>(y) * c;
  }
  Plane(const Plane& other) : Plane(other.rows, other.cols) { samples = other.samples; }
  Plane& operator=(const Plane&) = delete;

  BytePlane handle() { return row_pointers.data(); }
  std::uint8_t& at(int y, int x) { return row_pointers[y][x]; }
  TestImage image() { return from_plane(handle(), rows, cols); }
};

// A state initialised for rows x cols and released at the end of its scope.
struct State {
  ConstantTimeBilateralFilter filter;
  BilateralRelease guard{filter};
  State(int rows, int cols, double sigma_spatial = kSpatial) {
    init(filter, rows, cols, sigma_spatial, kRange);
  }
};

bool on_grid(int y, int x) {
  return y % 4 == 0 && x % 4 == 0;
}

// How the test pictures are drawn. Every generator sees (y, x) and a random
// source; samples on the reduced grid decide the level range.
using Painter = std::function<std::uint8_t(int y, int x, std::mt19937& random)>;

std::uint8_t uniform(std::mt19937& random, int lo, int hi) {
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(lo, hi)(random));
}

const Painter kNoise = [](int, int, std::mt19937& r) { return uniform(r, 0, 255); };
// A narrow reduced range with off-grid samples well outside it, so many
// positions fall beyond either end level or between -1 and 0.
const Painter kOutliers = [](int y, int x, std::mt19937& r) {
  return on_grid(y, x) ? uniform(r, 100, 140) : uniform(r, 60, 190);
};
const Painter kFlat = [](int, int, std::mt19937&) { return std::uint8_t{77}; };
const Painter kFlatOnGrid = [](int y, int x, std::mt19937& r) {
  return on_grid(y, x) ? std::uint8_t{90} : uniform(r, 0, 255);
};
// Dark and bright lines on rows and columns the reduced grid never samples.
const Painter kThinLines = [](int y, int x, std::mt19937& r) {
  if (y % 4 == 2) return std::uint8_t{0};
  if (x % 4 == 1) return std::uint8_t{255};
  return uniform(r, 80, 160);
};
// A smooth ramp with an edge and mild noise: the picture the filter is for.
const Painter kEdge = [](int y, int x, std::mt19937& r) {
  const int base = (x * 3 + y) % 120 + (x > y ? 110 : 20);
  return static_cast<std::uint8_t>(std::clamp(base + uniform(r, 0, 8) - 4, 0, 255));
};

Plane paint(int rows, int cols, const Painter& painter, std::mt19937& random) {
  Plane plane(rows, cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) plane.at(y, x) = painter(y, x, random);
  }
  return plane;
}

struct Size {
  int rows;
  int cols;
};

// 1 x 1, lines, under 4, between 4 and 8, odd, primes, powers of two +- 1,
// and a few of working size.
const std::vector<Size> kSizes = {
    {1, 1},   {1, 9},   {9, 1},   {3, 3},   {2, 3},    {3, 40},    {40, 3},  {4, 4},
    {4, 29},  {29, 4},  {5, 7},   {7, 5},   {6, 6},    {8, 8},     {9, 11},  {13, 18},
    {17, 23}, {31, 37}, {33, 64}, {63, 65}, {97, 101}, {127, 129}, {211, 5}, {300, 400},
};

struct Variant {
  const char* name;
  Painter painter;
  double sigma_spatial;
  double override_range;
};

// The pipeline's widths, a wider spatial sigma, a wider range (refilled
// table) and a range so narrow that far weights underflow to 0 and some
// normalisations give NaN.
const std::vector<Variant> kVariants = {
    {"noise", kNoise, kSpatial, 0.0},
    {"outliers", kOutliers, kSpatial, 0.0},
    {"outliers-wide-spatial", kOutliers, 0.3, 0.0},
    {"outliers-wide-range", kOutliers, kSpatial, 0.2},
    {"noise-narrow-range", kNoise, kSpatial, 0.002},
    {"flat", kFlat, kSpatial, 0.0},
    {"flat-on-grid", kFlatOnGrid, kSpatial, 0.0},
    {"thin-lines", kThinLines, kSpatial, 0.0},
    {"edge", kEdge, 0.1, 0.0},
};

std::string describe(const char* form, const Variant& v, Size s) {
  std::ostringstream out;
  out << form << " " << v.name << " rows=" << s.rows << " cols=" << s.cols
      << " sigma_spatial=" << v.sigma_spatial << " override=" << v.override_range;
  return out.str();
}

// The range fraction the reference must use for a given override.
double effective_range(double override_range) {
  return override_range > 1e-6 ? override_range : kRange;
}

TEST(LayeredFilterComparison, SelfGuidedVersionsAgreeBitForBit) {
  std::mt19937 random(20240611);
  for (const Variant& v : kVariants) {
    for (const Size s : kSizes) {
      const std::string what = describe("filter", v, s);
      Plane input = paint(s.rows, s.cols, v.painter, random);
      const Plane before(input);

      Plane expected(s.rows, s.cols, 0x5A);
      layered_filter_direct(input.handle(), input.handle(), expected.handle(), s.rows, s.cols, 8,
                            false, v.sigma_spatial, effective_range(v.override_range));

      Plane straight(s.rows, s.cols, 0xA5);
      Plane fast(s.rows, s.cols, 0x3C);
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        filter_reference(state.filter, straight.handle(), input.handle(), v.override_range);
      }
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        filter_fast(state.filter, fast.handle(), input.handle(), v.override_range);
      }
      EXPECT_EQ(first_difference(expected.image(), straight.image()), "") << what << " (reference)";
      EXPECT_EQ(first_difference(expected.image(), fast.image()), "") << what << " (fast)";
      EXPECT_EQ(input.samples, before.samples) << what << ": input modified";
    }
  }
}

TEST(LayeredFilterComparison, GuidedVersionsAgreeBitForBit) {
  std::mt19937 random(7031);
  for (const Variant& v : kVariants) {
    for (const Size s : kSizes) {
      const std::string what = describe("joint_filter", v, s);
      // The guide follows the variant's picture; the texture is unrelated
      // noise, so k1 spans the whole table.
      Plane guide = paint(s.rows, s.cols, v.painter, random);
      Plane texture = paint(s.rows, s.cols, kNoise, random);

      Plane expected(s.rows, s.cols, 0x5A);
      layered_filter_direct(texture.handle(), guide.handle(), expected.handle(), s.rows, s.cols, 16,
                            true, v.sigma_spatial, effective_range(v.override_range));

      Plane straight(s.rows, s.cols, 0xA5);
      Plane fast(s.rows, s.cols, 0x3C);
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        joint_filter_reference(state.filter, straight.handle(), texture.handle(), guide.handle(),
                               v.override_range);
      }
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        joint_filter_fast(state.filter, fast.handle(), texture.handle(), guide.handle(),
                          v.override_range);
      }
      EXPECT_EQ(first_difference(expected.image(), straight.image()), "") << what << " (reference)";
      EXPECT_EQ(first_difference(expected.image(), fast.image()), "") << what << " (fast)";
    }
  }
}

}  // namespace
