#include "smoothing/bilateral_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/kernel_choice.h"
#include "reference/bilateral_reference.h"
#include "smoothing/bilateral_state.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {
// The kernels the code under test takes; each test sets what it checks.
KernelChoice test_kernels = default_kernel_choice();
}  // namespace

namespace {

constexpr double kSpatial = 0.025;
constexpr double kRange = 0.06274509803921569;  // 16 / 255

// A rows x cols byte plane owned by the test: packed, or (gap > 0) with its
// rows stored bottom-up and `gap` bytes of `fill` between them, as a plane
// that is reached only through its row pointers may be.
struct Plane {
  int rows = 0;
  int cols = 0;
  int gap = 0;
  std::vector<std::uint8_t> samples;
  std::vector<std::uint8_t*> row_pointers;

  Plane(int r, int c, std::uint8_t fill = 0, int g = 0)
      : rows(r),
        cols(c),
        gap(g),
        samples(static_cast<std::size_t>(c + g) * r + g, fill),
        row_pointers(r) {
    for (int y = 0; y < r; ++y) {
      const std::size_t slot = g == 0 ? y : r - 1 - y;
      row_pointers[y] = samples.data() + g + slot * (c + g);
    }
  }
  Plane(const Plane& other) : Plane(other.rows, other.cols, 0, other.gap) {
    samples = other.samples;
  }
  Plane& operator=(const Plane&) = delete;

  BytePlane handle() { return row_pointers.data(); }
  std::uint8_t& at(int y, int x) { return row_pointers[y][x]; }
  TestImage image() { return from_plane(handle(), rows, cols); }
  // Every byte between and around the rows still holds `fill`.
  bool gaps_hold(std::uint8_t fill) const {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::size_t offset = i % (static_cast<std::size_t>(cols) + gap);
      if (offset < static_cast<std::size_t>(gap) && samples[i] != fill) return false;
    }
    return true;
  }
};

// A copy of `source` with its rows scattered.
Plane scattered(Plane& source, int gap, std::uint8_t fill) {
  Plane copy(source.rows, source.cols, fill, gap);
  for (int y = 0; y < source.rows; ++y) {
    for (int x = 0; x < source.cols; ++x) copy.at(y, x) = source.at(y, x);
  }
  return copy;
}

// A state initialised for rows x cols and released at the end of its scope.
struct State {
  ConstantTimeBilateralFilter filter;
  BilateralRelease guard{filter};
  State(int rows, int cols, double sigma_spatial = kSpatial) {
    init(filter, rows, cols, sigma_spatial, kRange);
    filter.kernels = test_kernels;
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

// A reduced range of 7 * 16 (or 15 * 8) grey levels makes alpha a power of
// two, so positions land exactly on -1, on integers and on n.
Painter exact_positions(int min, int range, int step) {
  return [=](int y, int x, std::mt19937& r) {
    if (on_grid(y, x)) return static_cast<std::uint8_t>(uniform(r, 0, 1) ? min : min + range);
    return static_cast<std::uint8_t>(std::clamp(min + step * uniform(r, -9, 17), 0, 255));
  };
}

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
// table), a range so narrow that far weights underflow to 0, and one so
// narrow that levels no reduced sample matches get 0 / 0 everywhere.
const std::vector<Variant> kVariants = {
    {"noise", kNoise, kSpatial, 0.0},
    {"outliers", kOutliers, kSpatial, 0.0},
    {"outliers-wide-spatial", kOutliers, 0.3, 0.0},
    {"outliers-wide-range", kOutliers, kSpatial, 0.2},
    {"noise-narrow-range", kNoise, kSpatial, 0.002},
    {"outliers-vanishing-range", kOutliers, kSpatial, 1e-5},
    {"flat", kFlat, kSpatial, 0.0},
    {"flat-on-grid", kFlatOnGrid, kSpatial, 0.0},
    {"thin-lines", kThinLines, kSpatial, 0.0},
    {"edge", kEdge, 0.1, 0.0},
    {"exact-8", exact_positions(64, 112, 16), kSpatial, 0.0},
    {"exact-16", exact_positions(64, 120, 8), kSpatial, 0.0},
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

      // The output is written through its row pointers: the fast version's
      // has scattered rows.
      Plane straight(s.rows, s.cols, 0xA5);
      Plane fast(s.rows, s.cols, 0x3C, 3);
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
      EXPECT_TRUE(fast.gaps_hold(0x3C)) << what << ": written between rows";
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

      // The texture is read and the output written through their row
      // pointers: the fast version gets both with scattered rows.
      Plane straight(s.rows, s.cols, 0xA5);
      Plane fast(s.rows, s.cols, 0x3C, 5);
      Plane texture_scattered = scattered(texture, 2, 0x99);
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        joint_filter_reference(state.filter, straight.handle(), texture.handle(), guide.handle(),
                               v.override_range);
      }
      {
        State state(s.rows, s.cols, v.sigma_spatial);
        joint_filter_fast(state.filter, fast.handle(), texture_scattered.handle(), guide.handle(),
                          v.override_range);
      }
      EXPECT_EQ(first_difference(expected.image(), straight.image()), "") << what << " (reference)";
      EXPECT_EQ(first_difference(expected.image(), fast.image()), "") << what << " (fast)";
      EXPECT_TRUE(fast.gaps_hold(0x3C)) << what << ": written between rows";
    }
  }
}

// Restores the run-wide path choice after a test changes it.
class PathChoice {
 public:
  PathChoice() : saved_(test_kernels.reference) {}
  ~PathChoice() { test_kernels.reference = saved_; }

 private:
  bool saved_;
};

// How a probe sample is expected to be written, by hand from the level
// planes: from level k alone (truncated), as the blend of levels k and k + 1
// (truncated), or rounded from level k.
enum class Rule { kAlone, kBlend, kRound };

struct Probe {
  int value;
  Rule rule;
  int level;
};

constexpr int kFixtureRows = 13;
constexpr int kFixtureCols = 18;

// A 13 x 18 picture whose 3 x 4 reduced grid (rows 0, 4, 8; columns 0, 4, 8,
// 12) holds `grid` row by row and whose other samples hold `filler`, except
// the probes: they sit in rows 9..12, columns 13..17, beyond the last reduced
// row and column, where every sample reads reduced sample (2, 3) alone.
Plane worked_fixture(const std::array<int, 12>& grid, const std::vector<Probe>& probes,
                     int filler) {
  Plane plane(kFixtureRows, kFixtureCols, static_cast<std::uint8_t>(filler));
  for (int i = 0; i < 12; ++i) plane.at(4 * (i / 4), 4 * (i % 4)) = grid[i];
  for (std::size_t i = 0; i < probes.size(); ++i) {
    plane.at(9 + i / 5, 13 + i % 5) = probes[i].value;
  }
  return plane;
}

// The probe's value computed by hand from reduced sample (2, 3) of the
// reference's level planes.
int expected_probe(const LayeredLevels& lv, const Probe& probe) {
  const auto p = [&](int k) { return lv.planes[k][2 * lv.small_cols + 3]; };
  const int levels = static_cast<int>(lv.planes.size());
  switch (probe.rule) {
    case Rule::kAlone:
      return static_cast<int>(p(probe.level));
    case Rule::kRound:
      return static_cast<int>(p(probe.level) + 0.5);
    case Rule::kBlend: {
      const double alpha = static_cast<double>(levels - 1) / (lv.max - lv.min);
      const double position = (probe.value - lv.min) * alpha;
      const double wp = (probe.level + 1) - position;
      return static_cast<int>(wp * p(probe.level) + (1 - wp) * p(probe.level + 1));
    }
  }
  return -1;
}

// A spatial width that mixes the 3 x 4 reduced grid well, so that the level
// planes differ from one another at the probes' reduced sample.
constexpr double kWorkedSpatial = 0.5;

struct WorkedExample {
  const char* name;
  bool joint;
  std::array<int, 12> grid;
  std::vector<Probe> probes;
};

const std::vector<WorkedExample> kWorkedExamples = {
    // Reduced range 44..199: alpha = 7 / 155. 0, 21 and below, 255 and 222
    // and above lie beyond the end levels and are rounded from them.
    {"self-guided 44..199",
     false,
     {109, 199, 156, 189, 44, 63, 91, 199, 66, 80, 58, 199},
     {{44, Rule::kAlone, 0},
      {199, Rule::kRound, 7},
      {67, Rule::kBlend, 1},
      {30, Rule::kBlend, 0},
      {215, Rule::kRound, 7},
      {0, Rule::kRound, 0},
      {255, Rule::kRound, 7},
      {21, Rule::kRound, 0},
      {22, Rule::kBlend, 0},
      {221, Rule::kRound, 7},
      {222, Rule::kRound, 7},
      {120, Rule::kBlend, 3}}},
    // Reduced range 16..240: alpha = 1 / 32, so 16 + 32k sits exactly on
    // level k and is written from it alone.
    {"self-guided exact levels",
     false,
     {143, 240, 91, 179, 150, 68, 75, 23, 175, 96, 45, 16},
     {{16, Rule::kAlone, 0},
      {48, Rule::kAlone, 1},
      {80, Rule::kAlone, 2},
      {112, Rule::kAlone, 3},
      {144, Rule::kAlone, 4},
      {176, Rule::kAlone, 5},
      {208, Rule::kAlone, 6},
      {240, Rule::kRound, 7},
      {0, Rule::kBlend, 0},
      {255, Rule::kRound, 7}}},
    // Guide range 44..199 with 16 levels: alpha = 15 / 155; 33 and below,
    // 210 and above lie beyond the end levels.
    {"guided 44..199",
     true,
     {191, 91, 44, 147, 199, 159, 97, 172, 80, 160, 186, 135},
     {{44, Rule::kAlone, 0},
      {199, Rule::kRound, 15},
      {33, Rule::kRound, 0},
      {34, Rule::kBlend, 0},
      {209, Rule::kRound, 15},
      {210, Rule::kRound, 15},
      {120, Rule::kBlend, 7},
      {0, Rule::kRound, 0},
      {255, Rule::kRound, 15}}},
};

TEST(LayeredFilter, WorkedExamplesWriteEachSampleFromItsLevels) {
  PathChoice keep;
  for (const WorkedExample& example : kWorkedExamples) {
    const int levels = example.joint ? 16 : 8;
    Plane guide = worked_fixture(example.grid, example.probes, 120);
    // A texture unlike the guide, so the guided form's weights matter.
    Plane texture(kFixtureRows, kFixtureCols);
    for (int y = 0; y < kFixtureRows; ++y) {
      for (int x = 0; x < kFixtureCols; ++x) texture.at(y, x) = (y * 37 + x * 11) % 200 + 30;
    }
    Plane& source = example.joint ? texture : guide;
    const LayeredLevels lv =
        build_layered_levels(source.handle(), guide.handle(), kFixtureRows, kFixtureCols, levels,
                             example.joint, kWorkedSpatial, kRange);
    ASSERT_EQ(lv.small_rows, 3);
    ASSERT_EQ(lv.small_cols, 4);
    // The grids are chosen so that truncating and rounding a level differ
    // at every probe that reads one level.
    for (const Probe& probe : example.probes) {
      const double p = lv.planes[probe.level][2 * lv.small_cols + 3];
      if (probe.rule != Rule::kBlend) {
        ASSERT_NE(static_cast<int>(p), static_cast<int>(p + 0.5))
            << example.name << " " << probe.value;
      }
    }
    for (bool reference : {true, false}) {
      test_kernels.reference = reference;
      Plane output(kFixtureRows, kFixtureCols, 0xEE);
      State state(kFixtureRows, kFixtureCols, kWorkedSpatial);
      if (example.joint) {
        joint_filter(state.filter, output.handle(), texture.handle(), guide.handle(), 0.0);
      } else {
        filter(state.filter, output.handle(), guide.handle(), 0.0);
      }
      for (std::size_t i = 0; i < example.probes.size(); ++i) {
        const Probe& probe = example.probes[i];
        EXPECT_EQ(output.at(9 + i / 5, 13 + i % 5), expected_probe(lv, probe))
            << example.name << " value=" << probe.value << " reference=" << reference;
      }
      // Row 5, column 2: Yc = 1.25 and Xc = 0.5 between reduced rows 1, 2
      // and columns 0, 1; the filler 120 blends levels 3 and 4 (self-guided)
      // or 7 and 8 (guided).
      const int lower = example.joint ? 7 : 3;
      const auto b = [&](int k) {
        const std::vector<double>& p = lv.planes[k];
        return 0.375 * p[4] + 0.375 * p[5] + 0.125 * p[8] + 0.125 * p[9];
      };
      const double wp =
          (lower + 1) - (120 - lv.min) * (static_cast<double>(levels - 1) / (lv.max - lv.min));
      EXPECT_EQ(output.at(5, 2), static_cast<int>(wp * b(lower) + (1 - wp) * b(lower + 1)))
          << example.name << " reference=" << reference;
    }
  }
}

// After a call the state holds the call's level count and levels and the
// reduced texture; the range width stays unless overridden.
TEST(LayeredFilter, StateAfterTheCall) {
  PathChoice keep;
  std::mt19937 random(3);
  constexpr int kRows = 41;
  constexpr int kCols = 30;
  Plane texture = paint(kRows, kCols, kNoise, random);
  Plane guide = paint(kRows, kCols, kOutliers, random);
  for (bool reference : {true, false}) {
    test_kernels.reference = reference;
    for (bool joint : {false, true}) {
      State state(kRows, kCols);
      Plane output(kRows, kCols);
      Plane& source = joint ? texture : guide;
      if (joint) {
        joint_filter(state.filter, output.handle(), texture.handle(), guide.handle(), 0.0);
      } else {
        filter(state.filter, output.handle(), guide.handle(), 0.0);
      }
      const int levels = joint ? 16 : 8;
      const LayeredLevels lv = build_layered_levels(source.handle(), guide.handle(), kRows, kCols,
                                                    levels, joint, kSpatial, kRange);
      ASSERT_EQ(state.filter.level_count, levels) << "joint=" << joint;
      for (int k = 0; k < levels; ++k) {
        EXPECT_EQ(state.filter.level_values[k], lv.level_values[k]) << "k=" << k;
      }
      for (int y = 0; y < kRows / 4; ++y) {
        for (int x = 0; x < kCols / 4; ++x) {
          ASSERT_EQ(state.filter.small_plane[y][x], source.at(4 * y, 4 * x)) << "joint=" << joint;
        }
      }
      EXPECT_EQ(state.filter.sigma_range, kRange);
    }
  }
}

// An override strictly above 1e-6 replaces sigma_range and refills the table
// (width override * 256) before filtering; anything else, NaN included,
// changes nothing.
TEST(LayeredFilter, RangeOverride) {
  PathChoice keep;
  test_kernels.reference = true;
  const std::unique_ptr<double[]> pipeline_table(make_range_table(kRange * 256));
  const std::unique_ptr<double[]> wide_table(make_range_table(51.2));
  ASSERT_EQ(0.2 * 256, 51.2);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double just_above = std::nextafter(1e-6, 1.0);
  std::mt19937 random(8);
  Plane input = paint(12, 16, kNoise, random);
  for (bool joint : {false, true}) {
    for (double override_range : {0.0, 1e-6, -0.3, kNaN, 0.2, just_above}) {
      State state(12, 16);
      Plane output(12, 16);
      if (joint) {
        joint_filter(state.filter, output.handle(), input.handle(), input.handle(), override_range);
      } else {
        filter(state.filter, output.handle(), input.handle(), override_range);
      }
      const bool replaced = override_range > 1e-6;
      EXPECT_EQ(state.filter.sigma_range, replaced ? override_range : kRange)
          << "override=" << override_range;
      const std::unique_ptr<double[]> table(
          make_range_table((replaced ? override_range : kRange) * 256));
      EXPECT_EQ(std::memcmp(state.filter.range_table, table.get(), 256 * sizeof(double)), 0)
          << "override=" << override_range << " joint=" << joint;
      if (override_range == 0.2) {
        EXPECT_EQ(std::memcmp(state.filter.range_table, wide_table.get(), 256 * sizeof(double)), 0);
      }
    }
  }
}

// With the texture as its own guide every texture-guide weight is 1, so the
// guided form is the self-guided one with 16 levels.
TEST(LayeredFilter, GuidedByItselfIsSelfGuidedWithSixteenLevels) {
  PathChoice keep;
  std::mt19937 random(17);
  for (bool reference : {true, false}) {
    test_kernels.reference = reference;
    for (const Size s : {Size{13, 18}, Size{64, 48}, Size{151, 97}}) {
      for (const Painter& painter : {kNoise, kOutliers, kEdge}) {
        Plane input = paint(s.rows, s.cols, painter, random);
        Plane expected(s.rows, s.cols, 0x11);
        layered_filter_direct(input.handle(), input.handle(), expected.handle(), s.rows, s.cols, 16,
                              false, kSpatial, kRange);
        Plane actual(s.rows, s.cols, 0x22);
        State state(s.rows, s.cols);
        joint_filter(state.filter, actual.handle(), input.handle(), input.handle(), 0.0);
        EXPECT_EQ(first_difference(expected.image(), actual.image()), "")
            << s.rows << "x" << s.cols << " reference=" << reference;
      }
    }
  }
}

// The pipeline's order on one state: the guided pass after the self-guided
// one uses the range table the first pass left (here an overridden one).
TEST(LayeredFilter, SecondPassUsesTheStateTheFirstLeft) {
  PathChoice keep;
  std::mt19937 random(23);
  constexpr int kRows = 77;
  constexpr int kCols = 90;
  Plane minimum = paint(kRows, kCols, kEdge, random);
  Plane veil = paint(kRows, kCols, kOutliers, random);
  Plane expected_min(kRows, kCols);
  layered_filter_direct(minimum.handle(), minimum.handle(), expected_min.handle(), kRows, kCols, 8,
                        false, kSpatial, 0.2);
  Plane expected_veil(kRows, kCols);
  layered_filter_direct(veil.handle(), expected_min.handle(), expected_veil.handle(), kRows, kCols,
                        16, true, kSpatial, 0.2);
  for (bool reference : {true, false}) {
    test_kernels.reference = reference;
    State state(kRows, kCols);
    Plane filtered_min(kRows, kCols, 0x77);
    Plane refined_veil(kRows, kCols, 0x88);
    filter(state.filter, filtered_min.handle(), minimum.handle(), 0.2);
    joint_filter(state.filter, refined_veil.handle(), veil.handle(), filtered_min.handle(), 0.0);
    EXPECT_EQ(first_difference(expected_min.image(), filtered_min.image()), "") << reference;
    EXPECT_EQ(first_difference(expected_veil.image(), refined_veil.image()), "") << reference;
  }
}

}  // namespace
