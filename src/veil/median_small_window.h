#pragma once

#include <cstddef>
#include <cstdint>

namespace dehaze::detail {

// Windows of radius up to kSmallWindowRadius go through selection networks
// instead of histograms: a histogram's median changes coarse bin every few
// samples at such radii, which the histogram path pays for, while a network
// takes the same few compare-exchanges per sample whatever the content.
inline constexpr int kSmallWindowRadius = 2;

// One orientation of an 8-bit plane pair, as the median filter sees it.
struct SmallWindowPlanes {
  const std::uint8_t* source;
  std::ptrdiff_t source_row;
  std::uint8_t* destination;
  std::ptrdiff_t destination_row;
  int width;
  int height;
  int window;  // nominal side, for the count rule; radius window / 2
};

// Writes the medians of columns r .. width - r - 1 of every row, r the
// radius, with the count rule of the histogram filter, and returns true; the
// caller filters the r columns at each side. Returns false, writing nothing,
// where the networks do not apply (a radius above kSmallWindowRadius or
// below 1, or fewer interior columns than one vector takes). `wide`: AVX2
// vectors of 32 samples, else SSE2 ones of 16; both give the same bytes.
bool median_small_window_interior(const SmallWindowPlanes& planes, bool wide);

}  // namespace dehaze::detail
