#include "planes/plane_ops.h"

#include <cstring>

#include "parallel/parallel_for.h"

namespace dehaze::detail {

BytePlane copy_to_plane(const Image& image) {
  BytePlane plane = jd_allocu(image.height, image.width);
  for (int y = 0; y < image.height; ++y) {
    if (image.width > 0) std::memcpy(plane[y], image_row(image, y), image.width);
  }
  return plane;
}

void decimate(int rows, int cols, int shift, BytePlane destination, const BytePlane source,
              int threads) {
  const int out_rows = rows >> shift;
  const int out_cols = cols >> shift;
  // Each output row reads a whole source row's cache lines for a quarter
  // (at shift 2) of its bytes: a 12 MP plane takes long enough to share.
  constexpr int kRowGrain = 32;
  parallel_for(0, out_rows, kRowGrain, threads, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const std::uint8_t* source_row = source[y << shift];
      std::uint8_t* destination_row = destination[y];
      for (int x = 0; x < out_cols; ++x) destination_row[x] = source_row[x << shift];
    }
  });
}

}  // namespace dehaze::detail
