#include "app/image_file.h"

#include <cstring>
#include <new>

#include "io/image_io.h"

namespace dehaze::app {

bool load_colour_image(const std::string& path, dehaze::Image& image, std::string& error) {
  io::DecodedImage decoded;
  if (!io::read_image(path, decoded, error)) return false;
  try {
    image = dehaze::Image(decoded.width, decoded.height, 3);
  } catch (const std::bad_alloc&) {
    error = "out of memory while decoding";
    return false;
  }
  const std::size_t row = static_cast<std::size_t>(decoded.width) * 3;
  for (int y = 0; y < decoded.height; ++y) {
    std::memcpy(image.row(y), decoded.pixels.data() + row * y, row);
  }
  return true;
}

bool save_bmp(const std::string& path, dehaze::ImageView image, std::string& error) {
  if (image.channels != 3) {
    error = "the image cannot be encoded as BMP";
    return false;
  }
  return io::write_image(path, io::Format::bmp, image.data, image.stride, image.width, image.height,
                         {}, error);
}

}  // namespace dehaze::app
