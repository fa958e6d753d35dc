#include "batch/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/image_file.h"

namespace dehaze::batch {

namespace {

std::string lower_extension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

std::optional<Format> format_from_extension(const std::string& path) {
  const std::string extension = lower_extension(path);
  if (extension == ".bmp") return Format::bmp;
  if (extension == ".png") return Format::png;
  if (extension == ".jpg" || extension == ".jpeg") return Format::jpeg;
  if (extension == ".tif" || extension == ".tiff") return Format::tiff;
  if (extension == ".webp") return Format::webp;
  return std::nullopt;
}

bool read_image(const std::string& path, DecodedImage& image, std::string& error) {
  dehaze::Image decoded;
  if (!dehaze::app::load_colour_image(path, decoded, error)) return false;
  image.width = decoded.width();
  image.height = decoded.height();
  image.pixels.assign(decoded.data(), decoded.data() + decoded.stride() * decoded.height());
  image.format = format_from_extension(path).value_or(Format::other);
  image.metadata = {};
  return true;
}

bool read_image_header(const std::string& path, ImageHeader& header, std::string& error) {
  DecodedImage image;
  if (!read_image(path, image, error)) return false;
  header = {image.width, image.height, image.format};
  return true;
}

bool is_recognised_image(const std::string& path) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  try {
    return cv::haveImageReader(path);
  } catch (const cv::Exception&) {
    return false;
  }
}

bool write_image(const std::string& path, Format format, const std::uint8_t* bgr,
                 std::ptrdiff_t stride, int width, int height, int quality, const Metadata*,
                 std::string& error) {
  (void)quality;
  if (format != Format::bmp) {
    error = "only BMP can be written in this build";
    return false;
  }
  return dehaze::app::save_bmp(path, dehaze::ImageView{bgr, width, height, stride, 3}, error);
}

}  // namespace dehaze::batch
