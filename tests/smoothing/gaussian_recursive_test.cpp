#include "smoothing/gaussian_recursive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu/kernel_choice.h"

using namespace dehaze::detail;

namespace {
// The kernels the code under test takes; each test sets what it checks.
KernelChoice test_kernels = default_kernel_choice();

// The fast passes in the variant of test_kernels, in the shape of the
// straightforward ones.
void rows_fast(RealPlane destination, RealPlane source, int cols, int rows,
               RecursiveGaussianCoefficients coefficients) {
  gaussian_recursive_rows_fast(destination, source, cols, rows, coefficients,
                               lanes::isa_for(test_kernels));
}
void columns_fast(RealPlane destination, RealPlane source, int cols, int rows,
                  RecursiveGaussianCoefficients coefficients) {
  gaussian_recursive_columns_fast(destination, source, cols, rows, coefficients,
                                  lanes::isa_for(test_kernels));
}
}  // namespace

namespace {

constexpr double kSigmaFloor = 0.10000000149011612;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSentinel = -12345.25;

// A rows x cols plane of doubles owned by the test. Packed, or with rows
// stored bottom-up and `gap` sentinel samples between them, so that row r+1
// is nowhere near the end of row r.
struct Grid {
  int rows = 0;
  int cols = 0;
  int gap = 0;
  std::vector<double> block;
  std::vector<double*> row_pointers;

  Grid(int r, int c, int g = 0, double fill = kSentinel) : rows(r), cols(c), gap(g) {
    const std::size_t stride = static_cast<std::size_t>(c) + g;
    block.assign(stride * r + g + 1, fill);
    row_pointers.resize(r + 1);
    for (int y = 0; y < r; ++y) {
      const std::size_t slot = g == 0 ? y : r - 1 - y;
      row_pointers[y] = block.data() + g + slot * stride;
    }
  }
  RealPlane handle() { return row_pointers.data(); }
  double& at(int y, int x) { return row_pointers[y][x]; }
  double at(int y, int x) const { return row_pointers[y][x]; }

  // Copies the samples of `other` (same size, any layout).
  void assign(const Grid& other) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) at(y, x) = other.at(y, x);
    }
  }
  // Every block entry that is not a sample still holds the sentinel.
  bool gaps_intact() const {
    std::vector<bool> is_sample(block.size(), false);
    for (int y = 0; y < rows; ++y) {
      const std::size_t start = row_pointers[y] - block.data();
      for (int x = 0; x < cols; ++x) is_sample[start + x] = true;
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (!is_sample[i] && block[i] != kSentinel) return false;
    }
    return true;
  }
};

// Equal sample by sample, bit for bit.
::testing::AssertionResult same_samples(const Grid& expected, const Grid& actual) {
  for (int y = 0; y < expected.rows; ++y) {
    for (int x = 0; x < expected.cols; ++x) {
      const double e = expected.at(y, x);
      const double a = actual.at(y, x);
      if (std::memcmp(&e, &a, sizeof e) != 0) {
        return ::testing::AssertionFailure() << "first difference at (y=" << y << ", x=" << x
                                             << "): got " << a << ", expected " << e;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

Grid random_grid(int rows, int cols, std::mt19937& random, double scale, int gap = 0) {
  Grid grid(rows, cols, gap);
  std::uniform_real_distribution<double> value(0.0, scale);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) grid.at(y, x) = value(random);
  }
  return grid;
}

bool same_coefficients(const RecursiveGaussianCoefficients& a,
                       const RecursiveGaussianCoefficients& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Restores the run-wide path choice after a test changes it.
class PathChoice {
 public:
  PathChoice() : saved_(test_kernels.reference) {}
  ~PathChoice() { test_kernels.reference = saved_; }

 private:
  bool saved_;
};

TEST(GaussianCoefficients, SigmaAtOrBelowTheFloorUsesTheFloor) {
  const RecursiveGaussianCoefficients floor = gaussian_coefficients(kSigmaFloor);
  // 0.1 in double precision lies below the single-precision floor.
  for (double sigma : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(), 0.05, 0.1,
                       std::nextafter(kSigmaFloor, 0.0), kSigmaFloor}) {
    EXPECT_TRUE(same_coefficients(gaussian_coefficients(sigma), floor)) << "sigma=" << sigma;
  }
  EXPECT_FALSE(same_coefficients(gaussian_coefficients(std::nextafter(kSigmaFloor, 1.0)), floor));
  // Nearly the identity at the floor; the two edge gains share the unit.
  EXPECT_NEAR(floor.a0, 1.0, 1e-5);
  EXPECT_NEAR(floor.causal_edge_gain, 1.0, 1e-5);
  for (double sigma : {kSigmaFloor, 0.7, 3.75, 40.0}) {
    const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
    EXPECT_NEAR(c.causal_edge_gain + c.anticausal_edge_gain, 1.0, 1e-12) << "sigma=" << sigma;
  }
}

TEST(GaussianCoefficients, NaNSigmaIsNotRaisedToTheFloor) {
  const RecursiveGaussianCoefficients c = gaussian_coefficients(kNaN);
  for (double value :
       {c.a0, c.a1, c.a2, c.a3, c.b1, c.b2, c.causal_edge_gain, c.anticausal_edge_gain}) {
    EXPECT_TRUE(std::isnan(value));
  }
}

TEST(GaussianRecursive, ConstantPlaneStaysConstant) {
  PathChoice keep;
  struct Case {
    int rows, cols;
    double sigma;
    double tolerance;  // relative; rounding grows with sigma
  };
  const Case cases[] = {
      {1, 1, 1.0, 1e-14},    {2, 3, 0.5, 1e-14},    {17, 29, kSigmaFloor, 1e-14},
      {17, 29, 3.75, 1e-13}, {40, 25, 10.0, 1e-12}, {9, 120, 60.0, 1e-11},
  };
  for (bool reference : {true, false}) {
    test_kernels.reference = reference;
    for (const Case& k : cases) {
      for (double value : {1.0, 173.0}) {
        Grid plane(k.rows, k.cols, 0, value);
        Grid scratch(k.rows, k.cols);
        gaussian_recursive(scratch.handle(), k.cols, k.rows, plane.handle(), k.sigma, test_kernels);
        for (int y = 0; y < k.rows; ++y) {
          for (int x = 0; x < k.cols; ++x) {
            ASSERT_NEAR(plane.at(y, x), value, value * k.tolerance)
                << "rows=" << k.rows << " cols=" << k.cols << " sigma=" << k.sigma << " at (" << y
                << ", " << x << ") reference=" << reference;
          }
        }
      }
    }
  }
}

// A unit impulse in the middle of a long zero line: the forward sweep gives
// a0 on the impulse and the backward sweep nothing there, and the two sweeps
// mirror each other around it.
TEST(GaussianRecursive, ImpulseResponseIsSymmetricWithPeakA0) {
  constexpr int kLength = 401;
  constexpr int kCentre = kLength / 2;
  using Pass = void (*)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients);
  struct Case {
    const char* name;
    Pass pass;
    bool along_rows;
  };
  const Case passes[] = {
      {"rows", gaussian_recursive_rows, true},
      {"columns", gaussian_recursive_columns, false},
      {"rows_fast", rows_fast, true},
      {"columns_fast", columns_fast, false},
  };
  for (const Case& p : passes) {
    for (double sigma : {kSigmaFloor, 1.0, 3.75, 12.0}) {
      const int rows = p.along_rows ? 1 : kLength;
      const int cols = p.along_rows ? kLength : 1;
      Grid source(rows, cols, 0, 0.0);
      Grid destination(rows, cols);
      const auto cell = [&](Grid& g, int i) -> double& {
        return p.along_rows ? g.at(0, i) : g.at(i, 0);
      };
      cell(source, kCentre) = 1.0;
      const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
      p.pass(destination.handle(), source.handle(), cols, rows, c);

      EXPECT_EQ(cell(destination, kCentre), c.a0) << p.name << " sigma=" << sigma;
      double sum = 0;
      for (int i = 0; i < kLength; ++i) sum += cell(destination, i);
      EXPECT_NEAR(sum, 1.0, 1e-9) << p.name << " sigma=" << sigma;
      for (int d = 1; d <= kCentre; ++d) {
        const double left = cell(destination, kCentre - d);
        const double right = cell(destination, kCentre + d);
        ASSERT_NEAR(left, right, 1e-15) << p.name << " sigma=" << sigma << " distance=" << d;
        ASSERT_LE(right, cell(destination, kCentre + d - 1) + 1e-15) << p.name << " d=" << d;
      }
    }
  }
}

// The smoothing reaches the plane only through its row pointers: rows
// stored bottom-up with gaps between them give the same samples as a packed
// plane, and the gaps stay untouched.
TEST(GaussianRecursive, RowsNeedNotBeAdjacent) {
  PathChoice keep;
  std::mt19937 random(11);
  for (bool reference : {true, false}) {
    test_kernels.reference = reference;
    for (const auto& [rows, cols] : {std::pair{23, 37}, std::pair{1, 9}, std::pair{9, 1}}) {
      Grid packed = random_grid(rows, cols, random, 255.0);
      Grid spread(rows, cols, 7);
      spread.assign(packed);
      Grid packed_scratch(rows, cols);
      Grid spread_scratch(rows, cols, 5);
      gaussian_recursive(packed_scratch.handle(), cols, rows, packed.handle(), 2.5, test_kernels);
      gaussian_recursive(spread_scratch.handle(), cols, rows, spread.handle(), 2.5, test_kernels);
      EXPECT_TRUE(same_samples(packed, spread)) << rows << "x" << cols << " ref=" << reference;
      EXPECT_TRUE(same_samples(packed_scratch, spread_scratch)) << rows << "x" << cols;
      EXPECT_TRUE(spread.gaps_intact());
      EXPECT_TRUE(spread_scratch.gaps_intact());
    }
  }
}

// The scratch plane ends up holding the row pass; each pass only reads its
// source; and the column pass is the row pass of the transposed plane.
TEST(GaussianRecursive, PassesComposeThroughTheScratchPlane) {
  PathChoice keep;
  test_kernels.reference = true;
  std::mt19937 random(5);
  constexpr int kRows = 19;
  constexpr int kCols = 31;
  constexpr double kSigma = 3.0;
  const RecursiveGaussianCoefficients c = gaussian_coefficients(kSigma);
  const Grid input = random_grid(kRows, kCols, random, 255.0);

  Grid plane(kRows, kCols);
  plane.assign(input);
  Grid scratch(kRows, kCols, 0, kNaN);
  gaussian_recursive(scratch.handle(), kCols, kRows, plane.handle(), kSigma, test_kernels);

  Grid source(kRows, kCols);
  source.assign(input);
  Grid row_pass(kRows, kCols, 0, kNaN);
  gaussian_recursive_rows(row_pass.handle(), source.handle(), kCols, kRows, c);
  EXPECT_TRUE(same_samples(input, source)) << "the row pass wrote its source";
  EXPECT_TRUE(same_samples(row_pass, scratch));

  Grid both(kRows, kCols, 0, kNaN);
  gaussian_recursive_columns(both.handle(), row_pass.handle(), kCols, kRows, c);
  Grid row_pass_copy(kRows, kCols);
  row_pass_copy.assign(scratch);
  EXPECT_TRUE(same_samples(row_pass_copy, row_pass)) << "the column pass wrote its source";
  EXPECT_TRUE(same_samples(both, plane));

  Grid transposed(kCols, kRows);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) transposed.at(x, y) = row_pass.at(y, x);
  }
  Grid transposed_out(kCols, kRows, 0, kNaN);
  gaussian_recursive_rows(transposed_out.handle(), transposed.handle(), kRows, kCols, c);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kCols; ++x) {
      ASSERT_EQ(transposed_out.at(x, y), both.at(y, x)) << "(" << y << ", " << x << ")";
    }
  }
}

// Planes with no rows or no columns: nothing is read or written, even
// through row pointers that lead to real samples.
TEST(GaussianRecursive, EmptyPlanesAreUntouched) {
  using Pass = void (*)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients);
  const Pass passes[] = {gaussian_recursive_rows, gaussian_recursive_columns, rows_fast,
                         columns_fast};
  const RecursiveGaussianCoefficients c = gaussian_coefficients(2.0);
  for (const auto& [rows, cols] : {std::pair{0, 5}, std::pair{4, 0}, std::pair{0, 0}}) {
    // Allocated as 4 x 5 of sentinels; the calls are told rows x cols.
    Grid plane(4, 5);
    Grid scratch(4, 5);
    gaussian_recursive(scratch.handle(), cols, rows, plane.handle(), 2.0, test_kernels);
    for (const Pass pass : passes) pass(scratch.handle(), plane.handle(), cols, rows, c);
    EXPECT_TRUE(std::all_of(plane.block.begin(), plane.block.end(),
                            [](double v) { return v == kSentinel; }))
        << rows << "x" << cols;
    EXPECT_TRUE(std::all_of(scratch.block.begin(), scratch.block.end(),
                            [](double v) { return v == kSentinel; }))
        << rows << "x" << cols;
  }
}

struct PassPair {
  const char* name;
  void (*straight)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients);
  void (*fast)(RealPlane, RealPlane, int, int, RecursiveGaussianCoefficients);
};

// The fast passes against the straightforward ones, bit for bit, over
// lines, tiny and odd sizes, primes and powers of two +- 1, packed and with
// scattered rows, and subnormal inputs (which flush-to-zero would lose).
TEST(GaussianRecursiveFast, MatchesStraightforwardPassesBitForBit) {
  const PassPair pairs[] = {
      {"rows", gaussian_recursive_rows, rows_fast},
      {"columns", gaussian_recursive_columns, columns_fast},
  };
  std::vector<std::pair<int, int>> sizes = {
      {1, 1},   {1, 2},   {2, 1},     {1, 17},    {17, 1},    {2, 2},     {3, 3},   {2, 7},
      {7, 2},   {3, 5},   {5, 3},     {4, 4},     {5, 5},     {7, 9},     {8, 8},   {15, 17},
      {16, 16}, {17, 31}, {31, 17},   {33, 3},    {3, 33},    {63, 65},   {64, 64}, {97, 101},
      {1, 300}, {300, 1}, {150, 200}, {257, 129}, {129, 257}, {300, 300},
  };
  std::mt19937 random(29);
  std::uniform_real_distribution<double> log_side(0.0, std::log(300.0));
  for (int i = 0; i < 24; ++i) {
    sizes.emplace_back(static_cast<int>(std::exp(log_side(random))),
                       static_cast<int>(std::exp(log_side(random))));
  }
  for (const PassPair& pair : pairs) {
    for (const auto& [rows, cols] : sizes) {
      for (const double scale : {255.0, 4e-310}) {
        for (const int gap : {0, 3}) {
          const double sigma = std::uniform_real_distribution<double>(0.05, 20.0)(random);
          const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
          const Grid source = random_grid(rows, cols, random, scale, gap);
          Grid source_fast(rows, cols, gap);
          source_fast.assign(source);
          Grid expected(rows, cols, gap, kNaN);
          Grid actual(rows, cols, gap, kSentinel);
          Grid source_straight(rows, cols, gap);
          source_straight.assign(source);
          pair.straight(expected.handle(), source_straight.handle(), cols, rows, c);
          pair.fast(actual.handle(), source_fast.handle(), cols, rows, c);
          ASSERT_TRUE(same_samples(expected, actual))
              << pair.name << " rows=" << rows << " cols=" << cols << " sigma=" << sigma
              << " scale=" << scale << " gap=" << gap;
          ASSERT_TRUE(same_samples(source, source_fast)) << pair.name << ": source written";
          if (gap > 0) {
            ASSERT_TRUE(actual.gaps_intact()) << pair.name << " " << rows << "x" << cols;
          }
        }
      }
    }
  }
}

}  // namespace
