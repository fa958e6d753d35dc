// The executable on files it cannot use and on unusual files it must use.
// A file it cannot use ends the run with status 1, one line on standard
// error naming the file, nothing on standard output and no res.bmp; every
// decodable file, whatever its depth, channels or size, gives res.bmp of its
// size. No input may end the process with a signal.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Binary mode keeps the bytes exactly as given, with no newline translation. An empty vector still
// creates the file, with length zero.
void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Appends the value most significant byte first, the order PNG uses for its integers: 30000 is
// 0x7530 and becomes 00 00 75 30.
void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// CRC-32 of the bytes from begin to the end of the vector, computed bit by bit without a table.
std::uint32_t crc32(const Bytes& bytes, std::size_t begin) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = begin; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    // The bracketed subtraction is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied only for a set bit, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The length field counts the data alone, while the checksum covers type and data. That is why
// start is taken after the length has been written. The type must have at least four characters.
void append_chunk(Bytes& png, const char* type, const Bytes& data) {
  append_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  append_u32(png, crc32(png, start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
Bytes zlib_stored(const Bytes& raw) {
  Bytes out{0x78, 0x01};
  std::size_t pos = 0;
  // The body runs at least once, so empty input still yields a final block of length zero and the
  // stream stays well formed.
  do {
    // A stored block keeps its length in 16 bits, so longer input is split: 70000 bytes become
    // blocks of 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(raw.size() - pos, 65535);
    // The low bit marks the last block, and the zero bits above it select the stored type.
    out.push_back(pos + n == raw.size() ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    // The complement of the length must follow the length, also low byte first, unlike the
    // big-endian integers elsewhere in the file.
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
               raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed bytes, which ends a zlib stream. Reducing at each step keeps both
  // sums below 65521, so they fit the two halves of one 32-bit word.
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  append_u32(out, (b << 16) | a);
  return out;
}

// A PNG file with the given header fields and scanline bytes (filter bytes
// included); `palette` adds a PLTE chunk.
Bytes png_file(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type,
               const Bytes& scanlines, const Bytes& palette = {}) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  append_u32(header, width);
  append_u32(header, height);
  // Eight bits per sample, the colour type, then zero for compression, filter method and
  // interlacing.
  header.insert(header.end(), {8, colour_type, 0, 0, 0});
  append_chunk(png, "IHDR", header);
  // The palette has to come before the image data that indexes it.
  if (!palette.empty()) append_chunk(png, "PLTE", palette);
  append_chunk(png, "IDAT", zlib_stored(scanlines));
  append_chunk(png, "IEND", {});
  return png;
}

// A width x height image of `type` whose samples vary in both directions
// and between channels.
cv::Mat pattern(int width, int height, int type) {
  cv::Mat image(height, width, type);
  const int channels = image.channels();
  const bool wide = image.depth() == CV_16U;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // For x = 1, y = 2, c = 1 this gives 37 + 22 + 71 = 130.
        const int value = (x * 37 + y * 11 + c * 71) % 256;
        if (wide) {
          // Multiplying by 257 repeats the byte in both halves and spreads 0..255 over 0..65535:
          // 130 becomes 33410, which is 0x8282.
          image.ptr<std::uint16_t>(y)[x * channels + c] = static_cast<std::uint16_t>(value * 257);
        } else {
          image.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return image;
}

// A failed encoding is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value.
Bytes encoded(const char* extension, const cv::Mat& image) {
  Bytes bytes;
  EXPECT_TRUE(cv::imencode(extension, image, bytes)) << extension;
  return bytes;
}

// The minimum stops resize from padding the data with zeros when keep exceeds the size.
Bytes truncated(Bytes bytes, std::size_t keep) {
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

// A file written by cv::imwrite.
std::function<fs::path(const fs::path&)> imwritten(const std::string& name, int width, int height,
                                                   int type) {
  // Captures by value, since the closure sits in the case table and runs long after the arguments
  // are gone.
  return [=](const fs::path& dir) {
    const fs::path path = dir / name;
    EXPECT_TRUE(cv::imwrite(path.string(), pattern(width, height, type))) << path;
    return path;
  };
}

// The bytes are produced only when the test calls the closure, so building the case table encodes
// nothing.
std::function<fs::path(const fs::path&)> crafted(const std::string& name,
                                                 std::function<Bytes()> bytes) {
  return [=](const fs::path& dir) {
    const fs::path path = dir / name;
    write_file(path, bytes());
    return path;
  };
}

struct InputCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;  // creates the input in dir, returns its path
  int width;                                          // 0: the file must be refused
  int height;
};

// Cases with size 0, 0 must be refused; the others give the expected size of res.bmp. The huge
// header case declares 30000 x 30000 pixels but carries 1 + 90000 / 100 = 901 scanline bytes,
// where a single row would need 90001.
const InputCase kCases[] = {
    {"empty_file", crafted("empty.png", [] { return Bytes{}; }), 0, 0},
    {"text_file",
     crafted("notes.txt",
             [] {
               const std::string text = "not an image, just some text\n";
               return Bytes(text.begin(), text.end());
             }),
     0, 0},
    {"text_named_png",
     crafted("text.png",
             [] {
               const std::string text = "hello\n";
               return Bytes(text.begin(), text.end());
             }),
     0, 0},
    {"truncated_png",
     crafted("cut.png",
             [] {
               const Bytes whole = encoded(".png", pattern(40, 30, CV_8UC3));
               return truncated(whole, whole.size() / 2);
             }),
     0, 0},
    // Cut inside the headers, before any scan data: the decoder has no
    // picture to give.
    {"truncated_jpeg",
     crafted("cut.jpg", [] { return truncated(encoded(".jpg", pattern(40, 30, CV_8UC3)), 200); }),
     0, 0},
    {"directory",
     [](const fs::path& dir) {
       // The image extension makes the name look usable, so the refusal has to come from what the
       // path is.
       fs::create_directory(dir / "folder.png");
       return dir / "folder.png";
     },
     0, 0},
    {"huge_header_png",
     crafted("huge.png", [] { return png_file(30000, 30000, 2, Bytes(1 + 3 * 30000 / 100, 0)); }),
     0, 0},
    {"missing_file", [](const fs::path& dir) { return dir / "no such file.png"; }, 0, 0},

    {"spaces_and_non_ascii",
     imwritten("haze in the valley, \xc3\xa9t\xc3\xa9 \xe9\x9b\xbe.png", 23, 17, CV_8UC3), 23, 17},
    {"grey", imwritten("grey.png", 31, 20, CV_8UC1), 31, 20},
    {"sixteen_bit", imwritten("deep.png", 20, 31, CV_16UC3), 20, 31},
    {"alpha", imwritten("alpha.png", 33, 18, CV_8UC4), 33, 18},
    {"palette",
     crafted("palette.png",
             [] {
               Bytes scanlines;
               for (int y = 0; y < 4; ++y) {
                 // Each row starts with filter type 0, meaning its bytes are stored unfiltered.
                 // The four rows thus take 6 bytes each.
                 scanlines.push_back(0);
                 for (int x = 0; x < 5; ++x)
                   scanlines.push_back(static_cast<std::uint8_t>((x + y) % 3));
               }
               // Colour type 3 makes each sample an index; the nine palette bytes are three RGB
               // entries, matching the indices 0 to 2.
               return png_file(5, 4, 3, scanlines, {200, 10, 10, 10, 200, 10, 250, 250, 240});
             }),
     5, 4},
    {"one_pixel", imwritten("one.png", 1, 1, CV_8UC3), 1, 1},
    {"one_row", imwritten("row.png", 57, 1, CV_8UC3), 57, 1},
    {"one_column", imwritten("column.png", 1, 57, CV_8UC3), 1, 57},
    {"jpeg", imwritten("photo.jpg", 45, 29, CV_8UC3), 45, 29},
    {"bmp", imwritten("picture.bmp", 13, 9, CV_8UC3), 13, 9},
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const InputCase& input, std::ostream* os) {
  *os << input.name;
}

class InputFile : public testing::TestWithParam<InputCase> {};

// Each case gets its own directory, which is also the tool's working directory, so a res.bmp found
// there can only come from this run.
TEST_P(InputFile, RefusedCleanlyOrProcessed) {
  const InputCase& input = GetParam();
  TempDir dir;
  const fs::path path = input.make(dir.path());
  const fs::path result = dir.path() / "res.bmp";

  const ToolRun run = run_dehaze({path.string()}, {.working_dir = dir.path()});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status << "\n" << run.err;

  if (input.width == 0) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.back(), '\n') << run.err;
    EXPECT_NE(run.err.find(path.string()), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(result));
    return;
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("airlight= ", 0), 0u) << run.out;
  // Reading unchanged keeps the file's own channel count; the default mode would convert to three
  // channels and make the last check meaningless.
  const cv::Mat written = cv::imread(result.string(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(written.empty()) << "no readable res.bmp";
  EXPECT_EQ(written.cols, input.width);
  EXPECT_EQ(written.rows, input.height);
  EXPECT_EQ(written.channels(), 3);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tool, InputFile, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
