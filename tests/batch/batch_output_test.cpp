// What the batch writes: the pixels of the single-image command in every
// lossless format, and the input's metadata with the orientation reset.

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>

#include "batch_fixture.h"
#include "io/image_io.h"
#include "support/encoded_files.h"
#include "support/test_images.h"

namespace {

using namespace batch_test;

cv::Mat decoded(const fs::path& path) {
  return cv::imread(path.string(), cv::IMREAD_COLOR);
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(BatchOutput, PixelsAreTheSingleImageCommandsInEveryLosslessFormat) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  fs::create_directories(in);
  write_input(in / "gradient.png", 97, 61, 4);
  write_input(in / "tall.bmp", 31, 203, 5);
  if (const auto shared = dehaze::detail::shared_dir()) {
    // A greyscale JPEG, a PNG with alpha, a plain PNG and a small JPEG.
    for (const char* name :
         {"Foggy_Day_in_Brussels_by_BenHeine.jpg", "trees.png", "mountain-input.png", "Haze.jpg"}) {
      fs::copy_file(*shared / "data" / "hazy" / name, in / name);
    }
  }
  std::map<std::string, std::string> expected;  // stem -> res.bmp bytes
  for (const auto& entry : fs::directory_iterator(in)) {
    expected[entry.path().stem().string()] = dehaze_result_bmp(entry.path());
  }

  for (const char* format : {"bmp", "png", "tif"}) {
    const fs::path out = dir.path() / format;
    const ToolRun run = run_batch({"-o", out.string(), "-f", format, "-j", "3", in.string()});
    ASSERT_EQ(run.status, 0) << format << ": " << run.err;
    for (const auto& [stem, bmp] : expected) {
      const fs::path output = out / (stem + "." + format);
      if (std::string(format) == "bmp") {
        EXPECT_EQ(read_bytes(output), bmp) << output;  // the very bytes
      } else {
        write_bytes(dir.path() / "expected.bmp", bmp);
        EXPECT_TRUE(same_pixels(decoded(output), decoded(dir.path() / "expected.bmp"))) << output;
      }
    }
  }
}

// The orientation tag of a TIFF-structured EXIF block, if it has one.
std::optional<int> exif_orientation(const std::vector<std::uint8_t>& exif) {
  if (exif.size() < 8) return std::nullopt;
  const bool big = exif[0] == 'M';
  auto u16 = [&](std::size_t at) {
    return big ? exif[at] << 8 | exif[at + 1] : exif[at + 1] << 8 | exif[at];
  };
  auto u32 = [&](std::size_t at) {
    return big ? std::uint32_t(u16(at)) << 16 | u16(at + 2)
               : std::uint32_t(u16(at + 2)) << 16 | u16(at);
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > exif.size()) return std::nullopt;
  const int entries = u16(ifd);
  for (int i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
    if (entry + 12 > exif.size()) break;
    if (u16(entry) == 0x0112) return u16(entry + 8);
  }
  return std::nullopt;
}

// A small ICC profile the PNG library accepts: display class, `space` data,
// XYZ connection space, D50 illuminant, the white point tag and a private
// tag of scrambled bytes (libpng reads back no profile whose compressed
// chunk is shorter than its first read).
FileBytes icc_profile(const char* space) {
  constexpr std::uint32_t kBlob = 256;
  constexpr std::uint32_t kSize = 128 + 4 + 2 * 12 + 20 + kBlob;
  FileBytes profile(kSize, 0);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  auto put4cc = [&](std::size_t at, const char* code) { std::memcpy(&profile[at], code, 4); };
  auto put_d50 = [&](std::size_t at) {
    put32(at, 0x0000F6D6);
    put32(at + 4, 0x00010000);
    put32(at + 8, 0x0000D32D);
  };
  put32(0, kSize);
  put32(8, 0x02100000);
  put4cc(12, "mntr");
  put4cc(16, space);
  put4cc(20, "XYZ ");
  put4cc(36, "acsp");
  put_d50(68);
  put32(128, 2);
  put4cc(132, "wtpt");
  put32(136, 156);
  put32(140, 20);
  put4cc(144, "zzzz");
  put32(148, 176);
  put32(152, kBlob);
  put4cc(156, "XYZ ");
  put_d50(164);
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < kBlob; ++i) {
    state = state * 1103515245 + 12345;
    profile[176 + i] = static_cast<std::uint8_t>(state >> 24);
  }
  return profile;
}

TEST(BatchOutput, KeepsExifAndIccWithTheOrientationReset) {
  TempDir dir;
  const FileBytes icc = icc_profile("RGB ");
  auto icc_segment = [](const FileBytes& profile) {
    FileBytes segment{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    segment.insert(segment.end(), profile.begin(), profile.end());
    return segment;
  };
  // Turned a quarter by its EXIF orientation 6: the reader makes it upright,
  // 40 wide and 64 high.
  const FileBytes jpeg = with_app_segment(
      with_app_segment(jpeg_file(64, 40, {}), 2, icc_segment(icc)), 1, exif_block(6, false, true));
  const fs::path input = dir.path() / "turned.jpg";
  write_bytes(input, std::string(jpeg.begin(), jpeg.end()));
  write_bytes(dir.path() / "expected.bmp", dehaze_result_bmp(input));
  const cv::Mat expected = decoded(dir.path() / "expected.bmp");
  ASSERT_EQ(expected.cols, 40);
  ASSERT_EQ(expected.rows, 64);

  for (const char* format : {"jpg", "png"}) {
    const fs::path out = dir.path() / format;
    const ToolRun run = run_batch({"-o", out.string(), "-f", format, input.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path output = out / (std::string("turned.") + format);
    dehaze::io::DecodedImage image;
    std::string error;
    ASSERT_TRUE(dehaze::io::read_image(output.string(), image, error)) << output << ": " << error;
    EXPECT_EQ(image.width, 40) << output;  // not turned again
    EXPECT_EQ(image.height, 64) << output;
    EXPECT_EQ(exif_orientation(image.metadata.exif), 1) << output;
    EXPECT_EQ(image.metadata.icc, icc) << output;
    if (std::string(format) == "png") {
      EXPECT_TRUE(same_pixels(decoded(output), expected));
    }
  }

  // A grey file's profile does not fit the colour pixels written: the file
  // is written without it, with its EXIF.
  const FileBytes grey = with_app_segment(
      with_app_segment(jpeg_file(32, 24, {.components = 1}), 2, icc_segment(icc_profile("GRAY"))),
      1, exif_block(3, true, true));
  write_bytes(dir.path() / "grey.jpg", std::string(grey.begin(), grey.end()));
  const ToolRun run = run_batch(
      {"-o", (dir.path() / "grey").string(), "-f", "png", (dir.path() / "grey.jpg").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  dehaze::io::DecodedImage image;
  std::string error;
  ASSERT_TRUE(dehaze::io::read_image((dir.path() / "grey" / "grey.png").string(), image, error));
  EXPECT_TRUE(image.metadata.icc.empty());
  EXPECT_EQ(exif_orientation(image.metadata.exif), 1);
}

}  // namespace
