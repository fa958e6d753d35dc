#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace dehaze::io::detail {

// The orientation cv::imread applies for an EXIF block whose reading by
// OpenCV is uncertain, asked of OpenCV itself: it decodes a tiny picture
// carrying the same block (the first APP1 segment's payload of a JPEG, the
// eXIf chunk of a PNG), and the turn that leads from the picture to
// OpenCV's result is the answer. Cheap next to handing OpenCV the whole
// file, and silent: the tiny picture is sound. Empty when the plug-in is
// missing or no turn fits.
std::optional<int> probe_jpeg_orientation(std::span<const std::uint8_t> app1);
std::optional<int> probe_png_orientation(std::span<const std::uint8_t> exif);

}  // namespace dehaze::io::detail
