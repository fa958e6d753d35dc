#include "io/exif_orientation.h"

#include <algorithm>
#include <cstring>

namespace dehaze::io::detail {

namespace {

// First-directory tags OpenCV's reader decodes, and how much each reads.
enum class Reads { nothing, short_value, string, rationals };

struct TagRead {
  std::uint16_t tag;
  Reads reads;
  int rationals;  // for Reads::rationals
};

constexpr std::uint16_t kOrientation = 0x0112;

constexpr TagRead kTagReads[] = {
    {0x010e, Reads::string, 0},      {0x010f, Reads::string, 0},
    {0x0110, Reads::string, 0},      {kOrientation, Reads::short_value, 0},
    {0x011a, Reads::rationals, 1},   {0x011b, Reads::rationals, 1},
    {0x0128, Reads::short_value, 0}, {0x0131, Reads::string, 0},
    {0x0132, Reads::string, 0},      {0x013e, Reads::rationals, 2},
    {0x013f, Reads::rationals, 6},   {0x0211, Reads::rationals, 3},
    {0x0213, Reads::short_value, 0}, {0x0214, Reads::rationals, 6},
    {0x8298, Reads::string, 0},
};

Reads reads_of(std::uint16_t tag, int& rationals) {
  for (const TagRead& read : kTagReads) {
    if (read.tag == tag) {
      rationals = read.rationals;
      return read.reads;
    }
  }
  return Reads::nothing;
}

struct Block {
  std::span<const std::uint8_t> data;
  bool big_endian = false;

  bool has(std::uint64_t offset, std::uint64_t bytes) const {
    return offset + bytes <= data.size();
  }
  std::uint32_t u16(std::uint64_t offset) const {
    const std::uint32_t a = data[offset], b = data[offset + 1];
    return big_endian ? (a << 8) | b : (b << 8) | a;
  }
  std::uint32_t u32(std::uint64_t offset) const {
    const std::uint32_t high = u16(offset + (big_endian ? 0 : 2));
    const std::uint32_t low = u16(offset + (big_endian ? 2 : 0));
    return (high << 16) | low;
  }
};

// Whether reading [begin, end) stays inside the block: yes, no, or in a
// range where how the reader's bounds checks fall is not known.
enum class Fit { inside, outside, unsure };

Fit fit(const Block& block, std::uint64_t begin, std::uint64_t end) {
  // Offsets that overflow 32 bits may wrap inside the reader.
  if (end > 0xffffffffULL) return Fit::unsure;
  return begin <= end && end <= block.data.size() ? Fit::inside : Fit::outside;
}

// Offset of the first directory, or empty when the header is not a TIFF one.
std::optional<Block> open_block(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return std::nullopt;
  Block block{tiff, tiff[0] == 'M'};
  const bool marked = (tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M');
  if (!marked || block.u16(2) != 0x2a) return std::nullopt;
  return block;
}

}  // namespace

std::optional<int> opencv_orientation(std::span<const std::uint8_t> tiff) {
  if (tiff.empty()) return 1;
  if (tiff.size() < 8) {
    // Too short for a header: the reader finds no tag mark or stops at once.
    return tiff.size() < 4 ? std::optional<int>(1) : std::nullopt;
  }
  const bool mark_little = tiff[2] == 0x2a && tiff[3] == 0;
  const bool mark_big = tiff[2] == 0 && tiff[3] == 0x2a;
  if (!mark_little && !mark_big) return 1;  // no tag mark in either byte order
  const std::optional<Block> opened = open_block(tiff);
  if (!opened) return std::nullopt;  // a tag mark without a byte-order mark
  const Block& block = *opened;

  std::uint64_t offset = block.u32(4);
  if (!block.has(offset, 2)) return 1;  // the entry count cannot be read
  const std::uint32_t entries = block.u16(offset);
  offset += 2;

  std::optional<int> orientation;
  for (std::uint32_t entry = 0; entry < entries; ++entry, offset += 12) {
    if (!block.has(offset, 2)) {
      // The reader gives up at this tag; whether it keeps what it found
      // before is not certain.
      if (orientation) return std::nullopt;
      break;
    }
    if (!block.has(offset, 12)) return std::nullopt;
    const std::uint16_t tag = static_cast<std::uint16_t>(block.u16(offset));
    int rationals = 0;
    Fit value_fit = Fit::inside;
    switch (reads_of(tag, rationals)) {
      case Reads::nothing:
      case Reads::short_value:
        break;
      case Reads::string: {
        const std::uint64_t count = block.u32(offset + 4);
        const std::uint64_t start = block.u32(offset + 8);
        // Strings of up to four bytes live inside the entry.
        value_fit = count <= 4 ? Fit::inside : fit(block, start, start + count);
        break;
      }
      case Reads::rationals: {
        const std::uint64_t start = block.u32(offset + 8);
        value_fit = fit(block, start, start + 8 * static_cast<std::uint64_t>(rationals));
        // Part of a list in reach: whether the reader stops inside it is not
        // known.
        if (value_fit == Fit::outside && rationals > 1 && block.has(start, 8))
          value_fit = Fit::unsure;
        break;
      }
    }
    if (value_fit == Fit::unsure) return std::nullopt;
    if (value_fit == Fit::outside) {
      // The reader gives up here; whether it keeps what it found before is
      // not certain.
      if (orientation) return std::nullopt;
      break;
    }
    if (tag == kOrientation) {
      const int value = static_cast<int>(block.u16(offset + 8));
      if (orientation && *orientation != value) return std::nullopt;
      orientation = value;
    }
  }
  return orientation.value_or(1);
}

namespace {

// The source row and column of output pixel (y, x) for `orientation`, the
// source being w x h.
template <int kOrientation>
[[gnu::always_inline]] inline void source_of(int y, int x, int w, int h, int& sy, int& sx) {
  sy = y;
  sx = x;
  if constexpr (kOrientation == 2) {
    sx = w - 1 - x;
  } else if constexpr (kOrientation == 3) {
    sy = h - 1 - y;
    sx = w - 1 - x;
  } else if constexpr (kOrientation == 4) {
    sy = h - 1 - y;
  } else if constexpr (kOrientation == 5) {
    sy = x;
    sx = y;
  } else if constexpr (kOrientation == 6) {
    sy = h - 1 - x;
    sx = y;
  } else if constexpr (kOrientation == 7) {
    sy = h - 1 - x;
    sx = w - 1 - y;
  } else if constexpr (kOrientation == 8) {
    sy = x;
    sx = w - 1 - y;
  }
}

template <int kOrientation>
void turn_tiles(const std::uint8_t* source, int w, int h, std::uint8_t* out, int out_w, int out_h) {
  constexpr int kTile = 64;  // 64 x 64 pixels: 12 KiB in and out
  for (int ty = 0; ty < out_h; ty += kTile) {
    const int y_end = std::min(out_h, ty + kTile);
    for (int tx = 0; tx < out_w; tx += kTile) {
      const int x_end = std::min(out_w, tx + kTile);
      for (int y = ty; y < y_end; ++y) {
        std::uint8_t* row = out + static_cast<std::size_t>(y) * out_w * 3;
        for (int x = tx; x < x_end; ++x) {
          int sy, sx;
          source_of<kOrientation>(y, x, w, h, sy, sx);
          std::memcpy(row + static_cast<std::size_t>(x) * 3,
                      source + (static_cast<std::size_t>(sy) * w + sx) * 3, 3);
        }
      }
    }
  }
}

}  // namespace

void apply_orientation(int orientation, int& width, int& height, PixelBytes& bgr) {
  if (orientation < 2 || orientation > 8) return;
  const int w = width, h = height;
  const bool transposes = orientation_transposes(orientation);
  const int out_w = transposes ? h : w, out_h = transposes ? w : h;
  PixelBytes out(bgr.size());
  using Turn = void (*)(const std::uint8_t*, int, int, std::uint8_t*, int, int);
  static constexpr Turn kTurns[] = {turn_tiles<2>, turn_tiles<3>, turn_tiles<4>, turn_tiles<5>,
                                    turn_tiles<6>, turn_tiles<7>, turn_tiles<8>};
  kTurns[orientation - 2](bgr.data(), w, h, out.data(), out_w, out_h);
  bgr.swap(out);
  width = out_w;
  height = out_h;
}

void apply_orientation_reference(int orientation, int& width, int& height, PixelBytes& bgr) {
  if (orientation < 2 || orientation > 8) return;
  const int w = width, h = height;
  const bool transposes = orientation_transposes(orientation);
  const int out_w = transposes ? h : w, out_h = transposes ? w : h;
  PixelBytes out(bgr.size());
  for (int y = 0; y < out_h; ++y) {
    std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * out_w * 3;
    for (int x = 0; x < out_w; ++x) {
      int sy = y, sx = x;  // the source row and column
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sy = h - 1 - y;
          sx = w - 1 - x;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sy = x;
          sx = y;
          break;
        case 6:
          sy = h - 1 - x;
          sx = y;
          break;
        case 7:
          sy = h - 1 - x;
          sx = w - 1 - y;
          break;
        case 8:
          sy = x;
          sx = w - 1 - y;
          break;
      }
      std::memcpy(row + static_cast<std::size_t>(x) * 3,
                  bgr.data() + (static_cast<std::size_t>(sy) * w + sx) * 3, 3);
    }
  }
  bgr.swap(out);
  width = out_w;
  height = out_h;
}

void set_orientation_top_left(std::vector<std::uint8_t>& tiff) {
  const std::optional<Block> opened = open_block(tiff);
  if (!opened) return;
  const Block& block = *opened;
  std::uint64_t offset = block.u32(4);
  if (!block.has(offset, 2)) return;
  const std::uint32_t entries = block.u16(offset);
  offset += 2;
  for (std::uint32_t entry = 0; entry < entries && block.has(offset, 12); ++entry, offset += 12) {
    if (block.u16(offset) != kOrientation) continue;
    // SHORT, count 1: the value sits in the first two bytes of the field.
    tiff[offset + 8] = block.big_endian ? 0 : 1;
    tiff[offset + 9] = block.big_endian ? 1 : 0;
  }
}

}  // namespace dehaze::io::detail
