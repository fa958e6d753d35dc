// JPEG through libjpeg-turbo, with the settings cv::imread uses (default
// IDCT and upsampling; CMYK and YCCK turned to BGR by OpenCV's formula),
// and the EXIF turn OpenCV applies. A file whose data ends early is
// refused, and the library's warnings go nowhere.

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "io/codecs.h"
#include "io/exif_orientation.h"
#include "io/limits.h"
#include "io/orientation_probe.h"

namespace dehaze::io::detail {

namespace {

constexpr int kApp1 = JPEG_APP0 + 1;
constexpr int kApp2 = JPEG_APP0 + 2;
constexpr char kExifPrefix[] = "Exif\0";  // with the terminating zero: six bytes
constexpr std::size_t kExifPrefixSize = 6;
constexpr char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";  // and a zero
constexpr std::size_t kXmpPrefixSize = sizeof kXmpPrefix;

struct ErrorState {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
};

[[noreturn]] void on_error(j_common_ptr info) {
  ErrorState* state = reinterpret_cast<ErrorState*>(info->err);
  info->err->format_message(info, state->message);
  std::longjmp(state->jump, 1);
}

// Warnings and traces are dropped, but data that ends early ends the
// decode: libjpeg would fill the rest of the picture with grey.
void on_message(j_common_ptr info, int level) {
  ErrorState* state = reinterpret_cast<ErrorState*>(info->err);
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    state->truncated = true;
    std::longjmp(state->jump, 1);
  }
}

void silent_output(j_common_ptr) {}

void install_handlers(ErrorState& state, jpeg_error_mgr*& slot) {
  slot = jpeg_std_error(&state.manager);
  state.manager.error_exit = on_error;
  state.manager.emit_message = on_message;
  state.manager.output_message = silent_output;
}

bool has_prefix(const jpeg_saved_marker_ptr marker, const char* prefix, std::size_t size) {
  return marker->data_length >= size && std::memcmp(marker->data, prefix, size) == 0;
}

// The first APP1 segment's payload, whatever it holds: cv::imread parses
// it as EXIF, six bytes in.
std::span<const std::uint8_t> first_app1(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == kApp1) return {marker->data, marker->data_length};
  }
  return {};
}

// The orientation cv::imread applies; OpenCV itself is asked when the
// block leaves it uncertain. Empty when even that fails.
std::optional<int> orientation_of(const jpeg_decompress_struct& info) {
  const std::span<const std::uint8_t> app1 = first_app1(info);
  if (app1.size() <= kExifPrefixSize) return 1;
  const std::optional<int> orientation = opencv_orientation(app1.subspan(kExifPrefixSize));
  return orientation ? orientation : probe_jpeg_orientation(app1);
}

void collect_metadata(jpeg_decompress_struct& info, Metadata& metadata) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != kApp1) continue;
    if (metadata.exif.empty() && has_prefix(marker, kExifPrefix, kExifPrefixSize)) {
      metadata.exif.assign(marker->data + kExifPrefixSize, marker->data + marker->data_length);
    } else if (metadata.xmp.empty() && has_prefix(marker, kXmpPrefix, kXmpPrefixSize)) {
      metadata.xmp.assign(marker->data + kXmpPrefixSize, marker->data + marker->data_length);
    }
  }
  JOCTET* icc = nullptr;
  unsigned int icc_size = 0;
  if (jpeg_read_icc_profile(&info, &icc, &icc_size) && icc != nullptr) {
    metadata.icc.assign(icc, icc + icc_size);
  }
  std::free(icc);
}

// OpenCV's CMYK to BGR: each ink scaled by the black channel.
void cmyk_to_bgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    bgr[2] = static_cast<std::uint8_t>(k - ((255 - c) * k >> 8));
    bgr[1] = static_cast<std::uint8_t>(k - ((255 - m) * k >> 8));
    bgr[0] = static_cast<std::uint8_t>(k - ((255 - y) * k >> 8));
  }
}

struct Decompressor {
  jpeg_decompress_struct info;
  Decompressor() { std::memset(&info, 0, sizeof info); }
  ~Decompressor() { jpeg_destroy_decompress(&info); }
};

// The decode proper; every libjpeg call that can fail lies between the
// setjmp and the end of this function, which owns nothing that needs
// unwinding. `row` is the caller's scratch row for CMYK.
Outcome run_decode(Decompressor& d, ErrorState& state, FileData file, bool header_only,
                   DecodedImage& image, std::vector<std::uint8_t>& row, std::string& error,
                   bool& rows_complete) {
  jpeg_decompress_struct& info = d.info;
  if (setjmp(state.jump) != 0) {
    if (state.truncated) {
      error = "truncated JPEG data";
      return Outcome::failed;
    }
    // An error after the last row (in the trailer) leaves the picture as
    // cv::imread keeps it.
    if (rows_complete) return Outcome::delegate;
    error = state.manager.msg_code == JERR_OUT_OF_MEMORY ? kOutOfMemory : kCorrupt;
    return Outcome::failed;
  }
  install_handlers(state, info.err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_save_markers(&info, kApp1, 0xffff);
  jpeg_save_markers(&info, kApp2, 0xffff);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    error = kCorrupt;
    return Outcome::failed;
  }
  if (!size_is_acceptable(info.image_width, info.image_height, error)) return Outcome::failed;
  // An uncertain orientation still decodes the whole file, so that damaged
  // data is refused here before OpenCV is asked for its picture.
  const std::optional<int> orientation = orientation_of(info);
  if (!orientation && header_only) return Outcome::delegate;
  const int width = static_cast<int>(info.image_width);
  const int height = static_cast<int>(info.image_height);
  const bool transposes = orientation_transposes(orientation.value_or(1));
  image.width = transposes ? height : width;
  image.height = transposes ? width : height;
  collect_metadata(info, image.metadata);
  if (header_only) return Outcome::decoded;

  const bool cmyk = info.num_components == 4;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // Reserved, not filled: rows are added as they are decoded, so that a
  // header promising a huge picture costs nothing until its data comes.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  image.pixels.reserve(row_bytes * height);
  if (cmyk) row.resize(static_cast<std::size_t>(width) * 4);
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    image.pixels.resize(image.pixels.size() + row_bytes);
    std::uint8_t* out = image.pixels.data() + image.pixels.size() - row_bytes;
    JSAMPROW target = cmyk ? row.data() : out;
    if (jpeg_read_scanlines(&info, &target, 1) != 1) {
      error = kCorrupt;
      return Outcome::failed;
    }
    if (cmyk) cmyk_to_bgr(row.data(), out, width);
  }
  rows_complete = true;
  jpeg_finish_decompress(&info);
  if (!orientation) return Outcome::delegate;
  int w = width, h = height;
  apply_orientation(*orientation, w, h, image.pixels);
  return Outcome::decoded;
}

struct Compressor {
  jpeg_compress_struct info;
  Compressor() { std::memset(&info, 0, sizeof info); }
  ~Compressor() { jpeg_destroy_compress(&info); }
};

struct MemoryBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~MemoryBuffer() { std::free(data); }
};

void write_marker(jpeg_compress_struct& info, int marker, const char* prefix,
                  std::size_t prefix_size, const std::vector<std::uint8_t>& payload) {
  constexpr std::size_t kMaxSegment = 65533;
  if (payload.empty() || payload.size() + prefix_size > kMaxSegment) return;
  jpeg_write_m_header(&info, marker, static_cast<unsigned int>(payload.size() + prefix_size));
  for (std::size_t i = 0; i < prefix_size; ++i) jpeg_write_m_byte(&info, prefix[i]);
  for (const std::uint8_t byte : payload) jpeg_write_m_byte(&info, byte);
}

bool run_encode(Compressor& c, ErrorState& state, const PixelsIn& in, int quality,
                const Metadata* metadata, MemoryBuffer& buffer, std::string& error) {
  jpeg_compress_struct& info = c.info;
  if (setjmp(state.jump) != 0) {
    error = std::string("cannot encode JPEG: ") + state.message;
    return false;
  }
  install_handlers(state, info.err);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer.data, &buffer.size);
  info.image_width = static_cast<JDIMENSION>(in.width);
  info.image_height = static_cast<JDIMENSION>(in.height);
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality < 1 ? 1 : quality > 100 ? 100 : quality, TRUE);
  info.optimize_coding = TRUE;
  jpeg_start_compress(&info, TRUE);
  if (metadata != nullptr) {
    write_marker(info, kApp1, kExifPrefix, kExifPrefixSize, upright_exif(metadata));
    write_marker(info, kApp1, kXmpPrefix, kXmpPrefixSize, metadata->xmp);
    if (!metadata->icc.empty()) {
      jpeg_write_icc_profile(&info, metadata->icc.data(),
                             static_cast<unsigned int>(metadata->icc.size()));
    }
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(in.bgr + in.stride * static_cast<std::ptrdiff_t>(info.next_scanline));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

Outcome decode_jpeg(FileData file, bool header_only, DecodedImage& image, std::string& error) {
  try {
    auto decompressor = std::make_unique<Decompressor>();
    auto state = std::make_unique<ErrorState>();
    std::vector<std::uint8_t> row;
    bool rows_complete = false;
    return run_decode(*decompressor, *state, file, header_only, image, row, error, rows_complete);
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return Outcome::failed;
  }
}

bool encode_jpeg(const PixelsIn& in, int quality, const Metadata* metadata, PixelBytes& out,
                 std::string& error) {
  try {
    auto compressor = std::make_unique<Compressor>();
    auto state = std::make_unique<ErrorState>();
    MemoryBuffer buffer;
    if (!run_encode(*compressor, *state, in, quality, metadata, buffer, error)) return false;
    out.insert(out.end(), buffer.data, buffer.data + buffer.size);
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory while encoding";
    return false;
  }
}

}  // namespace dehaze::io::detail
