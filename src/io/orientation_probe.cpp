#include "io/orientation_probe.h"

#include <zlib.h>

#include <new>
#include <vector>

#include "io/codecs.h"
#include "io/exif_orientation.h"
#include "io/opencv_plugin.h"

namespace dehaze::io::detail {

namespace {

constexpr int kWidth = 3, kHeight = 2;  // six distinct pixels: every turn differs

PixelBytes tiny_pixels() {
  PixelBytes bgr;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    bgr.insert(bgr.end(),
               {static_cast<std::uint8_t>(i * 50), static_cast<std::uint8_t>(250 - i * 40),
                static_cast<std::uint8_t>(40 + i * 37)});
  }
  return bgr;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The turn that makes `upright` (kWidth x kHeight) into OpenCV's picture.
std::optional<int> matching_turn(const PixelBytes& upright, const DecodedImage& opencv) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    int width = kWidth, height = kHeight;
    PixelBytes turned = upright;
    apply_orientation(orientation, width, height, turned);
    if (width == opencv.width && height == opencv.height && turned == opencv.pixels)
      return orientation;
  }
  return std::nullopt;
}

std::optional<int> ask_opencv(const std::vector<std::uint8_t>& file, const PixelBytes& upright) {
  DecodedImage decoded;
  std::string error;
  if (!decode_through_opencv(file, decoded, error)) return std::nullopt;
  return matching_turn(upright, decoded);
}

}  // namespace

std::optional<int> probe_jpeg_orientation(std::span<const std::uint8_t> app1) {
  try {
    constexpr std::size_t kMaxPayload = 65533;
    if (app1.size() > kMaxPayload) return std::nullopt;
    const PixelBytes pixels = tiny_pixels();
    PixelBytes jpeg;
    std::string error;
    if (!encode_jpeg({pixels.data(), kWidth * 3, kWidth, kHeight}, 100, nullptr, jpeg, error)) {
      return std::nullopt;
    }
    // The picture as this module decodes it, without the block.
    DecodedImage upright;
    if (decode_jpeg(jpeg, false, upright, error) != Outcome::decoded) return std::nullopt;
    // The block goes right after SOI, ahead of every other segment.
    std::vector<std::uint8_t> file(jpeg.begin(), jpeg.begin() + 2);
    const std::size_t length = app1.size() + 2;
    file.insert(file.end(), {0xff, 0xe1, static_cast<std::uint8_t>(length >> 8),
                             static_cast<std::uint8_t>(length)});
    file.insert(file.end(), app1.begin(), app1.end());
    file.insert(file.end(), jpeg.begin() + 2, jpeg.end());
    return ask_opencv(file, upright.pixels);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<int> probe_png_orientation(std::span<const std::uint8_t> exif) {
  try {
    const PixelBytes pixels = tiny_pixels();
    PixelBytes png;
    std::string error;
    if (!encode_png({pixels.data(), kWidth * 3, kWidth, kHeight}, nullptr, png, error))
      return std::nullopt;
    // The eXIf chunk goes right after the signature and IHDR.
    constexpr std::size_t kAfterHeader = 8 + 25;
    std::vector<std::uint8_t> chunk;
    put_u32(chunk, static_cast<std::uint32_t>(exif.size()));
    chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    put_u32(chunk, static_cast<std::uint32_t>(
                       crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
    std::vector<std::uint8_t> file(png.begin(), png.begin() + kAfterHeader);
    file.insert(file.end(), chunk.begin(), chunk.end());
    file.insert(file.end(), png.begin() + kAfterHeader, png.end());
    return ask_opencv(file, pixels);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace dehaze::io::detail
