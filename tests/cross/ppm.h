#pragma once

#include <string>
#include <vector>

namespace dehaze::cross {

// A packed 8-bit colour image: width x height pixels of 3 samples each.
struct PpmImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> samples;
};

// Reads a binary PPM (P6, maximum value 255). Returns false and sets `error`
// to a short reason when the file cannot be read or is not such a PPM.
bool read_ppm(const std::string& path, PpmImage& image, std::string& error);

// Writes `image` as a binary PPM. The file appears whole or not at all: the
// data goes to a temporary file beside it, renamed over `path` once
// complete. Returns false and sets `error` on failure.
bool write_ppm(const std::string& path, const PpmImage& image, std::string& error);

}  // namespace dehaze::cross
