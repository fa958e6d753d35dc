#include "image_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/image_file.h"

namespace dehaze::python {
namespace {

std::string lower_extension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

std::string unsupported_output_reason(const std::string& path) {
  if (lower_extension(path) == ".bmp") return "";
  return "unsupported output format (use .bmp)";
}

bool read_file_image(const std::string& path, FileImage& image, std::string& error) {
  return app::load_colour_image(path, image.pixels, error);
}

bool write_file_image(const std::string& path, ImageView pixels, const FileImage& /*source*/,
                      int /*quality*/, std::string& error) {
  error = unsupported_output_reason(path);
  if (!error.empty()) return false;
  return app::save_bmp(path, pixels, error);
}

}  // namespace dehaze::python
