#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "planes/image.h"
#include "planes/plane.h"

namespace dehaze::detail {

// A packed 8-bit image owned by the test: pixels row by row, no padding.
struct TestImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  std::uint8_t& at(int y, int x, int c = 0) {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
  std::uint8_t at(int y, int x, int c = 0) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
  // A non-owning Image over the pixels.
  Image view() {
    Image image;
    image.width = width;
    image.height = height;
    image.nChannels = channels;
    image.widthStep = static_cast<std::ptrdiff_t>(width) * channels;
    image.imageData = pixels.data();
    return image;
  }
};

// Reads a file with OpenCV, unchanged (flags = cv::IMREAD_UNCHANGED) or as
// colour; empty optional when it cannot be read.
std::optional<TestImage> read_test_image(const std::filesystem::path& path, bool colour);

// Writes a colour gradient with a hazy top band (shifted by `seed`) with
// OpenCV under `path`, the extension picking the format; false when it
// cannot.
bool write_hazy_picture(const std::filesystem::path& path, int width, int height, int seed = 0);

// Copies the first width * channels bytes of every row of `image`.
TestImage from_image(const Image& image);

// Copies a rows x cols plane.
TestImage from_plane(const BytePlane plane, int rows, int cols);

// Empty when equal; otherwise a description of the first difference:
// position and both values.
std::string first_difference(const TestImage& expected, const TestImage& actual);

// The shared data folder, when present beside the project.
std::optional<std::filesystem::path> shared_dir();

}  // namespace dehaze::detail
