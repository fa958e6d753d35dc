#pragma once

namespace dehaze::detail {

// Median window side for an image: (2 * longer side) / 50 + 1, about a
// twenty-fifth of the longer side. It can be even (26 for a side of 640).
inline int median_window(int height, int width) {
  const int m = height > width ? height : width;
  return (2 * m) / 50 + 1;
}

}  // namespace dehaze::detail
