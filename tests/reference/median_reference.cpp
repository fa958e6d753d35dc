#include "reference/median_reference.h"

#include <algorithm>
#include <cstdint>

namespace dehaze::detail {

namespace {

// Window samples counted along one axis at coordinate c (extent n, radius r,
// nominal side w). An overhang at the start counts the in-image samples;
// inside the image the count is w itself, one less than the 2r + 1 samples
// spanned when w is even; an overhang at the end counts from c - r to n - 1.
int axis_count(int c, int r, int w, int n) {
  if (c - r < 0) return std::min(c + r, n - 1) + 1;
  if (c + r < n) return w;
  return n - c + r;
}

}  // namespace

void median_direct(const Image& source, Image& destination, int window) {
  const int r = window / 2;
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      int histogram[256] = {};
      for (int j = std::max(y - r, 0); j <= std::min(y + r, source.height - 1); ++j) {
        const std::uint8_t* row = image_row(source, j);
        for (int i = std::max(x - r, 0); i <= std::min(x + r, source.width - 1); ++i) {
          ++histogram[row[i]];
        }
      }
      const int count =
          axis_count(x, r, window, source.width) * axis_count(y, r, window, source.height);
      const int half = count / 2;
      // The count never exceeds the samples counted, so the sum passes half
      // by level 255 at the latest; the bound only guards the array.
      int level = 0;
      int sum = histogram[0];
      while (sum <= half && level < 255) {
        ++level;
        sum += histogram[level];
      }
      image_row(destination, y)[x] = static_cast<std::uint8_t>(level);
    }
  }
}

}  // namespace dehaze::detail
