#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/image_io.h"

namespace dehaze::batch {

using io::DecodedImage;
using io::Format;
using io::format_from_extension;
using io::Metadata;
using io::read_image;

// The size and format of an image file, read without decoding its pixels.
struct ImageHeader {
  int width = 0;
  int height = 0;
  Format format = Format::other;
};

bool read_image_header(const std::string& path, ImageHeader& header, std::string& error);

// True when the reader recognises the file's content as an image (a damaged
// one counts: its failure is reported when it is read).
bool is_recognised_image(const std::string& path);

// Writes BGR rows `stride` bytes apart, whole or not at all, with the
// metadata (may be null) where the format carries it. `quality` applies to
// JPEG and lossy WebP.
bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, int quality,
                 const Metadata* metadata, std::string& error);

}  // namespace dehaze::batch
