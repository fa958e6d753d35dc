#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/file_bytes.h"
#include "io/image_io.h"

// The native codecs behind read_image and write_image.
namespace dehaze::io::detail {

using FileData = std::span<const std::uint8_t>;

enum class Outcome {
  decoded,   // `image` holds the picture (or only its size, for a header read)
  failed,    // `error` says why
  delegate,  // the exact treatment is uncertain: hand the file to OpenCV
};

// Each decoder fills width, height, pixels and metadata of `image`; with
// `header_only` it stops once the size (after any EXIF turn) is known.
Outcome decode_bmp(FileData file, bool header_only, DecodedImage& image, std::string& error);
Outcome decode_png(FileData file, bool header_only, DecodedImage& image, std::string& error);
Outcome decode_jpeg(FileData file, bool header_only, DecodedImage& image, std::string& error);
Outcome decode_tiff(FileData file, bool header_only, DecodedImage& image, std::string& error);
Outcome decode_webp(FileData file, bool header_only, DecodedImage& image, std::string& error);

// BGR pixels to encode, rows `stride` bytes apart.
struct PixelsIn {
  const std::uint8_t* bgr;
  std::ptrdiff_t stride;
  int width, height;
};

// Hands a whole BMP file to `sink`, a few rows at a time.
bool write_bmp(const PixelsIn& in, const ByteSink& sink, std::string& error);

// Each encoder appends a whole file to `out`; metadata may be null.
bool encode_png(const PixelsIn& in, const Metadata* metadata, PixelBytes& out, std::string& error);
bool encode_jpeg(const PixelsIn& in, int quality, const Metadata* metadata, PixelBytes& out,
                 std::string& error);
bool encode_tiff(const PixelsIn& in, const Metadata* metadata, PixelBytes& out, std::string& error);
bool encode_webp(const PixelsIn& in, int quality, bool lossless, const Metadata* metadata,
                 PixelBytes& out, std::string& error);

// The EXIF block to write: the input's, with its orientation set to 1
// because the pixels are already upright. Empty when there is none.
std::vector<std::uint8_t> upright_exif(const Metadata* metadata);

}  // namespace dehaze::io::detail
