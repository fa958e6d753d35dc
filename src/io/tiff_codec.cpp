// TIFF through libtiff, read the way cv::imread reads 8-bit colour: strip
// by strip or tile by tile through libtiff's RGBA reader, rows turned
// upright. Only the common layouts are read here (grey, RGB and palette,
// 8 or 16 bits, with or without alpha, uncompressed, LZW, Deflate or
// PackBits, top-left orientation); the rest go to OpenCV. Any error the
// library reports refuses the file: libtiff would go on with missing strips.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "io/codecs.h"
#include "io/limits.h"

namespace dehaze::io::detail {

namespace {

// A file in memory, readable and, for the encoder, growable.
struct MemoryStream {
  FileData input;
  PixelBytes* output = nullptr;
  toff_t position = 0;
  bool failed = false;  // an error was reported
  std::string message;

  std::size_t size() const { return output != nullptr ? output->size() : input.size(); }
  const std::uint8_t* data() const { return output != nullptr ? output->data() : input.data(); }
};

tmsize_t stream_read(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryStream* s = static_cast<MemoryStream*>(handle);
  if (s->position >= s->size()) return 0;
  const tmsize_t n = std::min<tmsize_t>(size, static_cast<tmsize_t>(s->size() - s->position));
  std::memcpy(buffer, s->data() + s->position, static_cast<std::size_t>(n));
  s->position += static_cast<toff_t>(n);
  return n;
}

tmsize_t stream_write(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryStream* s = static_cast<MemoryStream*>(handle);
  if (s->output == nullptr) return 0;
  try {
    if (s->position + static_cast<toff_t>(size) > s->output->size()) {
      s->output->resize(static_cast<std::size_t>(s->position) + static_cast<std::size_t>(size));
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memcpy(s->output->data() + s->position, buffer, static_cast<std::size_t>(size));
  s->position += static_cast<toff_t>(size);
  return size;
}

toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
  MemoryStream* s = static_cast<MemoryStream*>(handle);
  const toff_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->size() : 0;
  s->position = base + offset;
  return s->position;
}

int stream_close(thandle_t) {
  return 0;
}

toff_t stream_size(thandle_t handle) {
  return static_cast<MemoryStream*>(handle)->size();
}

// The whole input, mapped as libtiff maps a file it opens itself.
int stream_map(thandle_t handle, void** base, toff_t* size) {
  MemoryStream* s = static_cast<MemoryStream*>(handle);
  if (s->output != nullptr) return 0;
  *base = const_cast<std::uint8_t*>(s->input.data());
  *size = s->input.size();
  return 1;
}

void stream_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* format, va_list arguments) {
  MemoryStream* s = static_cast<MemoryStream*>(user);
  if (!s->failed) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    s->message = text;
  }
  s->failed = true;
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffHandle {
  TIFF* tiff = nullptr;
  ~TiffHandle() {
    if (tiff != nullptr) TIFFClose(tiff);
  }
};

struct Options {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  ~Options() { TIFFOpenOptionsFree(options); }
};

TIFF* open_stream(MemoryStream& stream, const char* mode) {
  Options options;
  if (options.options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.options, on_error, &stream);
  TIFFOpenOptionsSetWarningHandlerExtR(options.options, on_warning, &stream);
  return TIFFClientOpenExt("memory", mode, &stream, stream_read, stream_write, stream_seek,
                           stream_close, stream_size, stream_map, stream_unmap, options.options);
}

template <typename T>
T field_or(TIFF* tiff, ttag_t tag, T fallback) {
  T value = fallback;
  return TIFFGetField(tiff, tag, &value) != 0 ? value : fallback;
}

bool native_layout(TIFF* tiff, std::uint16_t photometric) {
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK;
  const std::uint16_t bits = field_or<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  const std::uint16_t samples =
      field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
  const std::uint16_t format =
      field_or<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  const std::uint16_t planar =
      field_or<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  const std::uint16_t compression =
      field_or<std::uint16_t>(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  const bool has_orientation = TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) != 0;
  if (format != SAMPLEFORMAT_UINT || planar != PLANARCONFIG_CONTIG) return false;
  if (has_orientation && orientation != ORIENTATION_TOPLEFT) return false;
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW &&
      compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE &&
      compression != COMPRESSION_PACKBITS) {
    return false;
  }
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
      return (bits == 8 || bits == 16) && (samples == 1 || samples == 2);
    case PHOTOMETRIC_RGB:
      return (bits == 8 || bits == 16) && (samples == 3 || samples == 4);
    case PHOTOMETRIC_PALETTE:
      return bits == 8 && samples == 1;
    default:
      return false;
  }
}

Outcome run_decode(TIFF* tiff, MemoryStream& stream, bool header_only, DecodedImage& image,
                   std::string& error) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t photometric = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0 ||
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0) {
    error = kCorrupt;
    return Outcome::failed;
  }
  if (!native_layout(tiff, photometric)) return Outcome::delegate;
  if (!size_is_acceptable(width, height, error)) return Outcome::failed;

  const bool tiled = TIFFIsTiled(tiff) != 0;
  std::uint32_t tile_width = width, tile_height = 0;
  if (tiled) {
    tile_width = field_or<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH, 0);
    tile_height = field_or<std::uint32_t>(tiff, TIFFTAG_TILELENGTH, 0);
  } else {
    tile_height = field_or<std::uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP, 0);
  }
  if (tile_width == 0) tile_width = width;
  if (tile_height == 0 || (!tiled && tile_height == UINT32_MAX)) tile_height = height;
  // cv::imread refuses tiles of 1 GiB or more as RGBA.
  if (static_cast<std::uint64_t>(tile_width) * tile_height * 4 >= (1ULL << 30)) {
    return Outcome::delegate;
  }
  char message[1024];
  if (TIFFRGBAImageOK(tiff, message) == 0) return Outcome::delegate;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);

  std::uint32_t profile_size = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile) != 0 && profile != nullptr) {
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(profile);
    image.metadata.icc.assign(bytes, bytes + profile_size);
  }
  std::uint32_t xmp_size = 0;
  void* xmp = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &xmp_size, &xmp) != 0 && xmp != nullptr) {
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(xmp);
    image.metadata.xmp.assign(bytes, bytes + xmp_size);
  }
  if (header_only) return Outcome::decoded;

  // Reserved, not filled: each band of rows is added as it is decoded, so
  // that a header promising a huge picture costs nothing until its data
  // comes.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  image.pixels.reserve(row_bytes * height);
  // A tile is read whole; a strip only as far as the picture goes.
  const std::uint32_t raster_rows = tiled ? tile_height : std::min(tile_height, height);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(tile_width) * raster_rows);
  for (std::uint32_t y = 0; y < height; y += tile_height) {
    const std::uint32_t rows = std::min(tile_height, height - y);
    image.pixels.resize(row_bytes * (y + rows));
    for (std::uint32_t x = 0; x < width; x += tile_width) {
      const std::uint32_t columns = std::min(tile_width, width - x);
      const std::uint8_t* start = reinterpret_cast<const std::uint8_t*>(raster.data());
      if (tiled) {
        if (TIFFReadRGBATile(tiff, x, y, raster.data()) == 0) stream.failed = true;
        // A partial tile fills the buffer from the bottom up.
        start += static_cast<std::size_t>(tile_height - rows) * tile_width * 4;
      } else if (TIFFReadRGBAStrip(tiff, y, raster.data()) == 0) {
        stream.failed = true;
      }
      if (stream.failed) {
        error = stream.message.find("Memory") != std::string::npos
                    ? kOutOfMemory
                    : "truncated or corrupt TIFF data";
        return Outcome::failed;
      }
      // The raster is bottom-up; each sample is R, G, B, A in memory order.
      for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint8_t* src = start + static_cast<std::size_t>(i) * tile_width * 4;
        std::uint8_t* dst =
            image.pixels.data() + (static_cast<std::size_t>(y + rows - 1 - i) * width + x) * 3;
        for (std::uint32_t c = 0; c < columns; ++c, src += 4, dst += 3) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
        }
      }
    }
  }
  return Outcome::decoded;
}

}  // namespace

Outcome decode_tiff(FileData file, bool header_only, DecodedImage& image, std::string& error) {
  try {
    MemoryStream stream;
    stream.input = file;
    TiffHandle handle;
    handle.tiff = open_stream(stream, "r");
    if (handle.tiff == nullptr || stream.failed) {
      error = kCorrupt;
      return Outcome::failed;
    }
    return run_decode(handle.tiff, stream, header_only, image, error);
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return Outcome::failed;
  }
}

bool encode_tiff(const PixelsIn& in, const Metadata* metadata, PixelBytes& out,
                 std::string& error) {
  try {
    PixelBytes file;
    MemoryStream stream;
    stream.output = &file;
    {
      TiffHandle handle;
      handle.tiff = open_stream(stream, "w");
      TIFF* tiff = handle.tiff;
      if (tiff == nullptr) {
        error = "cannot encode TIFF";
        return false;
      }
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(in.width));
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(in.height));
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
      if (metadata != nullptr && !metadata->icc.empty()) {
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(metadata->icc.size()),
                     metadata->icc.data());
      }
      if (metadata != nullptr && !metadata->xmp.empty()) {
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(metadata->xmp.size()),
                     metadata->xmp.data());
      }
      std::vector<std::uint8_t> row(static_cast<std::size_t>(in.width) * 3);
      for (int y = 0; y < in.height && !stream.failed; ++y) {
        const std::uint8_t* bgr = in.bgr + in.stride * y;
        for (int x = 0; x < in.width; ++x) {
          row[3 * x] = bgr[3 * x + 2];
          row[3 * x + 1] = bgr[3 * x + 1];
          row[3 * x + 2] = bgr[3 * x];
        }
        if (TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
          stream.failed = true;
      }
      if (!stream.failed && TIFFWriteDirectory(tiff) == 0) stream.failed = true;
    }
    if (stream.failed) {
      error = "cannot encode TIFF: " + stream.message;
      return false;
    }
    out.insert(out.end(), file.begin(), file.end());
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory while encoding";
    return false;
  }
}

}  // namespace dehaze::io::detail
