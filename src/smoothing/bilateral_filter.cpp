#include "smoothing/bilateral_filter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"
#include "planes/plane_ops.h"
#include "smoothing/gaussian_recursive.h"
#include "smoothing/layered_common.h"

namespace dehaze::detail {

namespace {

// Rows a piece of a per-sample pass takes at least.
constexpr int kRowGrain = 16;

using layered::apply_override;
using layered::bilinear;
using layered::copy_plane;
using layered::fill_levels;
using layered::grid_point;
using layered::GridPoint;
using layered::plane_range;
using layered::Range;
using layered::store_rounded;
using layered::store_truncated;

// Smooths the level's weighted values J and weights W and leaves J / W in J.
void smooth_and_normalise(ConstantTimeBilateralFilter& state, RealPlane j) {
  const int rows = state.small_rows;
  const int cols = state.small_cols;
  const double sigma = static_cast<double>(rows < cols ? rows : cols) * state.sigma_spatial;
  gaussian_recursive(state.scratch_plane, cols, rows, j, sigma, state.kernels, state.threads);
  gaussian_recursive(state.scratch_plane, cols, rows, state.weight_plane, sigma, state.kernels,
                     state.threads);
  parallel_for(0, rows, kRowGrain, state.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      double* j_row = j[y];
      const double* w_row = state.weight_plane[y];
      for (int x = 0; x < cols; ++x) j_row[x] = j_row[x] / w_row[x];
    }
  });
}

// Writes the samples that level i (1 <= i <= n - 1) is responsible for. The
// level position L of a sample comes from `guide` (read as one packed run).
// A sample between levels i - 1 and i is blended from both, truncated; one
// at or just above the top level is rounded from it. Samples outside every
// level's reach take the rounded value of the nearest end level: those
// below at level 1, those above at level n - 1.
void write_level(const ConstantTimeBilateralFilter& state, BytePlane output, const BytePlane guide,
                 Range range, double alpha, int i, int n) {
  const RealPlane below = state.level_planes[(i - 1) % 2];
  const RealPlane above = state.level_planes[i % 2];
  const std::uint8_t* run = guide[0];
  // Each sample reads its own guide byte before it is written, so rows
  // are independent even when the output is the guide.
  parallel_for(0, state.rows, kRowGrain, state.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      std::uint8_t* out = output[y];
      const std::uint8_t* guide_row = run + static_cast<std::ptrdiff_t>(y) * state.cols;
      for (int x = 0; x < state.cols; ++x) {
        const double l = static_cast<double>(guide_row[x] - range.min) * alpha;
        const int level = static_cast<int>(l);
        if (level == i - 1) {
          const GridPoint p = grid_point(state, y, x);
          const double wp = static_cast<double>(level + 1) - l;
          out[x] = store_truncated(wp * bilinear(below, p) + (1 - wp) * bilinear(above, p));
        } else if (level == i && i == n - 1) {
          out[x] = store_rounded(bilinear(above, grid_point(state, y, x)));
        } else if (i == 1 && l <= -1.0) {
          out[x] = store_rounded(bilinear(below, grid_point(state, y, x)));
        } else if (i == n - 1 && l >= n) {
          out[x] = store_rounded(bilinear(above, grid_point(state, y, x)));
        }
      }
    }
  });
}

// A flat reduced guide has no level axis: every sample takes the rounded
// value of level 0.
void write_flat(const ConstantTimeBilateralFilter& state, BytePlane output) {
  const RealPlane level0 = state.level_planes[0];
  parallel_for(0, state.rows, kRowGrain, state.threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < state.cols; ++x) {
        output[y][x] = store_rounded(bilinear(level0, grid_point(state, y, x)));
      }
    }
  });
}

// The level loop shared by both filters. `texture` is null for the
// self-guided filter, whose reduced guide is small_plane itself.
void layered_filter(ConstantTimeBilateralFilter& state, BytePlane output, const BytePlane guide,
                    const BytePlane small_guide, int n) {
  const Range range = plane_range(small_guide, state.small_rows, state.small_cols);
  state.level_count = n;
  fill_levels(state.level_values, n, range);
  const double alpha = static_cast<double>(n - 1) / static_cast<double>(range.max - range.min);
  const bool joint = small_guide != state.small_plane;
  const double* table = state.range_table;

  for (int i = 0; i < n; ++i) {
    const RealPlane j = state.level_planes[i % 2];
    const double level = state.level_values[i];
    for (int y = 0; y < state.small_rows; ++y) {
      const std::uint8_t* t_row = state.small_plane[y];
      const std::uint8_t* g_row = small_guide[y];
      double* j_row = j[y];
      double* w_row = state.weight_plane[y];
      for (int x = 0; x < state.small_cols; ++x) {
        const int t = t_row[x];
        const int g = g_row[x];
        const int k = static_cast<int>(std::fabs(level - g) + 0.5);
        if (joint) {
          const int k1 = t > g ? t - g : g - t;
          w_row[x] = table[k1] * table[k];
          j_row[x] = t * w_row[x];
        } else {
          w_row[x] = table[k];
          j_row[x] = t * table[k];
        }
      }
    }
    smooth_and_normalise(state, j);
    if (range.max == range.min) {
      write_flat(state, output);
      return;
    }
    if (i >= 1) write_level(state, output, guide, range, alpha, i, n);
  }
}

}  // namespace

void filter_reference(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
                      double sigma_range_override) {
  apply_override(state, sigma_range_override);
  constexpr int kLevels = 8;
  if (state.small_rows <= 0 || state.small_cols <= 0) {
    // No reduced grid to filter on: the input passes through.
    state.level_count = kLevels;
    copy_plane(output, input, state.rows, state.cols);
    return;
  }
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, input, state.threads);
  layered_filter(state, output, input, state.small_plane, kLevels);
}

void joint_filter_reference(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                            BytePlane guide, double sigma_range_override) {
  apply_override(state, sigma_range_override);
  constexpr int kLevels = 16;
  if (state.small_rows <= 0 || state.small_cols <= 0) {
    state.level_count = kLevels;
    copy_plane(output, texture, state.rows, state.cols);
    return;
  }
  const PlaneOwner<BytePlane> small_guide_owner(jd_allocu(state.small_rows, state.small_cols));
  BytePlane small_guide = small_guide_owner.get();
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, texture, state.threads);
  decimate(state.rows, state.cols, state.scale_shift, small_guide, guide, state.threads);
  layered_filter(state, output, guide, small_guide, kLevels);
}

void filter(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
            double sigma_range_override) {
  if (!DEHAZE_FAST_KERNELS || state.kernels.reference) {
    filter_reference(state, output, input, sigma_range_override);
  } else {
    filter_fast(state, output, input, sigma_range_override);
  }
}

void joint_filter(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                  BytePlane guide, double sigma_range_override) {
  if (!DEHAZE_FAST_KERNELS || state.kernels.reference) {
    joint_filter_reference(state, output, texture, guide, sigma_range_override);
  } else {
    joint_filter_fast(state, output, texture, guide, sigma_range_override);
  }
}

}  // namespace dehaze::detail
