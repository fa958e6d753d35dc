#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "io/pixel_bytes.h"

namespace dehaze::io::detail {

// The EXIF orientation (1..8; anything else leaves the picture as it is)
// that cv::imread applies for a TIFF-structured EXIF block, found the way
// OpenCV's own reader walks the first directory. Empty where a malformed
// block leaves that reader's outcome in doubt: the caller then hands the
// file to OpenCV.
std::optional<int> opencv_orientation(std::span<const std::uint8_t> tiff);

// Turns packed BGR pixels upright for `orientation`, as cv::imread does
// (flips and transposes); swaps width and height where it transposes. Tile
// by tile, so that a transpose reads and writes lines that stay in the
// cache: a 12 MP turn takes a small share of its decode instead of the
// better part of it.
void apply_orientation(int orientation, int& width, int& height, PixelBytes& bgr);

// The same, pixel by pixel in output order: the straightforward twin.
void apply_orientation_reference(int orientation, int& width, int& height, PixelBytes& bgr);

// True when `orientation` exchanges the two axes (5..8).
inline bool orientation_transposes(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

// Sets every orientation entry of the first directory to 1 (top-left), in
// place; blocks it cannot walk are left as they are.
void set_orientation_top_left(std::vector<std::uint8_t>& tiff);

}  // namespace dehaze::io::detail
