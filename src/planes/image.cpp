#include "planes/image.h"

#include <cstdint>
#include <limits>
#include <new>

#include "planes/sample_block.h"

namespace dehaze::detail {

Image* create_image(int width, int height, int channels) {
  if (width < 0 || height < 0 || channels < 1) throw std::bad_alloc();
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * channels;
  const std::uint64_t step = (row_bytes + 3) / 4 * 4;
  if (step != 0 &&
      static_cast<std::uint64_t>(height) > std::numeric_limits<std::ptrdiff_t>::max() / step) {
    throw std::bad_alloc();
  }
  const std::uint64_t bytes = step * static_cast<std::uint64_t>(height);

  Image* image = new (std::nothrow) Image;
  if (image == nullptr) throw std::bad_alloc();
  // One byte at least, so that an empty image still has a block to free.
  image->imageData = static_cast<std::uint8_t*>(allocate_sample_block(bytes > 0 ? bytes : 1));
  if (image->imageData == nullptr) {
    delete image;
    throw std::bad_alloc();
  }
  image->width = width;
  image->height = height;
  image->nChannels = channels;
  image->widthStep = static_cast<std::ptrdiff_t>(step);
  return image;
}

void release_image(Image*& image) {
  if (image == nullptr) return;
  // The block goes first, because its address is read from the record.
  release_sample_block(image->imageData);
  delete image;
  image = nullptr;
}

}  // namespace dehaze::detail
