#include "io/image_io.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <new>

#include "io/codecs.h"
#include "io/exif_orientation.h"
#include "io/file_bytes.h"
#include "io/format_detect.h"
#include "io/opencv_plugin.h"

namespace dehaze::io {

namespace {

using detail::Outcome;

Outcome decode(Format format, detail::FileData file, bool header_only, DecodedImage& image,
               std::string& error) {
  switch (format) {
    case Format::bmp:
      return detail::decode_bmp(file, header_only, image, error);
    case Format::png:
      return detail::decode_png(file, header_only, image, error);
    case Format::jpeg:
      return detail::decode_jpeg(file, header_only, image, error);
    case Format::tiff:
      return detail::decode_tiff(file, header_only, image, error);
    case Format::webp:
      return detail::decode_webp(file, header_only, image, error);
    case Format::other:
      break;
  }
  return Outcome::delegate;
}

// Enough of a JPEG, BMP or WebP file for its header (JPEG metadata
// segments come first and hold at most 64 KiB each). PNG and TIFF are read
// whole: their headers may point anywhere.
constexpr std::size_t kHeaderBytes = 1 << 20;

bool read(const std::string& path, bool header_only, DecodedImage& image, std::string& error) {
  image = DecodedImage();
  std::vector<std::uint8_t> file;
  bool complete = false;
  if (!detail::read_file(path, header_only ? kHeaderBytes : SIZE_MAX, file, complete, error)) {
    return false;
  }
  Format format = detail::detect_format(file);
  if (!complete && (format == Format::png || format == Format::tiff)) {
    if (!detail::read_file(path, file, error)) return false;
    complete = true;
  }
  Outcome outcome = decode(format, file, header_only, image, error);
  if (!complete && outcome != Outcome::decoded) {
    // The header lies beyond the first bytes: read the whole file.
    image = DecodedImage();
    if (!detail::read_file(path, file, error)) return false;
    format = detail::detect_format(file);
    outcome = decode(format, file, header_only, image, error);
  }
  image.format = format;
  if (outcome == Outcome::failed) {
    image = DecodedImage();
    return false;
  }
  if (outcome == Outcome::decoded) return true;
  Metadata metadata = std::move(image.metadata);
  file = {};
  if (!detail::read_through_opencv(path, image, error)) {
    image = DecodedImage();
    return false;
  }
  image.format = format;
  image.metadata = std::move(metadata);
  return true;
}

}  // namespace

bool read_image(const std::string& path, DecodedImage& image, std::string& error) {
  try {
    return read(path, false, image, error);
  } catch (const std::bad_alloc&) {
    image = DecodedImage();
    error = "out of memory while decoding";
    return false;
  }
}

bool read_image_header(const std::string& path, int& width, int& height, Format& format,
                       std::string& error) {
  DecodedImage image;
  try {
    if (!read(path, true, image, error)) return false;
  } catch (const std::bad_alloc&) {
    error = "out of memory while decoding";
    return false;
  }
  width = image.width;
  height = image.height;
  format = image.format;
  return true;
}

bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, const WriteOptions& options,
                 std::string& error) {
  if (bgr == nullptr || width <= 0 || height <= 0 ||
      stride < static_cast<std::ptrdiff_t>(width) * 3) {
    error = "no image to write";
    return false;
  }
  const detail::PixelsIn in{bgr, stride, width, height};
  PixelBytes encoded;
  bool ok = false;
  switch (format) {
    case Format::bmp:
      // Straight to the file, a few rows at a time.
      return detail::write_file_atomically(
          path,
          [&](const detail::ByteSink& sink, std::string& reason) {
            return detail::write_bmp(in, sink, reason);
          },
          error);
    case Format::png:
      ok = detail::encode_png(in, options.metadata, encoded, error);
      break;
    case Format::jpeg:
      ok = detail::encode_jpeg(in, options.quality, options.metadata, encoded, error);
      break;
    case Format::tiff:
      ok = detail::encode_tiff(in, options.metadata, encoded, error);
      break;
    case Format::webp:
      ok = detail::encode_webp(in, options.quality, options.lossless_webp, options.metadata,
                               encoded, error);
      break;
    case Format::other:
      error = "no encoder for this format";
      return false;
  }
  return ok && detail::write_file_atomically(path, encoded, error);
}

std::optional<Format> format_from_extension(const std::string& path) {
  const std::size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return std::nullopt;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "png") return Format::png;
  if (extension == "jpg" || extension == "jpeg") return Format::jpeg;
  if (extension == "tif" || extension == "tiff") return Format::tiff;
  if (extension == "webp") return Format::webp;
  if (extension == "bmp") return Format::bmp;
  return std::nullopt;
}

namespace detail {

std::vector<std::uint8_t> upright_exif(const Metadata* metadata) {
  if (metadata == nullptr || metadata->exif.empty()) return {};
  std::vector<std::uint8_t> exif = metadata->exif;
  set_orientation_top_left(exif);
  return exif;
}

}  // namespace detail

}  // namespace dehaze::io
