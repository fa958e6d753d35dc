#include "smoothing/bilateral_state.h"

#include <cmath>

namespace dehaze::detail {

void fill_range_table(double* table, double x) {
  // With x = 25.6, d2 is 1310.72, so a difference of 26 weighs exp(-676 / 1310.72), about 0.60.
  const double d2 = (x + x) * x;
  for (int i = 0; i < 256; ++i) table[i] = std::exp(-(static_cast<double>(i * i) / d2));
}

double* make_range_table(double x) {
  double* table = new double[256];
  fill_range_table(table, x);
  return table;
}

void init(ConstantTimeBilateralFilter& state, int rows, int cols, double sigma_spatial,
          double sigma_range) {
  state.sigma_spatial = sigma_spatial;
  state.sigma_range = sigma_range;
  // A side under 4 samples shrinks to 0 here.
  state.small_rows = rows >> 2;
  state.small_cols = cols >> 2;
  state.rows = rows;
  state.cols = cols;
  state.scale_shift = 2;
  // Set before level_values is sized from it; the fast filters later lower it to 8 or 16.
  state.level_count = 256;
  state.scratch_plane = jd_allocd(state.small_rows, state.small_cols);
  state.level_planes = jd_allocd_3(state.small_rows, state.small_cols);
  state.weight_plane = jd_allocd(state.small_rows, state.small_cols);
  state.range_table = make_range_table(sigma_range * 256);
  state.level_values = new double[state.level_count];
  state.small_plane = jd_allocu(state.small_rows, state.small_cols);
}

void release(ConstantTimeBilateralFilter& state) {
  release_plane(state.scratch_plane);
  release_plane_stack(state.level_planes);
  release_plane(state.weight_plane);
  delete[] state.level_values;
  state.level_values = nullptr;
  delete[] state.range_table;
  state.range_table = nullptr;
  release_plane(state.small_plane);
}

}  // namespace dehaze::detail
