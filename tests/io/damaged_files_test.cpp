// Files the module must refuse although cv::imread gives a picture: data
// that ends early, failed checksums, and pictures beyond OpenCV's pixel
// limit, refused from the header alone. Also files whose harmless defects
// make the libraries warn: they decode, silently.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/image_io.h"
#include "support/encoded_files.h"
#include "support/run_tool.h"
#include "support/sanitizer.h"

namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const FileBytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

FileBytes cut(FileBytes bytes, double keep) {
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep));
  return bytes;
}

// The offset of the first chunk of `type` in a PNG file.
std::size_t chunk_at(const FileBytes& png, const char* type) {
  for (std::size_t at = 8; at + 8 <= png.size();) {
    if (std::memcmp(&png[at + 4], type, 4) == 0) return at;
    at += 12 + ((png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]);
  }
  return 0;
}

FileBytes with_text_chunk(const FileBytes& png, bool good_crc) {
  FileBytes chunk = {0, 0, 0, 9, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'};
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, 13)) ^ (good_crc ? 0 : 1);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  const std::size_t at = chunk_at(png, "IDAT");
  FileBytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
  return out;
}

// A PNG whose IHDR claims `width` x `height` (CRC fixed), data unchanged.
FileBytes png_claiming(std::uint32_t width, std::uint32_t height) {
  FileBytes png = png_file(4, 4, {PNG_COLOR_TYPE_RGB, 8});
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &png[12], 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// A baseline JPEG whose frame header claims `width` x `height`.
FileBytes jpeg_claiming(int width, int height) {
  FileBytes jpeg = jpeg_file(16, 16, {});
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xff && jpeg[at + 1] == 0xc0) {
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

struct DamageCase {
  const char* name;
  std::function<FileBytes()> make;
  const char* reason;  // part of the error
};

const DamageCase kDamaged[] = {
    {"jpeg_cut_in_scan", [] { return cut(jpeg_file(64, 48, {}), 0.6); }, "truncated JPEG data"},
    {"jpeg_progressive_cut", [] { return cut(jpeg_file(64, 48, {.progressive = true}), 0.7); },
     "truncated JPEG data"},
    {"jpeg_without_end_marker",
     [] {
       FileBytes jpeg = jpeg_file(32, 24, {});
       jpeg.resize(jpeg.size() - 2);
       return jpeg;
     },
     "truncated JPEG data"},
    {"png_cut_in_data",
     [] {
       return cut(png_file(64, 48, {PNG_COLOR_TYPE_RGB, 8}), 0.6);
     },
     "truncated PNG data"},
    {"png_without_end_chunk",
     [] {
       FileBytes png = png_file(16, 16, {PNG_COLOR_TYPE_RGB, 8});
       png.resize(png.size() - 12);
       return png;
     },
     "truncated PNG data"},
    {"png_bad_data_crc",
     [] {
       FileBytes png = png_file(16, 16, {PNG_COLOR_TYPE_RGB, 8});
       png[chunk_at(png, "IDAT") + 10] ^= 0x55;
       return png;
     },
     ""},
    {"png_bad_ancillary_crc",
     [] {
       return with_text_chunk(png_file(16, 16, {PNG_COLOR_TYPE_RGB, 8}), false);
     },
     "checksum"},
    {"tiff_cut_in_strips", [] { return cut(tiff_file(64, 48, {.rows_per_strip = 4}), 0.6); }, ""},
    {"tiff_lzw_cut",
     [] { return cut(tiff_file(64, 48, {.compression = 5, .rows_per_strip = 8}), 0.6); }, ""},
    {"webp_lossy_cut", [] { return cut(webp_file(64, 48, {}), 0.6); }, ""},
    {"webp_lossless_cut", [] { return cut(webp_file(64, 48, {.lossless = true}), 0.6); }, ""},
    {"png_beyond_pixel_limit", [] { return png_claiming(40000, 30000); }, "too large"},
    {"png_beyond_side_limit", [] { return png_claiming((1u << 20) + 1, 1); }, "too large"},
    {"jpeg_beyond_pixel_limit", [] { return jpeg_claiming(65000, 65000); }, "too large"},
};

class DamagedFile : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedFile, IsRefused) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir.path() / "damaged";
  write_bytes(path, c.make());
  dehaze::io::DecodedImage image;
  std::string error;
  EXPECT_FALSE(dehaze::io::read_image(path.string(), image, error));
  EXPECT_NE(error, "");
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  EXPECT_TRUE(image.pixels.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedFile, testing::ValuesIn(kDamaged),
                         [](const auto& info) { return std::string(info.param.name); });

// The command on a cut JPEG that cv::imread would take (grey filled in):
// one line, status 1, no res.bmp.
TEST(DamagedFileCommand, RefusesAJpegCutInItsScan) {
  TempDir dir;
  const fs::path path = dir.path() / "cut.jpg";
  write_bytes(path, cut(jpeg_file(64, 48, {}), 0.6));
  ASSERT_FALSE(cv::imread(path.string(), cv::IMREAD_COLOR).empty()) << "OpenCV no longer takes it";
  const ToolRun run = run_dehaze({path.string()}, {.working_dir = dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "dehaze: cannot read '" + path.string() + "': truncated JPEG data\n");
  EXPECT_FALSE(fs::exists(dir.path() / "res.bmp"));
}

// Pictures beyond the limit are refused from the header: under an address
// space far too small for their pixels the reason is the size, not memory.
TEST(DamagedFileCommand, RefusesAHugePictureBeforeAllocating) {
#if defined(DEHAZE_TEST_ASAN)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit here";
#endif
  TempDir dir;
  const fs::path path = dir.path() / "huge.png";
  write_bytes(path, png_claiming(40000, 30000));
  const ToolRun run =
      run_dehaze({path.string()}, {.working_dir = dir.path(), .address_space = 1ull << 30});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("image too large"), std::string::npos) << run.err;
}

// Harmless defects make the libraries warn; the file decodes as
// cv::imread decodes it and nothing is printed.
struct WarningCase {
  const char* name;
  std::function<FileBytes()> make;
};

const WarningCase kWarnings[] = {
    {"jpeg_extraneous_bytes_before_marker",
     [] {
       FileBytes jpeg = jpeg_file(32, 24, {});
       const FileBytes junk = {0x12, 0x34, 0x56};
       jpeg.insert(jpeg.end() - 2, junk.begin(), junk.end());
       return jpeg;
     }},
    {"png_text_chunk",
     [] {
       return with_text_chunk(png_file(16, 16, {PNG_COLOR_TYPE_RGB, 8}), true);
     }},
};

TEST(WarningFiles, DecodeSilently) {
  for (const WarningCase& c : kWarnings) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "input";
    write_bytes(path, c.make());
    const ToolRun run = run_dehaze({path.string()}, {.working_dir = dir.path()});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    dehaze::io::DecodedImage image;
    std::string error;
    ASSERT_TRUE(dehaze::io::read_image(path.string(), image, error)) << error;
    const cv::Mat expected = cv::imread(path.string(), cv::IMREAD_COLOR);
    ASSERT_EQ(image.pixels.size(), expected.total() * 3);
    EXPECT_EQ(std::memcmp(image.pixels.data(), expected.data, image.pixels.size()), 0);
  }
}

}  // namespace
