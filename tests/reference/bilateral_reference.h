#pragma once

#include <vector>

#include "planes/plane.h"

namespace dehaze::detail {

// Every range level of a layered bilateral filter, kept side by side on the
// reduced grid (every 4th sample of every 4th row).
struct LayeredLevels {
  int small_rows = 0;
  int small_cols = 0;
  int min = 0;  // smallest reduced guide sample
  int max = 0;  // largest reduced guide sample
  std::vector<double> level_values;
  // planes[k][y * small_cols + x]: the reduced texture averaged for level k.
  std::vector<std::vector<double>> planes;

  // Bilinear value of level k at full-resolution sample (y, x), the corners
  // weighted by products of one-dimensional weights and added in row order.
  double bilinear(int k, int y, int x) const;
};

// Builds, weights, smooths and normalises all `levels` level planes of a
// rows x cols texture guided by `guide` (the texture itself for the
// self-guided form, `joint` false). The reduced grid must not be empty.
// sigma_range is a fraction of the 8-bit scale (width sigma_range * 256 grey
// levels), sigma_spatial a fraction of the smaller reduced side.
LayeredLevels build_layered_levels(const BytePlane texture, const BytePlane guide, int rows,
                                   int cols, int levels, bool joint, double sigma_spatial,
                                   double sigma_range);

// Writes every output sample of the layered filter directly from its own
// level position in the guide: a blend of the two bracketing levels, the
// top level rounded, positions beyond either end rounded from the end level,
// a flat reduced guide rounded from level 0, every value clamped to 0..255
// (NaN gives 0). Images under 4 samples high or wide copy the texture.
void layered_filter_direct(const BytePlane texture, const BytePlane guide, BytePlane output,
                           int rows, int cols, int levels, bool joint, double sigma_spatial,
                           double sigma_range);

}  // namespace dehaze::detail
