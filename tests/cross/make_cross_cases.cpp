// make_cross_cases DIR: writes the cases a cross-built library is checked on,
// one folder each under DIR, holding input.ppm:
// - generated pictures of awkward sizes and the bundled sample, whose
//   expected output is this machine's;
// - every case of the shared golden folder, when present, with its
//   expected output (expected.ppm) and airlight (airlight.txt).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ppm.h"
#include "support/test_images.h"

namespace fs = std::filesystem;
using dehaze::cross::PpmImage;
using namespace dehaze::detail;

namespace {

// A hash of the position: the same bytes on every machine.
std::uint8_t hashed(int x, int y, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^
                    static_cast<std::uint32_t>(y) * 0x85EBCA77u ^
                    static_cast<std::uint32_t>(c) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<std::uint8_t>(h);
}

// A bright hazy top over darker ground, a sharp-edged block and noise.
PpmImage generated(int width, int height) {
  PpmImage image{width, height, std::vector<unsigned char>(std::size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool block = x > width / 3 && x < width / 2 && y > height / 2;
      for (int c = 0; c < 3; ++c) {
        const int haze = 200 - 120 * y / height + 10 * c;
        const int value = (block ? 40 + 20 * c : haze) + hashed(x, y, c) % 24 - 12;
        image.samples[(std::size_t(y) * width + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(value, 0, 255));
      }
    }
  }
  return image;
}

// OpenCV's BGR samples in the PPM's RGB order.
PpmImage to_ppm(const TestImage& image) {
  PpmImage ppm{image.width, image.height, image.pixels};
  for (std::size_t i = 0; i + 2 < ppm.samples.size(); i += 3) {
    std::swap(ppm.samples[i], ppm.samples[i + 2]);
  }
  return ppm;
}

bool write_case(const fs::path& dir, const PpmImage& input) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::string error;
  if (!dehaze::cross::write_ppm((dir / "input.ppm").string(), input, error)) {
    std::fprintf(stderr, "make_cross_cases: cannot write '%s': %s\n", (dir / "input.ppm").c_str(),
                 error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_cross_cases DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  const int sizes[][2] = {{1, 1}, {40, 1}, {1, 40}, {3, 50}, {13, 18}, {131, 97}, {320, 240}};
  for (const auto& [width, height] : sizes) {
    const std::string name = "generated_" + std::to_string(width) + "x" + std::to_string(height);
    if (!write_case(out / name, generated(width, height))) return 1;
  }
  const fs::path sample = fs::path(DEHAZE_SOURCE_DIR) / "data" / "sample.png";
  const auto sample_image = read_test_image(sample, /*colour=*/true);
  if (!sample_image) {
    std::fprintf(stderr, "make_cross_cases: cannot read '%s'\n", sample.c_str());
    return 1;
  }
  if (!write_case(out / "sample", to_ppm(*sample_image))) return 1;

  const auto shared = shared_dir();
  if (!shared || !fs::is_directory(*shared / "golden")) {
    std::printf("make_cross_cases: no shared golden folder, generated cases only\n");
    return 0;
  }
  int golden = 0;
  for (const auto& entry : fs::directory_iterator(*shared / "golden")) {
    if (!entry.is_directory()) continue;
    fs::path input;
    for (const auto& file : fs::directory_iterator(entry.path())) {
      if (file.path().stem() == "input") input = file.path();
    }
    const auto image = read_test_image(input, /*colour=*/true);
    const auto expected = read_test_image(entry.path() / "res.png", /*colour=*/true);
    if (!image || !expected) {
      std::fprintf(stderr, "make_cross_cases: cannot read the golden case '%s'\n",
                   entry.path().c_str());
      return 1;
    }
    const fs::path dir = out / ("golden_" + entry.path().filename().string());
    std::string error;
    if (!write_case(dir, to_ppm(*image)) ||
        !dehaze::cross::write_ppm((dir / "expected.ppm").string(), to_ppm(*expected), error)) {
      std::fprintf(stderr, "make_cross_cases: cannot write the case '%s'\n", dir.c_str());
      return 1;
    }
    fs::copy_file(entry.path() / "airlight.txt", dir / "airlight.txt",
                  fs::copy_options::overwrite_existing);
    ++golden;
  }
  std::printf("make_cross_cases: %zu generated cases, %d golden ones\n", std::size(sizes) + 1,
              golden);
  return 0;
}
