#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dehaze::io::detail {

// The EXIF orientation (1..8; anything else leaves the picture as it is)
// that cv::imread applies for a TIFF-structured EXIF block, found the way
// OpenCV's own reader walks the first directory. Empty where a malformed
// block leaves that reader's outcome in doubt: the caller then hands the
// file to OpenCV.
std::optional<int> opencv_orientation(std::span<const std::uint8_t> tiff);

// Turns packed BGR pixels upright for `orientation`, as cv::imread does
// (flips and transposes); swaps width and height where it transposes.
void apply_orientation(int orientation, int& width, int& height, std::vector<std::uint8_t>& bgr);

// True when `orientation` exchanges the two axes (5..8).
inline bool orientation_transposes(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

// Sets every orientation entry of the first directory to 1 (top-left), in
// place; blocks it cannot walk are left as they are.
void set_orientation_top_left(std::vector<std::uint8_t>& tiff);

}  // namespace dehaze::io::detail
