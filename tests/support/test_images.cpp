#include "support/test_images.h"

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

namespace dehaze::detail {

bool write_hazy_picture(const std::filesystem::path& path, int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int haze = y < height / 3 ? 140 : 0;
      for (int c = 0; c < 3; ++c) {
        image.ptr<std::uint8_t>(y)[x * 3 + c] =
            static_cast<std::uint8_t>((haze + x * 5 + y * 3 + c * 40 + seed * 17) % 256);
      }
    }
  }
  return cv::imwrite(path.string(), image);
}

std::optional<TestImage> read_test_image(const std::filesystem::path& path, bool colour) {
  const cv::Mat mat = cv::imread(path.string(), colour ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED);
  // OpenCV returns an empty matrix for a file it cannot read. An unchanged read keeps the file's
  // depth, so a 16-bit picture is turned away here.
  if (mat.empty() || mat.depth() != CV_8U) return std::nullopt;
  TestImage image;
  image.width = mat.cols;
  image.height = mat.rows;
  image.channels = mat.channels();
  image.pixels.resize(static_cast<std::size_t>(mat.cols) * mat.rows * mat.channels());
  const std::size_t row_bytes = static_cast<std::size_t>(mat.cols) * mat.channels();
  for (int y = 0; y < mat.rows; ++y) {
    std::memcpy(image.pixels.data() + y * row_bytes, mat.ptr(y), row_bytes);
  }
  return image;
}

TestImage from_image(const Image& image) {
  TestImage copy;
  copy.width = image.width;
  copy.height = image.height;
  copy.channels = image.nChannels;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.nChannels;
  copy.pixels.resize(row_bytes * image.height);
  for (int y = 0; y < image.height; ++y) {
    // Rows are copied one at a time because the source step may exceed row_bytes: 5 pixels of 3
    // channels copy 15 bytes, whatever follows them.
    std::memcpy(copy.pixels.data() + y * row_bytes, image_row(image, y), row_bytes);
  }
  return copy;
}

TestImage from_plane(const BytePlane plane, int rows, int cols) {
  TestImage copy;
  copy.width = cols;
  copy.height = rows;
  copy.channels = 1;
  copy.pixels.resize(static_cast<std::size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) copy.at(y, x) = plane[y][x];
  }
  return copy;
}

std::string first_difference(const TestImage& expected, const TestImage& actual) {
  std::ostringstream out;
  // Sizes are compared first because at() checks no bounds and the loops below use the expected
  // size for both images.
  if (expected.width != actual.width || expected.height != actual.height ||
      expected.channels != actual.channels) {
    out << "size " << actual.width << "x" << actual.height << "x" << actual.channels
        << ", expected " << expected.width << "x" << expected.height << "x" << expected.channels;
    return out.str();
  }
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      for (int c = 0; c < expected.channels; ++c) {
        if (expected.at(y, x, c) != actual.at(y, x, c)) {
          out << "first difference at (y=" << y << ", x=" << x << ", c=" << c << "): got "
              << int(actual.at(y, x, c)) << ", expected " << int(expected.at(y, x, c));
          return out.str();
        }
      }
    }
  }
  return "";
}

std::optional<std::filesystem::path> shared_dir() {
  const std::filesystem::path dir(DEHAZE_SHARED_DIR);
  std::error_code error;
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  if (std::filesystem::is_directory(dir, error)) return dir;
  return std::nullopt;
}

}  // namespace dehaze::detail
