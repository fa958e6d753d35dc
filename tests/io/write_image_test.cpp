// The encoders: BMP byte for byte as cv::imwrite writes it (the command's
// res.bmp), lossless formats back to the same samples, lossy ones close,
// metadata carried with the orientation set upright, files appearing whole
// or not at all, and many threads reading and writing at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "io/exif_orientation.h"
#include "io/image_io.h"
#include "support/encoded_files.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using dehaze::io::Format;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// BGR samples with rows `stride` bytes apart; the padding holds a sentinel
// that must never reach a file.
struct Picture {
  int width, height;
  std::ptrdiff_t stride;
  std::vector<std::uint8_t> bytes;
};

// Busy samples by default; `smooth` ones (gentle gradients) for the lossy
// codecs.
Picture picture(int width, int height, int padding = 0, bool smooth = false) {
  Picture p{width, height, static_cast<std::ptrdiff_t>(width) * 3 + padding, {}};
  p.bytes.assign(static_cast<std::size_t>(p.stride) * height, 0xee);
  const std::vector<std::uint16_t> samples = pattern_samples(width, height, 3, 255);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * 3; ++i) {
      const int value = smooth ? (i / 3) * 3 + y * 4 + (i % 3) * 40 : samples[y * width * 3 + i];
      p.bytes[y * p.stride + i] = static_cast<std::uint8_t>(value);
    }
  }
  return p;
}

bool write(const fs::path& path, Format format, const Picture& p,
           const dehaze::io::WriteOptions& options, std::string& error) {
  return dehaze::io::write_image(path.string(), format, p.bytes.data(), p.stride, p.width, p.height,
                                 options, error);
}

// The packed samples of a picture.
std::vector<std::uint8_t> packed(const Picture& p) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < p.height; ++y) {
    out.insert(out.end(), p.bytes.begin() + y * p.stride,
               p.bytes.begin() + y * p.stride + p.width * 3);
  }
  return out;
}

TEST(WriteBmp, GivesTheBytesOfCvImwrite) {
  const struct {
    int width, height, padding;
  } sizes[] = {{1, 1, 0},  {2, 3, 0},  {3, 2, 5},    {4, 4, 0}, {7, 5, 1},
               {33, 1, 0}, {1, 31, 2}, {401, 230, 3}};  // the last: more than one buffer of rows
  TempDir dir;
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const Picture p = picture(size.width, size.height, size.padding);
    std::string error;
    ASSERT_TRUE(write(dir.path() / "out.bmp", Format::bmp, p, {}, error)) << error;
    const cv::Mat view(p.height, p.width, CV_8UC3, const_cast<std::uint8_t*>(p.bytes.data()),
                       static_cast<std::size_t>(p.stride));
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(cv::imencode(".bmp", view, expected));
    EXPECT_EQ(file_bytes(dir.path() / "out.bmp"), expected);
  }
}

struct RoundTrip {
  const char* name;
  Format format;
  bool lossless_webp;
  int tolerance;  // largest mean absolute difference allowed; 0: exact
};

const RoundTrip kRoundTrips[] = {
    {"png", Format::png, false, 0},   {"tiff", Format::tiff, false, 0},
    {"bmp", Format::bmp, false, 0},   {"webp_lossless", Format::webp, true, 0},
    {"jpeg", Format::jpeg, false, 3}, {"webp_lossy", Format::webp, false, 3},
};

TEST(WriteImage, ReadsBackAsWritten) {
  TempDir dir;
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const Picture p = picture(41, 23, 3, c.tolerance != 0);
    const fs::path path = dir.path() / c.name;
    std::string error;
    ASSERT_TRUE(write(path, c.format, p, {.quality = 90, .lossless_webp = c.lossless_webp}, error))
        << error;
    dehaze::io::DecodedImage back;
    ASSERT_TRUE(dehaze::io::read_image(path.string(), back, error)) << error;
    EXPECT_EQ(back.format, c.format);
    ASSERT_EQ(back.width, p.width);
    ASSERT_EQ(back.height, p.height);
    const std::vector<std::uint8_t> expected = packed(p);
    if (c.tolerance == 0) {
      EXPECT_EQ(std::vector<std::uint8_t>(back.pixels.begin(), back.pixels.end()), expected);
      continue;
    }
    double total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      total += std::abs(back.pixels[i] - expected[i]);
    EXPECT_LE(total / static_cast<double>(expected.size()), c.tolerance);
  }
}

// A small well-formed ICC profile: the header, a white point and a
// copyright text. (libpng drops a profile that compresses to very few
// bytes, so it needs some content.)
std::vector<std::uint8_t> icc_profile() {
  const std::string text = "Test profile of the image module, written by its tests only.   ";
  constexpr std::size_t kWhite = 132 + 2 * 12, kText = kWhite + 20;
  std::vector<std::uint8_t> icc(kText + 8 + text.size(), 0);
  const auto put = [&](std::size_t at, const char* four) { std::memcpy(&icc[at], four, 4); };
  const auto put_u32 = [&](std::size_t at, std::size_t value) {
    for (int i = 0; i < 4; ++i) icc[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  const std::uint8_t d50[12] = {0, 0, 0xf6, 0xd6, 0, 1, 0, 0, 0, 0, 0xd3, 0x2d};
  put_u32(0, icc.size());
  icc[8] = 0x02;
  icc[9] = 0x10;
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  std::memcpy(&icc[68], d50, sizeof d50);
  put_u32(128, 2);
  put(132, "wtpt");
  put_u32(136, kWhite);
  put_u32(140, 20);
  put(144, "cprt");
  put_u32(148, kText);
  put_u32(152, 8 + text.size());
  put(kWhite, "XYZ ");
  std::memcpy(&icc[kWhite + 8], d50, sizeof d50);
  put(kText, "text");
  std::memcpy(&icc[kText + 8], text.data(), text.size());
  return icc;
}

TEST(WriteImage, CarriesMetadataUpright) {
  dehaze::io::Metadata metadata;
  const FileBytes exif = exif_block(6, false, false);
  metadata.exif.assign(exif.begin(), exif.end());
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
  metadata.xmp.assign(xmp.begin(), xmp.end());
  metadata.icc = icc_profile();

  std::vector<std::uint8_t> upright = metadata.exif;
  dehaze::io::detail::set_orientation_top_left(upright);
  ASSERT_NE(upright, metadata.exif);

  TempDir dir;
  const Picture p = picture(41, 23);
  const struct {
    const char* name;
    Format format;
    bool carries_exif;
  } formats[] = {{"png", Format::png, true},
                 {"jpeg", Format::jpeg, true},
                 {"webp", Format::webp, true},
                 {"tiff", Format::tiff, false}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path path = dir.path() / f.name;
    std::string error;
    ASSERT_TRUE(write(path, f.format, p, {.metadata = &metadata}, error)) << error;
    dehaze::io::DecodedImage back;
    ASSERT_TRUE(dehaze::io::read_image(path.string(), back, error)) << error;
    EXPECT_EQ(back.metadata.xmp, metadata.xmp);
    EXPECT_EQ(back.metadata.icc, metadata.icc);
    if (f.carries_exif) {
      EXPECT_EQ(back.metadata.exif, upright);
    }
    // Upright for OpenCV too: no turn on reading.
    const cv::Mat opened = cv::imread(path.string(), cv::IMREAD_COLOR);
    EXPECT_EQ(opened.cols, p.width);
    EXPECT_EQ(opened.rows, p.height);
    if (f.format == Format::png) {
      // One chunk of each kind: a second eXIf is a malformed file.
      const std::vector<std::uint8_t> bytes = file_bytes(path);
      const std::string text(bytes.begin(), bytes.end());
      for (const char* chunk : {"eXIf", "iCCP", "iTXt"}) {
        const std::size_t first = text.find(chunk);
        EXPECT_NE(first, std::string::npos) << chunk;
        EXPECT_EQ(text.find(chunk, first + 1), std::string::npos) << "a second " << chunk;
      }
    }
  }
}

TEST(WriteImage, AppearsWholeOrNotAtAll) {
  TempDir dir;
  const Picture p = picture(9, 7);
  std::string error;
  const fs::path target = dir.path() / "out.png";
  { std::ofstream(target) << "old"; }
  ASSERT_TRUE(write(target, Format::png, p, {}, error)) << error;
  EXPECT_NE(file_bytes(target), std::vector<std::uint8_t>({'o', 'l', 'd'}));
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

  EXPECT_FALSE(write(dir.path() / "missing" / "out.png", Format::png, p, {}, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(write(dir.path() / "out.x", Format::other, p, {}, error));
  EXPECT_FALSE(error.empty());
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1) << "a temporary file was left behind";
}

TEST(FormatFromExtension, NamesTheFiveWritableFormats) {
  const struct {
    const char* path;
    std::optional<Format> format;
  } cases[] = {{"a.png", Format::png},  {"b.JPG", Format::jpeg},     {"c.jpeg", Format::jpeg},
               {"d.Tif", Format::tiff}, {"e.tiff", Format::tiff},    {"f.webp", Format::webp},
               {"g.BMP", Format::bmp},  {"dir.png/h", std::nullopt}, {"i.ppm", std::nullopt},
               {"png", std::nullopt},   {"j.", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(dehaze::io::format_from_extension(c.path), c.format) << c.path;
}

// Many threads decoding and encoding at once give what one thread gives.
TEST(ImageIo, ManyThreadsAtOnce) {
  TempDir dir;
  const Picture p = picture(64, 48);
  const Format formats[] = {Format::png, Format::jpeg, Format::tiff, Format::webp, Format::bmp};
  std::vector<dehaze::io::DecodedImage> expected;
  std::string error;
  for (const Format format : formats) {
    const fs::path path = dir.path() / ("in" + std::to_string(static_cast<int>(format)));
    ASSERT_TRUE(write(path, format, p, {}, error)) << error;
    expected.emplace_back();
    ASSERT_TRUE(dehaze::io::read_image(path.string(), expected.back(), error)) << error;
  }
  // A format through the plug-in too, which the threads may be the first
  // to load, all at once.
  const fs::path ppm = dir.path() / "in.ppm";
  const std::vector<std::uint8_t> ppm_pixels = packed(p);
  ASSERT_TRUE(cv::imwrite(ppm.string(), cv::Mat(p.height, p.width, CV_8UC3,
                                                const_cast<std::uint8_t*>(ppm_pixels.data()))));
  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        const int which = (t + round) % 5;
        std::string thread_error;
        const fs::path in = dir.path() / ("in" + std::to_string(static_cast<int>(formats[which])));
        dehaze::io::DecodedImage image;
        if (!dehaze::io::read_image(in.string(), image, thread_error) ||
            image.pixels != expected[which].pixels) {
          ++mismatches[t];
        }
        dehaze::io::DecodedImage other;
        if (!dehaze::io::read_image(ppm.string(), other, thread_error) ||
            !std::equal(other.pixels.begin(), other.pixels.end(), ppm_pixels.begin(),
                        ppm_pixels.end())) {
          ++mismatches[t];
        }
        const fs::path out = dir.path() / ("out" + std::to_string(t));
        if (!write(out, formats[which], p, {}, thread_error)) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
