#pragma once

// Internals shared by the straightforward and the fast layered bilateral
// filters, so that both store, range and interpolate with the same code.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "planes/plane.h"
#include "smoothing/bilateral_state.h"

namespace dehaze::detail {

namespace layered {

// Truncates toward zero and clamps to 0..255; a value that is not a number
// stores 0.
inline std::uint8_t store_truncated(double value) {
  if (!(value >= 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(value));
}

inline std::uint8_t store_rounded(double value) {
  return store_truncated(value + 0.5);
}

struct Range {
  int min;
  int max;
};

// Smallest and largest of the rows * cols samples of a packed plane.
inline Range plane_range(const BytePlane plane, int rows, int cols) {
  const std::uint8_t* run = plane[0];
  const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
  Range range{run[0], run[0]};
  for (std::int64_t i = 1; i < count; ++i) {
    if (run[i] < range.min) range.min = run[i];
    if (run[i] > range.max) range.max = run[i];
  }
  return range;
}

// Levels k = (k * (max - min)) / (n - 1) + min, with the end levels exact.
inline void fill_levels(double* levels, int n, Range range) {
  levels[0] = range.min;
  for (int k = 1; k < n - 1; ++k) {
    levels[k] =
        static_cast<double>(k * (range.max - range.min)) / static_cast<double>(n - 1) + range.min;
  }
  levels[n - 1] = range.max;
}

// Position of a full-resolution sample on the reduced grid, and its bilinear
// weights.
struct GridPoint {
  int y0, y1, x0, x1;
  double dy, dx;
};

inline GridPoint grid_point(const ConstantTimeBilateralFilter& state, int y, int x) {
  const double q = 1.0 / static_cast<double>(1 << state.scale_shift);
  const double top = static_cast<double>(state.small_rows - 1);
  const double left = static_cast<double>(state.small_cols - 1);
  const double yc = std::fmin(y * q, top);
  const double xc = std::fmin(x * q, left);
  GridPoint p;
  p.y0 = static_cast<int>(yc);
  p.x0 = static_cast<int>(xc);
  p.y1 = p.y0 + 1 < state.small_rows ? p.y0 + 1 : state.small_rows - 1;
  p.x1 = p.x0 + 1 < state.small_cols ? p.x0 + 1 : state.small_cols - 1;
  p.dy = yc - p.y0;
  p.dx = xc - p.x0;
  return p;
}

inline double bilinear(const RealPlane plane, const GridPoint& p) {
  const double w00 = (1 - p.dy) * (1 - p.dx);
  const double w01 = (1 - p.dy) * p.dx;
  const double w10 = p.dy * (1 - p.dx);
  const double w11 = p.dy * p.dx;
  return w00 * plane[p.y0][p.x0] + w01 * plane[p.y0][p.x1] + w10 * plane[p.y1][p.x0] +
         w11 * plane[p.y1][p.x1];
}

inline void copy_plane(BytePlane output, const BytePlane input, int rows, int cols) {
  for (int y = 0; y < rows; ++y) {
    if (cols > 0) std::memcpy(output[y], input[y], static_cast<std::size_t>(cols));
  }
}

// An override above 1e-6 replaces sigma_range and refills the range table.
inline void apply_override(ConstantTimeBilateralFilter& state, double sigma_range_override) {
  if (sigma_range_override > 1e-6) {
    state.sigma_range = sigma_range_override;
    fill_range_table(state.range_table, sigma_range_override * 256);
  }
}

}  // namespace layered

}  // namespace dehaze::detail
