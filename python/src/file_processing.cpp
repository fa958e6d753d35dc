#include "file_processing.h"

#include "dehaze/dehaze.hpp"
#include "image_files.h"

namespace dehaze::python {
namespace {

std::string failure(const char* action, const std::string& path, const std::string& reason) {
  return std::string("cannot ") + action + " '" + path + "': " + reason;
}

}  // namespace

std::optional<int> process_file(const std::string& source, const std::string& destination,
                                int quality, std::string& error) {
  // An output name the writer cannot serve fails before any work is done.
  std::string reason = unsupported_output_reason(destination);
  if (!reason.empty()) {
    error = failure("write", destination, reason);
    return std::nullopt;
  }
  FileImage image;
  if (!read_file_image(source, image, reason)) {
    error = failure("read", source, reason);
    return std::nullopt;
  }
  // In place: the decoded pixels are not needed afterwards.
  const int airlight = remove_haze(image.pixels.view(), image.pixels.view());
  if (!write_file_image(destination, image.pixels.view(), image, quality, reason)) {
    error = failure("write", destination, reason);
    return std::nullopt;
  }
  return airlight;
}

}  // namespace dehaze::python
