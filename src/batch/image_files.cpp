#include "batch/image_files.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "io/format_detect.h"

namespace dehaze::batch {

namespace {

// Enough leading bytes for every signature the reader knows.
constexpr std::size_t kSignatureBytes = 64;

// An ICC profile describes the samples of the file it came with. The
// reader turns grey and CMYK files into RGB, so only a profile of RGB data
// still describes the pixels written (the PNG library refuses the others).
bool describes_rgb(const std::vector<std::uint8_t>& icc) {
  constexpr std::size_t kColourSpace = 16;
  return icc.size() >= kColourSpace + 4 && std::memcmp(&icc[kColourSpace], "RGB ", 4) == 0;
}

}  // namespace

bool read_image_header(const std::string& path, ImageHeader& header, std::string& error) {
  return io::read_image_header(path, header.width, header.height, header.format, error);
}

bool is_recognised_image(const std::string& path) {
  std::vector<std::uint8_t> start(kSignatureBytes);
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<std::size_t>(file.gcount()));
  if (start.empty()) return false;
  if (io::detail::detect_format(start) != Format::other) return true;
  // The formats without a native decoder: whatever the OpenCV reader takes.
  ImageHeader header;
  std::string error;
  return read_image_header(path, header, error);
}

bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, int quality,
                 const Metadata* metadata, std::string& error) {
  io::WriteOptions options;
  options.quality = quality;
  Metadata kept;
  if (metadata != nullptr) {
    kept.exif = metadata->exif;
    kept.xmp = metadata->xmp;
    if (describes_rgb(metadata->icc)) kept.icc = metadata->icc;
    options.metadata = &kept;
  }
  return io::write_image(path, format, bgr, stride, width, height, options, error);
}

}  // namespace dehaze::batch
