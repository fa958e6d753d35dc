// BMP, read as OpenCV's own reader reads the common layouts (8-bit
// palette, 24-bit and 32-bit, uncompressed) and written byte for byte as
// cv::imwrite writes a 3-channel picture. Other layouts go to OpenCV.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "io/codecs.h"
#include "io/limits.h"

namespace dehaze::io::detail {

namespace {

std::uint32_t u32_at(FileData file, std::size_t offset) {
  return static_cast<std::uint32_t>(file[offset]) |
         (static_cast<std::uint32_t>(file[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(file[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(file[offset + 3]) << 24);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put_u16(out, value & 0xffff);
  put_u16(out, value >> 16);
}

constexpr std::uint32_t kUncompressed = 0;

}  // namespace

Outcome decode_bmp(FileData file, bool header_only, DecodedImage& image, std::string& error) {
  constexpr std::size_t kFileHeader = 14;
  if (file.size() < kFileHeader + 40) {
    error = kCorrupt;
    return Outcome::failed;
  }
  const std::uint64_t data_offset = u32_at(file, 10);
  const std::uint32_t info_size = u32_at(file, 14);
  if (info_size != 40 && info_size != 108 && info_size != 124) return Outcome::delegate;
  const std::int32_t width = static_cast<std::int32_t>(u32_at(file, 18));
  const std::int32_t signed_height = static_cast<std::int32_t>(u32_at(file, 22));
  const int bits = static_cast<int>(u32_at(file, 26) >> 16);
  const std::uint32_t compression = u32_at(file, 30);
  const std::uint32_t colours_used = u32_at(file, 46);
  if (compression != kUncompressed || (bits != 8 && bits != 24 && bits != 32)) {
    return Outcome::delegate;
  }
  if (width <= 0 || signed_height == 0 || signed_height == INT32_MIN) return Outcome::delegate;
  const bool bottom_up = signed_height > 0;
  const int height = bottom_up ? signed_height : -signed_height;
  if (!size_is_acceptable(width, height, error)) return Outcome::failed;

  // OpenCV reads the palette right after the info header, into 256 entries
  // that start black.
  std::uint8_t palette[256][4] = {};
  const std::uint64_t palette_offset = kFileHeader + info_size;
  if (bits == 8) {
    if (colours_used > 256) return Outcome::delegate;
    const std::uint64_t entries = colours_used == 0 ? 256 : colours_used;
    if (palette_offset + entries * 4 > file.size()) {
      error = kCorrupt;
      return Outcome::failed;
    }
    std::memcpy(palette, file.data() + palette_offset, entries * 4);
  }
  const std::uint64_t pitch = ((static_cast<std::uint64_t>(width) * bits + 7) / 8 + 3) & ~3ULL;
  if (data_offset + pitch * static_cast<std::uint64_t>(height) > file.size()) {
    error = "truncated BMP data";
    return Outcome::failed;
  }
  image.width = width;
  image.height = height;
  if (header_only) return Outcome::decoded;

  try {
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return Outcome::failed;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = file.data() + data_offset + pitch * static_cast<std::uint64_t>(y);
    std::uint8_t* dst =
        image.pixels.data() + static_cast<std::size_t>(bottom_up ? height - 1 - y : y) * width * 3;
    if (bits == 24) {
      std::memcpy(dst, src, static_cast<std::size_t>(width) * 3);
      continue;
    }
    for (int x = 0; x < width; ++x, dst += 3) {
      const std::uint8_t* from =
          bits == 8 ? palette[src[x]] : src + 4 * static_cast<std::size_t>(x);
      dst[0] = from[0];
      dst[1] = from[1];
      dst[2] = from[2];
    }
  }
  return Outcome::decoded;
}

bool write_bmp(const PixelsIn& in, const ByteSink& sink, std::string& error) {
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(in.width) * 3;
  const std::uint64_t pitch = (row_bytes + 3) & ~3ULL;
  constexpr std::uint32_t kHeaders = 14 + 40;
  const std::uint64_t file_size = pitch * static_cast<std::uint64_t>(in.height) + kHeaders;
  if (file_size > 0x7fffffffULL) {
    error = "the image is too large for BMP";
    return false;
  }
  // Rows go out bottom up through a buffer that stays in the cache, rather
  // than through a copy of the whole file in fresh memory.
  constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.reserve(std::max<std::size_t>(kBufferBytes, pitch));
  } catch (const std::bad_alloc&) {
    error = "out of memory while encoding";
    return false;
  }
  buffer.push_back('B');
  buffer.push_back('M');
  put_u32(buffer, static_cast<std::uint32_t>(file_size));
  put_u32(buffer, 0);
  put_u32(buffer, kHeaders);
  put_u32(buffer, 40);
  put_u32(buffer, static_cast<std::uint32_t>(in.width));
  put_u32(buffer, static_cast<std::uint32_t>(in.height));
  put_u16(buffer, 1);
  put_u16(buffer, 24);
  for (int field = 0; field < 6; ++field) put_u32(buffer, 0);
  for (int y = in.height - 1; y >= 0; --y) {
    if (buffer.size() + pitch > buffer.capacity()) {
      if (!sink(buffer)) return false;
      buffer.clear();
    }
    const std::uint8_t* row = in.bgr + in.stride * y;
    buffer.insert(buffer.end(), row, row + row_bytes);
    buffer.insert(buffer.end(), pitch - row_bytes, 0);
  }
  return sink(buffer);
}

}  // namespace dehaze::io::detail
