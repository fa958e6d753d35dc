#include "file_processing.h"

#include "dehaze/dehaze.hpp"
#include "io/image_io.h"

namespace dehaze::python {
namespace {

std::string failure(const char* action, const std::string& path, const std::string& reason) {
  return std::string("cannot ") + action + " '" + path + "': " + reason;
}

}  // namespace

std::optional<int> process_file(const std::string& source, const std::string& destination,
                                int quality, std::string& error) {
  // An output name no writer serves fails before any work is done.
  const std::optional<io::Format> format = io::format_from_extension(destination);
  if (!format) {
    error = failure("write", destination,
                    "unknown output format (use .png, .jpg, .jpeg, .tif, .tiff, .webp or .bmp)");
    return std::nullopt;
  }
  io::DecodedImage image;
  std::string reason;
  if (!io::read_image(source, image, reason)) {
    error = failure("read", source, reason);
    return std::nullopt;
  }
  // In place: the decoded pixels are not needed afterwards.
  const MutableImageView pixels{image.pixels.data(), image.width, image.height,
                                static_cast<std::ptrdiff_t>(image.width) * 3, 3};
  const int airlight = remove_haze(pixels, pixels);

  io::WriteOptions options;
  options.quality = quality;
  options.metadata = &image.metadata;
  if (!io::write_image(destination, *format, pixels.data, pixels.stride, pixels.width,
                       pixels.height, options, reason)) {
    error = failure("write", destination, reason);
    return std::nullopt;
  }
  return airlight;
}

}  // namespace dehaze::python
