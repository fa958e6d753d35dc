#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "planes/image.h"

namespace dehaze::detail {

// An image inside a larger buffer: every row padded by `pad` bytes and
// `spare_rows` rows below, every byte preset to `fill`, so that reads of
// the padding and writes outside the samples show.
struct BufferedImage {
  int width;
  int height;
  int channels;
  std::ptrdiff_t step;
  std::vector<std::uint8_t> bytes;
  std::uint8_t fill;

  BufferedImage(int width, int height, int channels, int pad, int spare_rows, std::uint8_t fill)
      : width(width),
        height(height),
        channels(channels),
        step(static_cast<std::ptrdiff_t>(width) * channels + pad),
        bytes(static_cast<std::size_t>(step) * (height + spare_rows), fill),
        fill(fill) {}

  // One channel.
  BufferedImage(int width, int height, int pad, int spare_rows, std::uint8_t fill)
      : BufferedImage(width, height, 1, pad, spare_rows, fill) {}

  std::uint8_t& at(int y, int x, int c = 0) { return bytes[y * step + x * channels + c]; }

  Image view() {
    Image image;
    image.width = width;
    image.height = height;
    image.nChannels = channels;
    image.widthStep = step;
    image.imageData = bytes.data();
    return image;
  }

  // The first byte outside the samples that no longer holds `fill`; empty
  // when there is none.
  std::string outside_change() const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(i) / step;
      const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(i) % step;
      if ((row < height && offset < width * channels) || bytes[i] == fill) continue;
      std::ostringstream out;
      out << "byte at row " << row << ", offset " << offset << " changed to " << int{bytes[i]};
      return out.str();
    }
    return {};
  }
};

}  // namespace dehaze::detail
