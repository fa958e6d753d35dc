// The EXIF walk that predicts cv::imread's turn: certain answers where
// OpenCV's reader is known to end (bounds measured against it), no answer
// where it is not, and the upright rewrite of a block.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/exif_orientation.h"
#include "support/encoded_files.h"

namespace {

using dehaze::io::detail::opencv_orientation;

// A little-endian block: a Make string of `make_count` bytes at
// `make_offset` (or none), then an orientation, then `extra` more entries
// said but absent; `size` trims or pads the block.
FileBytes block(int orientation, int make_count, std::uint32_t make_offset, int extra,
                std::size_t size) {
  FileBytes out = {'I', 'I', 0x2a, 0, 8, 0, 0, 0};
  const auto u16 = [&](std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  u16((make_count > 0 ? 2 : 1) + extra);
  if (make_count > 0) {
    u16(0x010f);
    u16(2);
    u32(static_cast<std::uint32_t>(make_count));
    u32(make_offset);
  }
  u16(0x0112);
  u16(3);
  u32(1);
  u16(static_cast<std::uint32_t>(orientation));
  u16(0);
  u32(0);
  out.resize(size, 'x');
  return out;
}

struct Case {
  const char* name;
  FileBytes exif;
  std::optional<int> expected;
};

TEST(OpencvOrientation, CertainWhereTheReaderIsKnown) {
  const std::string xmp = "//ns.adobe.com/xap/1.0/";
  const Case cases[] = {
      {"empty", {}, 1},
      {"text, no tag mark", FileBytes(xmp.begin(), xmp.end()), 1},
      {"plain", block(6, 0, 0, 0, 26), 6},
      {"big endian", exif_block(8, true, false, false), 8},
      {"string ends at the end", block(6, 19, 38, 0, 57), 6},
      {"string ends one past the end", block(6, 19, 39, 0, 57), 1},
      {"short string in the entry", block(5, 3, 0x00434241, 0, 38), 5},
      {"out-of-range value kept", block(42, 0, 0, 0, 26), 42},
      {"directory beyond the block", {'I', 'I', 0x2a, 0, 0xff, 0, 0, 0}, 1},
      {"overlong directory after the orientation", block(6, 0, 0, 2, 26), std::nullopt},
      {"tag mark without byte order", {'X', 'X', 0x2a, 0, 8, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opencv_orientation(c.exif), c.expected) << c.name;
  }
}

TEST(SetOrientationTopLeft, RewritesOnlyTheOrientation) {
  for (const bool big_endian : {false, true}) {
    FileBytes exif = exif_block(7, big_endian, false);
    const FileBytes before = exif;
    std::vector<std::uint8_t> upright(exif.begin(), exif.end());
    dehaze::io::detail::set_orientation_top_left(upright);
    EXPECT_EQ(opencv_orientation(upright), 1);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != upright[i];
    EXPECT_EQ(changed, 1u) << "big endian " << big_endian;
  }
}

}  // namespace

namespace {

// The tiled turn against the pixel-by-pixel one: every orientation, sizes
// around the tile's edge and thin ones.
TEST(ApplyOrientation, TiledTurnMatchesStraightforward) {
  std::mt19937 random(11);
  const int sizes[][2] = {{1, 1}, {1, 70}, {70, 1}, {64, 64}, {65, 63}, {130, 67}, {3, 200}};
  for (const auto& size : sizes) {
    for (int orientation = 0; orientation <= 9; ++orientation) {
      SCOPED_TRACE(testing::Message()
                   << size[0] << "x" << size[1] << ", orientation " << orientation);
      dehaze::io::PixelBytes pixels(static_cast<std::size_t>(size[0]) * size[1] * 3);
      for (std::uint8_t& sample : pixels) sample = static_cast<std::uint8_t>(random());
      dehaze::io::PixelBytes expected = pixels;
      int expected_width = size[0], expected_height = size[1];
      dehaze::io::detail::apply_orientation_reference(orientation, expected_width, expected_height,
                                                      expected);
      int width = size[0], height = size[1];
      dehaze::io::detail::apply_orientation(orientation, width, height, pixels);
      EXPECT_EQ(width, expected_width);
      EXPECT_EQ(height, expected_height);
      EXPECT_TRUE(pixels == expected);
    }
  }
}

}  // namespace
