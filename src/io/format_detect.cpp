#include "io/format_detect.h"

#include <webp/decode.h>

#include <algorithm>
#include <cstring>

namespace dehaze::io::detail {

namespace {

bool starts_with(FileData file, const char* magic, std::size_t size) {
  return file.size() >= size && std::memcmp(file.data(), magic, size) == 0;
}

}  // namespace

Format detect_format(FileData file) {
  if (starts_with(file, "BM", 2)) return Format::bmp;
  if (starts_with(file, "\xff\xd8\xff", 3)) return Format::jpeg;
  if (starts_with(file, "\x89PNG\r\n\x1a\n", 8)) return Format::png;
  // Classic TIFF only; BigTIFF goes to OpenCV.
  if (starts_with(file, "II*\0", 4) || starts_with(file, "MM\0*", 4)) return Format::tiff;
  // OpenCV takes a file as WebP when the features of its first 32 bytes
  // can be read.
  constexpr std::size_t kWebpHeader = 32;
  WebPBitstreamFeatures features;
  if (file.size() >= kWebpHeader && starts_with(file, "RIFF", 4) &&
      std::memcmp(file.data() + 8, "WEBP", 4) == 0 &&
      WebPGetFeatures(file.data(), kWebpHeader, &features) == VP8_STATUS_OK) {
    return Format::webp;
  }
  return Format::other;
}

}  // namespace dehaze::io::detail
