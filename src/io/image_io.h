#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/pixel_bytes.h"

// Image files read and written through the format libraries themselves.
// Decoding gives exactly the 8-bit BGR samples cv::imread(path,
// cv::IMREAD_COLOR) gives; formats without a native decoder go through an
// OpenCV plug-in that is loaded only when such a file comes. Every call may
// run on many threads at once.
namespace dehaze::io {

enum class Format { bmp, png, jpeg, tiff, webp, other };  // `other`: through the OpenCV plug-in

// Metadata carried from one file to another. `exif` is the TIFF-structured
// payload ("II*\0" or "MM\0*" first), without the "Exif\0\0" prefix.
struct Metadata {
  std::vector<std::uint8_t> exif, xmp, icc;
};

struct DecodedImage {
  int width = 0, height = 0;
  PixelBytes pixels;              // BGR, packed rows of 3 * width bytes
  Format format = Format::other;  // detected from the content
  Metadata metadata;
};

// Decodes the file at `path`. Returns false and sets `error` to a short
// lower-case reason on failure.
bool read_image(const std::string& path, DecodedImage& image, std::string& error);

// The size `read_image` would give, and the format, without decoding the
// pixels where the format allows it.
bool read_image_header(const std::string& path, int& width, int& height, Format& format,
                       std::string& error);

struct WriteOptions {
  int quality = 95;  // JPEG and lossy WebP, 1..100
  bool lossless_webp = false;
  const Metadata* metadata = nullptr;  // written where the format can carry it
};

// Writes BGR pixels (rows `stride` bytes apart) as `format` (not `other`).
// The file appears whole or not at all; on failure nothing is left and
// `error` is set. BMP gives exactly the bytes cv::imwrite gives.
bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, const WriteOptions& options,
                 std::string& error);

// The format an output name asks for: .png .jpg/.jpeg .tif/.tiff .webp .bmp,
// in any case; empty for any other name.
std::optional<Format> format_from_extension(const std::string& path);

}  // namespace dehaze::io
