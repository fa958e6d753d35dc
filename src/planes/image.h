#pragma once

#include <cstddef>
#include <cstdint>

namespace dehaze::detail {

// An 8-bit image with interleaved channels and a row stride. Sample
// (y, x, c) is the byte at y * widthStep + x * nChannels + c from
// imageData. Bytes that pad a row beyond width * nChannels are never read
// or written. The record does not own imageData; images made by
// create_image are owned by whoever holds the pointer and freed with
// release_image.
struct Image {
  int width = 0;
  int height = 0;
  int nChannels = 0;
  std::ptrdiff_t widthStep = 0;
  std::uint8_t* imageData = nullptr;
};

inline std::uint8_t* image_row(const Image& image, int y) {
  return image.imageData + static_cast<std::ptrdiff_t>(y) * image.widthStep;
}

// Creates a width x height image of `channels` 8-bit channels, its rows
// padded to a multiple of 4 bytes. Samples are not initialised. Throws
// std::bad_alloc when the image cannot be made.
Image* create_image(int width, int height, int channels);

// Frees an image made by create_image and nulls the pointer; null is left
// alone.
void release_image(Image*& image);

// Owns an image made by create_image and releases it when the scope ends.
class ImageOwner {
 public:
  explicit ImageOwner(Image* image) : image_(image) {}
  ~ImageOwner() { release_image(image_); }
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
  Image* get() const { return image_; }

 private:
  Image* image_;
};

}  // namespace dehaze::detail
