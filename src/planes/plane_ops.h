#pragma once

#include "planes/image.h"
#include "planes/plane.h"

namespace dehaze::detail {

// A new packed BytePlane of image.height x image.width holding the first
// width bytes of every image row (one-channel images; row padding is not
// copied). The caller owns the plane.
BytePlane copy_to_plane(const Image& image);

// destination[y][x] = source[y << shift][x << shift] for y < rows >> shift,
// x < cols >> shift; rows and cols are the source's size. Nothing else of
// the source is read. The rows are shared among up to `threads` threads
// (as the public argument counts them).
void decimate(int rows, int cols, int shift, BytePlane destination, const BytePlane source,
              int threads);

}  // namespace dehaze::detail
