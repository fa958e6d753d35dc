// PNG through libpng, with the transformations cv::imread asks for (16 to
// 8 bits by stripping, alpha stripped, palettes and low grey depths
// expanded, BGR order), and the EXIF turn OpenCV applies to an eXIf chunk.
// Truncated data and failed checksums are refused; warnings go nowhere.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "io/codecs.h"
#include "io/exif_orientation.h"
#include "io/limits.h"
#include "io/orientation_probe.h"

namespace dehaze::io::detail {

namespace {

struct ReadState {
  FileData file;
  std::size_t position = 0;
  bool damaged = false;  // a checksum failed somewhere
  std::string message;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  ReadState* state = static_cast<ReadState*>(png_get_error_ptr(png));
  if (state != nullptr) state->message = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  ReadState* state = static_cast<ReadState*>(png_get_error_ptr(png));
  // A failed CRC of an ancillary chunk or a failed zlib check of the data
  // arrive as warnings; both mean the file is damaged.
  if (std::strstr(message, "CRC") != nullptr || std::strstr(message, "data check") != nullptr) {
    state->damaged = true;
  }
}

void read_bytes(png_structp png, png_bytep out, png_size_t size) {
  ReadState* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (size > state->file.size() - state->position) png_error(png, "truncated PNG data");
  std::memcpy(out, state->file.data() + state->position, size);
  state->position += size;
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end = nullptr;
  ~Reader() { png_destroy_read_struct(&png, &info, &end); }
};

void collect_metadata(png_structp png, png_infop info, png_infop end, Metadata& metadata) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) != 0) {
    metadata.icc.assign(profile, profile + profile_size);
  }
  for (png_infop where : {info, end}) {
    png_textp texts = nullptr;
    const int count = png_get_text(png, where, &texts, nullptr);
    for (int i = 0; i < count && metadata.xmp.empty(); ++i) {
      if (std::strcmp(texts[i].key, "XML:com.adobe.xmp") == 0) {
        const std::size_t size = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                     ? texts[i].itxt_length
                                     : texts[i].text_length;
        metadata.xmp.assign(texts[i].text, texts[i].text + size);
      }
    }
  }
}

// The eXIf payload cv::imread parses: the one before the image data, else
// the one after.
std::span<const std::uint8_t> exif_of(png_structp png, png_infop info, png_infop end) {
  for (png_infop where : {info, end}) {
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_valid(png, where, PNG_INFO_eXIf) != 0 &&
        png_get_eXIf_1(png, where, &size, &exif) != 0 && exif != nullptr && size > 0) {
      return {exif, size};
    }
  }
  return {};
}

// Whether an eXIf chunk follows the image data, where a header read does
// not reach.
bool exif_after_image_data(FileData file) {
  bool data_seen = false;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint64_t length = (static_cast<std::uint64_t>(file[at]) << 24) |
                                 (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
    const char* type = reinterpret_cast<const char*>(file.data() + at + 4);
    if (std::memcmp(type, "IDAT", 4) == 0) data_seen = true;
    if (data_seen && std::memcmp(type, "eXIf", 4) == 0) return true;
    at += 12 + length;
  }
  return false;
}

// The orientation cv::imread applies for an eXIf payload; OpenCV itself
// is asked when the block leaves it uncertain.
std::optional<int> orientation_of(std::span<const std::uint8_t> exif) {
  const std::optional<int> orientation = opencv_orientation(exif);
  return orientation ? orientation : probe_png_orientation(exif);
}

Outcome run_decode(Reader& r, ReadState& state, bool header_only, DecodedImage& image,
                   std::vector<png_bytep>& rows, std::string& error) {
  if (setjmp(png_jmpbuf(r.png)) != 0) {
    const bool truncated = state.message == "truncated PNG data";
    error = truncated                                        ? "truncated PNG data"
            : state.message.find("CRC") != std::string::npos ? "PNG checksum mismatch"
            : state.message == "Out of memory"               ? kOutOfMemory
                                                             : kCorrupt;
    return Outcome::failed;
  }
  png_set_read_fn(r.png, &state, read_bytes);
  // The profile is carried, never applied: libpng's check of sRGB profiles
  // would only drop well-known ones.
  png_set_option(r.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  // A bad CRC in an ancillary chunk is an error too, not a dropped chunk.
  png_set_crc_action(r.png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &bit_depth, &colour_type, nullptr, nullptr, nullptr);
  if (!size_is_acceptable(width, height, error)) return Outcome::failed;
  // The eXIf chunk may come after the image data, which a header read does
  // not reach; an eXIf chunk before it decides the size.
  if (header_only) {
    if (exif_after_image_data(state.file)) return Outcome::delegate;
    const std::span<const std::uint8_t> exif = exif_of(r.png, r.info, r.end);
    const std::optional<int> orientation = orientation_of(exif);
    if (!orientation) return Outcome::delegate;
    const bool transposes = orientation_transposes(*orientation);
    image.width = static_cast<int>(transposes ? height : width);
    image.height = static_cast<int>(transposes ? width : height);
    return Outcome::decoded;
  }

  if (bit_depth == 16) png_set_strip_16(r.png);
  png_set_strip_alpha(r.png);
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8)
    png_set_expand_gray_1_2_4_to_8(r.png);
  if ((colour_type & PNG_COLOR_MASK_COLOR) != 0) {
    png_set_bgr(r.png);
  } else {
    png_set_gray_to_rgb(r.png);
  }
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);

  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE) {
    image.pixels.resize(row_bytes * height);
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + row_bytes * y;
    png_read_image(r.png, rows.data());
  } else {
    // Reserved, not filled: rows are added as they are decoded, so that a
    // header promising a huge picture costs nothing until its data comes.
    image.pixels.reserve(row_bytes * height);
    for (png_uint_32 y = 0; y < height; ++y) {
      image.pixels.resize(image.pixels.size() + row_bytes);
      png_read_row(r.png, image.pixels.data() + row_bytes * y, nullptr);
    }
  }
  png_read_end(r.png, r.end);
  if (state.damaged) {
    error = "PNG checksum mismatch";
    return Outcome::failed;
  }
  collect_metadata(r.png, r.info, r.end, image.metadata);
  const std::span<const std::uint8_t> exif = exif_of(r.png, r.info, r.end);
  image.metadata.exif.assign(exif.begin(), exif.end());
  const std::optional<int> orientation = orientation_of(exif);
  if (!orientation) return Outcome::delegate;
  int w = static_cast<int>(width), h = static_cast<int>(height);
  apply_orientation(*orientation, w, h, image.pixels);
  image.width = w;
  image.height = h;
  return Outcome::decoded;
}

struct WriteState {
  PixelBytes* out;
  std::string message;
};

[[noreturn]] void on_write_error(png_structp png, png_const_charp message) {
  static_cast<WriteState*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

void on_write_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep data, png_size_t size) {
  PixelBytes* out = static_cast<WriteState*>(png_get_io_ptr(png))->out;
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory while encoding");
  }
}

void flush_nothing(png_structp) {}

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Writer() { png_destroy_write_struct(&png, &info); }
};

bool run_encode(Writer& w, WriteState& state, const PixelsIn& in,
                const std::vector<std::uint8_t>& exif, const std::string& xmp,
                const Metadata* metadata, std::vector<png_bytep>& rows, std::string& error) {
  if (setjmp(png_jmpbuf(w.png)) != 0) {
    error = "cannot encode PNG: " + state.message;
    return false;
  }
  png_set_write_fn(w.png, &state, write_bytes, flush_nothing);
  // A profile libpng finds fault with is left out rather than failing the
  // file.
  png_set_benign_errors(w.png, 1);
  png_set_option(w.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(in.width),
               static_cast<png_uint_32>(in.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text xmp_text;
  if (metadata != nullptr) {
    if (!metadata->icc.empty()) {
      png_set_iCCP(w.png, w.info, "icc", PNG_COMPRESSION_TYPE_BASE, metadata->icc.data(),
                   static_cast<png_uint_32>(metadata->icc.size()));
    }
    if (!exif.empty()) {
      png_set_eXIf_1(w.png, w.info, static_cast<png_uint_32>(exif.size()),
                     const_cast<png_bytep>(exif.data()));
    }
    if (!metadata->xmp.empty()) {
      std::memset(&xmp_text, 0, sizeof xmp_text);
      xmp_text.compression = PNG_ITXT_COMPRESSION_NONE;
      xmp_text.key = const_cast<png_charp>("XML:com.adobe.xmp");
      xmp_text.text = const_cast<png_charp>(xmp.c_str());
      png_set_text(w.png, w.info, &xmp_text, 1);
    }
  }
  png_write_info(w.png, w.info);
  png_set_bgr(w.png);
  for (int y = 0; y < in.height; ++y) rows[y] = const_cast<png_bytep>(in.bgr + in.stride * y);
  png_write_image(w.png, rows.data());
  // Every chunk went before the image data; only IEND follows.
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

Outcome decode_png(FileData file, bool header_only, DecodedImage& image, std::string& error) {
  try {
    auto state = std::make_unique<ReadState>();
    state->file = file;
    Reader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error, on_warning);
    if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
    if (reader.info != nullptr) reader.end = png_create_info_struct(reader.png);
    if (reader.end == nullptr) {
      error = kOutOfMemory;
      return Outcome::failed;
    }
    std::vector<png_bytep> rows;
    return run_decode(reader, *state, header_only, image, rows, error);
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return Outcome::failed;
  }
}

bool encode_png(const PixelsIn& in, const Metadata* metadata, PixelBytes& out, std::string& error) {
  try {
    WriteState state{&out, {}};
    const std::vector<std::uint8_t> exif = upright_exif(metadata);
    // libpng measures the text itself: it must end in a zero.
    const std::string xmp =
        metadata != nullptr ? std::string(metadata->xmp.begin(), metadata->xmp.end()) : "";
    std::vector<png_bytep> rows(static_cast<std::size_t>(in.height));
    Writer writer;
    writer.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_write_error, on_write_warning);
    if (writer.png != nullptr) writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr) {
      error = "out of memory while encoding";
      return false;
    }
    return run_encode(writer, state, in, exif, xmp, metadata, rows, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory while encoding";
    return false;
  }
}

}  // namespace dehaze::io::detail
