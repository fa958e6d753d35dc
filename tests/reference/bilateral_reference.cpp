#include "reference/bilateral_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "smoothing/gaussian_recursive.h"

namespace dehaze::detail {

namespace {

constexpr int kShift = 2;
constexpr double kQuarter = 0.25;

// Row pointers into a packed vector, so the production passes can smooth it.
std::vector<double*> row_pointers(std::vector<double>& samples, int rows, int cols) {
  // The pointers stay valid only while samples is neither resized nor destroyed.
  std::vector<double*> pointers(std::max(rows, 1));
  for (int y = 0; y < rows; ++y) pointers[y] = samples.data() + static_cast<std::size_t>(y) * cols;
  return pointers;
}

// The straightforward row pass into scratch, then the column pass back.
void smooth(std::vector<double>& plane, int rows, int cols, double sigma) {
  std::vector<double> scratch(plane.size());
  std::vector<double*> plane_rows = row_pointers(plane, rows, cols);
  std::vector<double*> scratch_rows = row_pointers(scratch, rows, cols);
  const RecursiveGaussianCoefficients c = gaussian_coefficients(sigma);
  gaussian_recursive_rows(scratch_rows.data(), plane_rows.data(), cols, rows, c);
  gaussian_recursive_columns(plane_rows.data(), scratch_rows.data(), cols, rows, c);
}

// The 256-entry Gaussian range kernel for a width of x grey levels.
std::vector<double> range_kernel(double x) {
  const double d2 = (x + x) * x;
  std::vector<double> table(256);
  for (int i = 0; i < 256; ++i) table[i] = std::exp(-(static_cast<double>(i * i) / d2));
  return table;
}

// Truncates toward zero into 0..255; NaN gives 0.
std::uint8_t clamp_to_byte(double value) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, leaves
  // here too. Both range checks must precede the cast, since converting an out-of-range double to
  // int is undefined.
  if (!(value >= 0)) return 0;
  if (value >= 255) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(value));
}

}  // namespace

double LayeredLevels::bilinear(int k, int y, int x) const {
  // Clamping holds the far edge constant. With small_rows 3, y = 6 gives 1.5, an even mix of rows
  // 1 and 2, while y = 11 gives 2.75, which is cut to 2 and reads row 2 alone.
  const double yc = std::min(y * kQuarter, static_cast<double>(small_rows - 1));
  const double xc = std::min(x * kQuarter, static_cast<double>(small_cols - 1));
  const int y0 = static_cast<int>(yc);
  const int x0 = static_cast<int>(xc);
  const int y1 = std::min(y0 + 1, small_rows - 1);
  const int x1 = std::min(x0 + 1, small_cols - 1);
  const double dy = yc - y0;
  const double dx = xc - x0;
  const std::vector<double>& p = planes[k];
  const auto at = [&](int row, int col) {
    return p[static_cast<std::size_t>(row) * small_cols + col];
  };
  const double w00 = (1 - dy) * (1 - dx);
  const double w01 = (1 - dy) * dx;
  const double w10 = dy * (1 - dx);
  const double w11 = dy * dx;
  return w00 * at(y0, x0) + w01 * at(y0, x1) + w10 * at(y1, x0) + w11 * at(y1, x1);
}

LayeredLevels build_layered_levels(const BytePlane texture, const BytePlane guide, int rows,
                                   int cols, int levels, bool joint, double sigma_spatial,
                                   double sigma_range) {
  LayeredLevels out;
  const int sr = rows >> kShift;
  const int sc = cols >> kShift;
  out.small_rows = sr;
  out.small_cols = sc;
  const std::size_t count = static_cast<std::size_t>(sr) * sc;

  std::vector<int> t(count);
  std::vector<int> g(count);
  for (int y = 0; y < sr; ++y) {
    for (int x = 0; x < sc; ++x) {
      t[static_cast<std::size_t>(y) * sc + x] = texture[y << kShift][x << kShift];
      g[static_cast<std::size_t>(y) * sc + x] = guide[y << kShift][x << kShift];
    }
  }
  out.min = *std::min_element(g.begin(), g.end());
  out.max = *std::max_element(g.begin(), g.end());

  out.level_values.resize(levels);
  out.level_values[0] = out.min;
  for (int k = 1; k < levels - 1; ++k) {
    // Levels are evenly spaced: min 10, max 110 and 5 levels give 35 for k = 1. The ends are
    // assigned directly, so they equal min and max exactly.
    out.level_values[k] = static_cast<double>(k * (out.max - out.min)) / (levels - 1) + out.min;
  }
  out.level_values[levels - 1] = out.max;

  const std::vector<double> table = range_kernel(sigma_range * 256);
  const double sigma = static_cast<double>(std::min(sr, sc)) * sigma_spatial;
  out.planes.resize(levels);
  for (int k = 0; k < levels; ++k) {
    std::vector<double> j(count);
    std::vector<double> w(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Rounds the distance to the nearest table index. Levels and guide samples both lie in
      // min..max, so the index stays within 0..255.
      const int k2 = static_cast<int>(std::fabs(out.level_values[k] - g[i]) + 0.5);
      if (joint) {
        // The joint form also weights each texture sample by its closeness to the guide at the
        // same position.
        w[i] = table[std::abs(t[i] - g[i])] * table[k2];
        j[i] = t[i] * w[i];
      } else {
        w[i] = table[k2];
        j[i] = t[i] * table[k2];
      }
    }
    smooth(j, sr, sc, sigma);
    smooth(w, sr, sc, sigma);
    // Dividing the smoothed weighted samples by the smoothed weights makes a weighted average.
    // Both planes need the same sigma for this. If the weights underflow to zero the quotient is
    // NaN, which clamp_to_byte later turns into 0.
    for (std::size_t i = 0; i < count; ++i) j[i] = j[i] / w[i];
    out.planes[k] = std::move(j);
  }
  return out;
}

void layered_filter_direct(const BytePlane texture, const BytePlane guide, BytePlane output,
                           int rows, int cols, int levels, bool joint, double sigma_spatial,
                           double sigma_range) {
  // Also keeps build_layered_levels from taking the minimum of an empty grid.
  if ((rows >> kShift) == 0 || (cols >> kShift) == 0) {
    for (int y = 0; y < rows; ++y) std::copy(texture[y], texture[y] + cols, output[y]);
    return;
  }
  const LayeredLevels lv =
      build_layered_levels(texture, guide, rows, cols, levels, joint, sigma_spatial, sigma_range);
  const int top = levels - 1;
  // A flat guide makes this divisor zero, but the loop tests for that case before alpha is used.
  const double alpha = static_cast<double>(top) / (lv.max - lv.min);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const auto rounded = [&](int k) { return clamp_to_byte(lv.bilinear(k, y, x) + 0.5); };
      if (lv.max == lv.min) {
        output[y][x] = rounded(0);
        continue;
      }
      const double position = (guide[y][x] - lv.min) * alpha;
      if (position <= -1) {
        output[y][x] = rounded(0);
      } else if (position >= levels) {
        output[y][x] = rounded(top);
      } else {
        // The full-resolution guide can fall outside the sampled min..max. A position of -0.4
        // truncates to n = 0 with wp = 1.4, so the blend extrapolates with weights 1.4 and -0.4.
        const int n = static_cast<int>(position);
        // Positions from top up to levels stop here, because plane n + 1 does not exist.
        if (n == top) {
          output[y][x] = rounded(top);
        } else {
          const double wp = (n + 1) - position;
          // Unlike the end levels, the blend gets no 0.5 added, so its fraction is cut off.
          output[y][x] =
              clamp_to_byte(wp * lv.bilinear(n, y, x) + (1 - wp) * lv.bilinear(n + 1, y, x));
        }
      }
    }
  }
}

}  // namespace dehaze::detail
