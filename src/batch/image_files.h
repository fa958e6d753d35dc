#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dehaze::batch {

// The image formats the tool tells apart; `other` is any further format the
// reader decodes but no writer produces.
enum class Format { bmp, png, jpeg, tiff, webp, other };

struct Metadata {
  std::vector<std::uint8_t> exif, xmp, icc;
};

// A decoded file: BGR samples in packed rows of 3 x width bytes, the format
// found from its content, and the metadata it carried.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  Format format = Format::other;
  Metadata metadata;
};

// The size and format of an image file, read without decoding its pixels.
struct ImageHeader {
  int width = 0;
  int height = 0;
  Format format = Format::other;
};

// Reading and writing image files: false and a short reason on failure.
bool read_image(const std::string& path, DecodedImage& image, std::string& error);
bool read_image_header(const std::string& path, ImageHeader& header, std::string& error);

// True when the reader recognises the file's content as an image it can
// decode (a damaged one counts: its failure is reported when it is read).
bool is_recognised_image(const std::string& path);

// Writes BGR rows `stride` bytes apart; the file appears whole or not at
// all. `quality` applies to JPEG and lossy WebP; `metadata` may be null.
bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, int quality,
                 const Metadata* metadata, std::string& error);

std::optional<Format> format_from_extension(const std::string& path);

}  // namespace dehaze::batch
