// The native decoders against cv::imread(path, cv::IMREAD_COLOR): on a
// table of generated files covering the layouts of each format, and on
// every photograph of the shared data, the samples must be identical. Each
// case also says whether the native decoder must take it itself or may
// hand it to OpenCV.

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "io/codecs.h"
#include "io/format_detect.h"
#include "io/image_io.h"
#include "support/encoded_files.h"
#include "support/run_tool.h"
#include "support/test_images.h"

namespace {

namespace fs = std::filesystem;
using dehaze::detail::shared_dir;
using dehaze::io::Format;
using dehaze::io::detail::Outcome;

cv::Mat pattern_mat(int width, int height, int type) {
  const int channels = CV_MAT_CN(type);
  const bool wide = CV_MAT_DEPTH(type) == CV_16U;
  const std::vector<std::uint16_t> samples =
      pattern_samples(width, height, channels, wide ? 65535 : 255);
  cv::Mat image(height, width, type);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * channels; ++i) {
      const std::uint16_t value = samples[static_cast<std::size_t>(y) * width * channels + i];
      if (wide) {
        image.ptr<std::uint16_t>(y)[i] = value;
      } else {
        image.ptr<std::uint8_t>(y)[i] = static_cast<std::uint8_t>(value);
      }
    }
  }
  return image;
}

FileBytes cv_encoded(const char* extension, const cv::Mat& image, std::vector<int> params = {}) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes, params)) << extension;
  return bytes;
}

FileBytes oriented_jpeg(int orientation, bool big_endian = false, bool make_before = true) {
  return with_app_segment(jpeg_file(23, 14, {}), 1,
                          exif_block(orientation, big_endian, true, make_before));
}

// A PNG with an eXIf chunk before its image data.
FileBytes oriented_png(int orientation) {
  const FileBytes png = png_file(19, 12, {PNG_COLOR_TYPE_RGB, 8});
  const FileBytes exif = exif_block(orientation, false, false);
  FileBytes chunk;
  const auto u32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> s));
  };
  u32(static_cast<std::uint32_t>(exif.size()));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  u32(static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  constexpr std::size_t kAfterHeader = 8 + 25;  // signature and IHDR
  FileBytes out(png.begin(), png.begin() + kAfterHeader);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + kAfterHeader, png.end());
  return out;
}

// native: the module's own decoder must take the file; opencv: it goes to
// the plug-in by design.
enum class Path { native, opencv };

struct DecodeCase {
  std::string name;
  std::function<FileBytes()> make;
  Format format;
  Path path = Path::native;
};

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;
  // PNG: every colour type and depth, palettes with transparency, Adam7.
  const struct {
    int type;
    std::vector<int> depths;
  } png_types[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                   {PNG_COLOR_TYPE_RGB, {8, 16}},
                   {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                   {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                   {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
  for (const auto& type : png_types) {
    for (const int depth : type.depths) {
      for (const bool interlaced : {false, true}) {
        for (const bool transparency : {false, true}) {
          if (transparency && (type.type & PNG_COLOR_MASK_ALPHA) != 0) continue;
          const PngLayout layout{type.type, depth, interlaced, transparency};
          cases.push_back({"png_type" + std::to_string(type.type) + "_" + std::to_string(depth) +
                               (interlaced ? "_adam7" : "") + (transparency ? "_trns" : ""),
                           [=] { return png_file(21, 13, layout); }, Format::png});
        }
      }
    }
  }
  for (int orientation = 1; orientation <= 8; ++orientation) {
    cases.push_back({"png_exif_orientation_" + std::to_string(orientation),
                     [=] { return oriented_png(orientation); }, Format::png});
  }
  cases.push_back({"png_one_pixel",
                   [] {
                     return png_file(1, 1, {PNG_COLOR_TYPE_RGB, 8});
                   },
                   Format::png});

  // JPEG: baseline, progressive, grey, CMYK, YCCK, restart markers, each
  // chroma subsampling, all eight EXIF orientations.
  const struct {
    const char* name;
    int h, v;
  } samplings[] = {{"444", 1, 1}, {"422", 2, 1}, {"420", 2, 2}, {"440", 1, 2}, {"411", 4, 1}};
  for (const auto& s : samplings) {
    for (const bool progressive : {false, true}) {
      JpegLayout layout;
      layout.h_sampling = s.h;
      layout.v_sampling = s.v;
      layout.progressive = progressive;
      cases.push_back({std::string("jpeg_") + s.name + (progressive ? "_progressive" : ""),
                       [=] { return jpeg_file(37, 29, layout); }, Format::jpeg});
    }
  }
  cases.push_back(
      {"jpeg_grey",
       [] { return jpeg_file(33, 17, {.components = 1, .h_sampling = 1, .v_sampling = 1}); },
       Format::jpeg});
  cases.push_back(
      {"jpeg_cmyk",
       [] { return jpeg_file(26, 18, {.components = 4, .h_sampling = 1, .v_sampling = 1}); },
       Format::jpeg});
  cases.push_back(
      {"jpeg_cmyk_no_adobe_marker",
       [] {
         return jpeg_file(
             26, 18, {.components = 4, .h_sampling = 1, .v_sampling = 1, .adobe_marker = false});
       },
       Format::jpeg});
  cases.push_back({"jpeg_ycck", [] { return jpeg_file(26, 18, {.components = 4, .ycck = true}); },
                   Format::jpeg});
  cases.push_back({"jpeg_restart_markers", [] { return jpeg_file(64, 48, {.restart_rows = 1}); },
                   Format::jpeg});
  cases.push_back({"jpeg_opencv_baseline",
                   [] { return cv_encoded(".jpg", pattern_mat(45, 29, CV_8UC3)); }, Format::jpeg});
  cases.push_back({"jpeg_opencv_progressive_restart",
                   [] {
                     return cv_encoded(
                         ".jpg", pattern_mat(45, 29, CV_8UC3),
                         {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 2});
                   },
                   Format::jpeg});
  for (int orientation = 1; orientation <= 8; ++orientation) {
    cases.push_back({"jpeg_exif_orientation_" + std::to_string(orientation),
                     [=] { return oriented_jpeg(orientation); }, Format::jpeg});
    cases.push_back({"jpeg_exif_big_endian_orientation_" + std::to_string(orientation),
                     [=] { return oriented_jpeg(orientation, true, false); }, Format::jpeg});
  }
  cases.push_back(
      {"jpeg_exif_orientation_out_of_range", [] { return oriented_jpeg(9); }, Format::jpeg});
  cases.push_back({"jpeg_xmp_before_exif",
                   [] {
                     const std::string xmp = "http://ns.adobe.com/xap/1.0/";
                     FileBytes payload(xmp.begin(), xmp.end());
                     payload.push_back(0);
                     const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
                     payload.insert(payload.end(), packet.begin(), packet.end());
                     return with_app_segment(oriented_jpeg(6), 1, payload);
                   },
                   Format::jpeg, Path::native});
  cases.push_back({"jpeg_exif_cut_inside_directory",
                   [] {
                     FileBytes exif = exif_block(6, false, true);
                     exif.resize(6 + 8 + 2 + 12 + 5);
                     return with_app_segment(jpeg_file(23, 14, {}), 1, exif);
                   },
                   Format::jpeg, Path::native});

  // TIFF: strips, tiles, 16 bits, LZW, Deflate, PackBits, alpha, grey,
  // palette, tiles beyond the picture; orientations and white-is-zero grey
  // go to OpenCV.
  const struct {
    const char* name;
    TiffLayout layout;
    Path path;
  } tiffs[] = {
      {"rgb_strips", {.rows_per_strip = 3}, Path::native},
      {"rgb_one_strip", {.rows_per_strip = 1000}, Path::native},
      {"rgb_tiles", {.tile = 16}, Path::native},
      {"rgb_16_bit", {.bits = 16}, Path::native},
      {"rgb_lzw", {.compression = COMPRESSION_LZW}, Path::native},
      {"rgb_deflate", {.compression = COMPRESSION_ADOBE_DEFLATE}, Path::native},
      {"rgb_packbits", {.compression = COMPRESSION_PACKBITS}, Path::native},
      {"rgba_unassociated", {.samples = 4, .extra_sample = EXTRASAMPLE_UNASSALPHA}, Path::native},
      {"rgba_associated", {.samples = 4, .extra_sample = EXTRASAMPLE_ASSOCALPHA}, Path::native},
      {"rgba_16_bit_lzw_tiles",
       {.samples = 4,
        .bits = 16,
        .compression = COMPRESSION_LZW,
        .tile = 16,
        .extra_sample = EXTRASAMPLE_UNASSALPHA},
       Path::native},
      {"grey", {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1}, Path::native},
      {"grey_16_bit",
       {.photometric = PHOTOMETRIC_MINISBLACK, .samples = 1, .bits = 16},
       Path::native},
      {"grey_alpha",
       {.photometric = PHOTOMETRIC_MINISBLACK,
        .samples = 2,
        .extra_sample = EXTRASAMPLE_UNASSALPHA},
       Path::native},
      {"palette", {.photometric = PHOTOMETRIC_PALETTE, .samples = 1}, Path::native},
      {"grey_min_is_white", {.photometric = PHOTOMETRIC_MINISWHITE, .samples = 1}, Path::opencv},
      {"orientation_bottom_right", {.orientation = ORIENTATION_BOTRIGHT}, Path::opencv},
      {"orientation_left_top", {.orientation = ORIENTATION_LEFTTOP}, Path::opencv},
      {"tile_larger_than_image", {.tile = 64}, Path::native},
  };
  for (const auto& t : tiffs) {
    cases.push_back({std::string("tiff_") + t.name, [=] { return tiff_file(40, 27, t.layout); },
                     Format::tiff, t.path});
  }
  cases.push_back({"tiff_opencv", [] { return cv_encoded(".tiff", pattern_mat(31, 22, CV_8UC3)); },
                   Format::tiff});

  // WebP: lossy, lossless, with alpha.
  for (const bool lossless : {false, true}) {
    for (const bool alpha : {false, true}) {
      cases.push_back(
          {std::string("webp_") + (lossless ? "lossless" : "lossy") + (alpha ? "_alpha" : ""),
           [=] {
             return webp_file(35, 21, {lossless, alpha});
           },
           Format::webp});
    }
  }

  // BMP: 8, 24 and 32 bits, top-down rows, a short palette.
  cases.push_back(
      {"bmp_8_bit", [] { return cv_encoded(".bmp", pattern_mat(13, 9, CV_8UC1)); }, Format::bmp});
  cases.push_back(
      {"bmp_24_bit", [] { return cv_encoded(".bmp", pattern_mat(13, 9, CV_8UC3)); }, Format::bmp});
  cases.push_back(
      {"bmp_32_bit", [] { return cv_encoded(".bmp", pattern_mat(13, 9, CV_8UC4)); }, Format::bmp});
  cases.push_back({"bmp_top_down",
                   [] {
                     FileBytes bmp = cv_encoded(".bmp", pattern_mat(14, 9, CV_8UC3));
                     const std::int32_t height = -9;
                     std::memcpy(&bmp[22], &height, 4);
                     return bmp;
                   },
                   Format::bmp});
  cases.push_back({"bmp_short_palette",
                   [] {
                     // An 8-bit BMP whose palette holds 3 colours while the
                     // pixels use indices beyond them.
                     FileBytes bmp = cv_encoded(".bmp", pattern_mat(12, 5, CV_8UC1));
                     const std::uint32_t used = 3;
                     std::memcpy(&bmp[46], &used, 4);
                     return bmp;
                   },
                   Format::bmp});

  // Formats without a native decoder, and content that contradicts the name.
  cases.push_back({"ppm", [] { return cv_encoded(".ppm", pattern_mat(11, 7, CV_8UC3)); },
                   Format::other, Path::opencv});
  cases.push_back({"pgm_16_bit", [] { return cv_encoded(".pgm", pattern_mat(11, 7, CV_16UC1)); },
                   Format::other, Path::opencv});
  cases.push_back({"sun_raster", [] { return cv_encoded(".ras", pattern_mat(11, 7, CV_8UC3)); },
                   Format::other, Path::opencv});
  cases.push_back({"radiance_hdr",
                   [] {
                     cv::Mat floats;
                     pattern_mat(11, 7, CV_8UC3).convertTo(floats, CV_32FC3, 1.0 / 64);
                     return cv_encoded(".hdr", floats);
                   },
                   Format::other, Path::opencv});
  return cases;
}

void write_bytes(const fs::path& path, const FileBytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The native decoder's own outcome for the file, without the plug-in.
Outcome native_outcome(Format format, const FileBytes& file, dehaze::io::DecodedImage& image,
                       std::string& error) {
  using namespace dehaze::io::detail;
  switch (format) {
    case Format::bmp:
      return decode_bmp(file, false, image, error);
    case Format::png:
      return decode_png(file, false, image, error);
    case Format::jpeg:
      return decode_jpeg(file, false, image, error);
    case Format::tiff:
      return decode_tiff(file, false, image, error);
    case Format::webp:
      return decode_webp(file, false, image, error);
    case Format::other:
      break;
  }
  return Outcome::delegate;
}

// read_image and, where it must take the file itself, the native decoder
// give cv::imread's samples (or fail where it fails).
void expect_same_as_opencv(const fs::path& path, Format format, Path path_kind) {
  const cv::Mat expected = cv::imread(path.string(), cv::IMREAD_COLOR);
  dehaze::io::DecodedImage image;
  std::string error;
  const bool read = dehaze::io::read_image(path.string(), image, error);
  if (expected.empty()) {
    EXPECT_FALSE(read) << "cv::imread refuses the file";
    return;
  }
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(image.format, format);
  ASSERT_EQ(image.width, expected.cols);
  ASSERT_EQ(image.height, expected.rows);
  ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(expected.cols) * expected.rows * 3);
  for (int y = 0; y < expected.rows; ++y) {
    const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * expected.cols * 3;
    ASSERT_EQ(std::memcmp(row, expected.ptr(y), static_cast<std::size_t>(expected.cols) * 3), 0)
        << "first difference in row " << y;
  }
  int width = 0, height = 0;
  Format header_format = Format::other;
  ASSERT_TRUE(dehaze::io::read_image_header(path.string(), width, height, header_format, error))
      << error;
  EXPECT_EQ(width, expected.cols);
  EXPECT_EQ(height, expected.rows);
  EXPECT_EQ(header_format, format);

  if (path_kind == Path::native) {
    std::ifstream in(path, std::ios::binary);
    const FileBytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dehaze::io::DecodedImage native;
    EXPECT_EQ(native_outcome(format, file, native, error), Outcome::decoded) << "handed to OpenCV";
  }
}

class DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, GivesOpenCVsSamples) {
  const DecodeCase& c = GetParam();
  TempDir dir;
  // A wrong extension on purpose: the content decides.
  const fs::path path = dir.path() / (c.name + ".img");
  write_bytes(path, c.make());
  expect_same_as_opencv(path, c.format, c.path);
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeTable, testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SharedPhotographs, GiveOpenCVsSamples) {
  const std::optional<fs::path> shared = shared_dir();
  if (!shared) GTEST_SKIP() << "no shared data";
  int files = 0;
  for (const char* folder : {"data/hazy", "data/pairs"}) {
    if (!fs::is_directory(*shared / folder)) continue;
    for (const auto& entry : fs::directory_iterator(*shared / folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const FileBytes head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const Format format = dehaze::io::detail::detect_format(head);
      if (format == Format::other) continue;
      SCOPED_TRACE(entry.path().string());
      expect_same_as_opencv(entry.path(), format, Path::native);
      ++files;
    }
  }
  if (files == 0) GTEST_SKIP() << "no photographs in the shared data";
}

}  // namespace
