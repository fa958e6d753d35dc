#pragma once

#include "planes/image.h"

namespace dehaze::detail {

// Writes into destination (y, x), for every sample of the 8-bit one-channel
// source, the median of the source samples in the square window of side
// `window` (radius window / 2) centred on it, clipped at the border. Every
// window is counted afresh into its own histogram: slow and plainly right,
// the yardstick for the sliding filters.
void median_direct(const Image& source, Image& destination, int window);

}  // namespace dehaze::detail
