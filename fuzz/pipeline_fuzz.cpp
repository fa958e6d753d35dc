// libFuzzer harness: builds a small colour image straight from the input
// bytes and runs the whole haze removal on it, checked (checked_run.h).
//
// Input layout:
//   byte 0  width - 1 (mod 64)          byte 1  height - 1 (mod 64)
//   byte 2  bits 0-1: content kind; bit 2: free window; bits 3-5: bytes
//           of row padding
//   byte 3  the window when free: 1 + byte % 81, every window the driver
//           gives an image of up to 2000 pixels a side (a long thin image
//           gets a window far wider than its short side)
//   rest    the content; an input that runs short repeats its content
//           bytes, or gives zeroes when there are none.
// Content kinds: 0 raw B, G, R bytes; 1 grey bytes (B = G = R); 2 a flat
// colour (3 bytes) under rectangles of 7 bytes each (x0, y0, x1, y1, B, G,
// R), which makes flat regions and sharp edges; 3 a gradient (9 bytes of
// slopes and offsets) plus the remaining bytes as small noise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "checked_run.h"
#include "pipeline/median_window.h"
#include "planes/image.h"

using namespace dehaze::detail;

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next content byte, cycling; 0 when there is no content at all.
  std::uint8_t next() {
    if (size_ == 0) return 0;
    const std::uint8_t byte = data_[position_];
    position_ = (position_ + 1) % size_;
    return byte;
  }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

void paint(Image& image, Reader& content, int kind) {
  const int width = image.width, height = image.height;
  auto pixel = [&](int y, int x) {
    return image_row(image, y) + static_cast<std::ptrdiff_t>(x) * 3;
  };
  switch (kind) {
    case 0:
    case 1:
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = pixel(y, x);
          p[0] = content.next();
          p[1] = kind == 1 ? p[0] : content.next();
          p[2] = kind == 1 ? p[0] : content.next();
        }
      }
      break;
    case 2: {
      const std::uint8_t background[3] = {content.next(), content.next(), content.next()};
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) std::copy(background, background + 3, pixel(y, x));
      }
      const std::size_t rectangles = content.size() > 3 ? (content.size() - 3) / 7 : 0;
      for (std::size_t r = 0; r < std::min<std::size_t>(rectangles, 16); ++r) {
        const int x0 = content.next() % width, y0 = content.next() % height;
        const int x1 = content.next() % width, y1 = content.next() % height;
        const std::uint8_t colour[3] = {content.next(), content.next(), content.next()};
        for (int y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
          for (int x = std::min(x0, x1); x <= std::max(x0, x1); ++x) {
            std::copy(colour, colour + 3, pixel(y, x));
          }
        }
      }
      break;
    }
    default: {
      int slope_x[3], slope_y[3], offset[3];
      for (int c = 0; c < 3; ++c) {
        slope_x[c] = static_cast<std::int8_t>(content.next());
        slope_y[c] = static_cast<std::int8_t>(content.next());
        offset[c] = content.next();
      }
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          std::uint8_t* p = pixel(y, x);
          for (int c = 0; c < 3; ++c) {
            const int value =
                offset[c] + (slope_x[c] * x + slope_y[c] * y) / 8 + content.next() % 5;
            p[c] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
          }
        }
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_stdout();
  report_kernel_variants("pipeline_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int width = 1 + data[0] % 64;
  const int height = 1 + data[1] % 64;
  const int kind = data[2] & 3;
  const bool free_window = (data[2] & 4) != 0;
  const int padding = (data[2] >> 3) & 7;
  const int window = free_window ? 1 + data[3] % 81 : median_window(height, width);

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * 3 + padding) * height);
  Image input;
  input.width = width;
  input.height = height;
  input.nChannels = 3;
  input.widthStep = width * 3 + padding;
  input.imageData = pixels.data();
  Reader content(data + 4, size - 4);
  paint(input, content, kind);

  checked_haze_removal(input, window);
  return 0;
}
