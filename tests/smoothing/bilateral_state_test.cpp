#include "smoothing/bilateral_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace dehaze::detail;

namespace {

constexpr double kRange = 0.06274509803921569;  // 16 / 255
constexpr double kWidth = 16.062745098039215;   // kRange * 256, exactly

bool same_tables(const double* a, const double* b) {
  // Compares bytes rather than values, so even a last-bit rounding difference fails. Both pointers
  // must lead to 256 doubles.
  return std::memcmp(a, b, 256 * sizeof(double)) == 0;
}

TEST(RangeTable, GaussianOfTheGreyLevelDifference) {
  const std::unique_ptr<double[]> table(make_range_table(kWidth));
  EXPECT_EQ(table[0], 1.0);
  // With a width of about 16.06, entry d is exp(-d*d / (2 * width * width)): d = 16 gives
  // exp(-0.496), about 0.609.
  EXPECT_NEAR(table[16], 0.61, 0.005);  // one standard deviation
  EXPECT_NEAR(table[32], 0.14, 0.005);
  EXPECT_NEAR(table[48], 0.012, 0.001);
  EXPECT_GT(table[255], 0.0);
  // Strict decrease also rules out a tail that underflows to repeated zeros; entry 255 is still
  // about exp(-126).
  for (int d = 1; d < 256; ++d) EXPECT_LT(table[d], table[d - 1]) << "d=" << d;
}

TEST(RangeTable, MakeFillAndInitAgree) {
  // The bitwise comparisons below need both spellings of the width to be the same double, so a
  // mismatch stops the test here.
  ASSERT_EQ(kRange * 256, kWidth);
  const std::unique_ptr<double[]> made(make_range_table(kWidth));
  double filled[256];
  fill_range_table(filled, kRange * 256);
  EXPECT_TRUE(same_tables(made.get(), filled));

  ConstantTimeBilateralFilter state;
  BilateralRelease guard(state);
  init(state, 20, 20, 0.025, kRange);
  EXPECT_TRUE(same_tables(made.get(), state.range_table));

  // A refill replaces every entry.
  fill_range_table(filled, 51.2);
  const std::unique_ptr<double[]> wide(make_range_table(51.2));
  EXPECT_TRUE(same_tables(wide.get(), filled));
  // Shows that the two widths give different tables; otherwise the check above could pass on stale
  // entries.
  EXPECT_FALSE(same_tables(made.get(), filled));
}

// Sizes and scalar fields after init, all six buffers allocated (every
// sample of the reduced planes is written, so a short plane shows under the
// sanitizers), then all six freed and nulled by release, twice.
TEST(BilateralState, InitSizesAndReleaseFrees) {
  struct Case {
    int rows, cols, small_rows, small_cols;
  };
  // The reduced sizes are the full sizes shifted right by 2, rounding down: 13 x 18 gives 3 x 4,
  // and a side below 4 gives 0.
  const Case cases[] = {
      {600, 800, 150, 200}, {13, 18, 3, 4}, {4, 4, 1, 1},   {7, 9, 1, 2},
      {3, 3, 0, 0},         {2, 40, 0, 10}, {40, 2, 10, 0}, {1, 1, 0, 0},
  };
  for (const Case& k : cases) {
    ConstantTimeBilateralFilter state;
    init(state, k.rows, k.cols, 0.025, kRange);
    EXPECT_EQ(state.rows, k.rows);
    EXPECT_EQ(state.cols, k.cols);
    EXPECT_EQ(state.small_rows, k.small_rows) << k.rows << "x" << k.cols;
    EXPECT_EQ(state.small_cols, k.small_cols) << k.rows << "x" << k.cols;
    EXPECT_EQ(state.scale_shift, 2);
    EXPECT_EQ(state.level_count, 256);
    EXPECT_EQ(state.sigma_spatial, 0.025);
    EXPECT_EQ(state.sigma_range, kRange);
    ASSERT_NE(state.level_planes, nullptr);
    ASSERT_NE(state.weight_plane, nullptr);
    ASSERT_NE(state.scratch_plane, nullptr);
    ASSERT_NE(state.level_values, nullptr);
    ASSERT_NE(state.range_table, nullptr);
    ASSERT_NE(state.small_plane, nullptr);
    for (int y = 0; y < k.small_rows; ++y) {
      for (int x = 0; x < k.small_cols; ++x) {
        state.level_planes[0][y][x] = 1;
        // Written after plane 0 at the same position, so if the planes shared storage the later
        // read of plane 0 would give 2, not 1.
        state.level_planes[1][y][x] = 2;
        state.weight_plane[y][x] = 3;
        state.scratch_plane[y][x] = 4;
        state.small_plane[y][x] = 5;
      }
    }
    for (int i = 0; i < 256; ++i) state.level_values[i] = i;
    if (k.small_rows > 0 && k.small_cols > 0) {
      // The two level planes are distinct.
      EXPECT_EQ(state.level_planes[0][k.small_rows - 1][k.small_cols - 1], 1);
    }

    release(state);
    EXPECT_EQ(state.level_planes, nullptr);
    EXPECT_EQ(state.weight_plane, nullptr);
    EXPECT_EQ(state.scratch_plane, nullptr);
    EXPECT_EQ(state.level_values, nullptr);
    EXPECT_EQ(state.range_table, nullptr);
    EXPECT_EQ(state.small_plane, nullptr);
    // Release leaves the sizes and counts as init set them; only the pointers are reset.
    EXPECT_EQ(state.small_rows, k.small_rows);
    EXPECT_EQ(state.level_count, 256);
    release(state);
    EXPECT_EQ(state.small_plane, nullptr);
  }
}

TEST(BilateralState, GuardReleasesAtScopeEnd) {
  ConstantTimeBilateralFilter state;
  {
    BilateralRelease guard(state);
    init(state, 9, 9, 0.025, kRange);
    // Proves the buffers existed inside the scope, so the nulls below come from the guard.
    ASSERT_NE(state.small_plane, nullptr);
  }
  EXPECT_EQ(state.level_planes, nullptr);
  EXPECT_EQ(state.range_table, nullptr);
  EXPECT_EQ(state.small_plane, nullptr);
}

}  // namespace
