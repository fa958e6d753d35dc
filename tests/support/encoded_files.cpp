#include "support/encoded_files.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

std::vector<std::uint16_t> pattern_samples(int width, int height, int channels, int maximum) {
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const long value = (x * 37L + y * 11L + c * 71L + (x * y) % 13 * 19) * (maximum + 1) / 256;
        samples[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint16_t>(value % (maximum + 1));
      }
    }
  }
  return samples;
}

namespace {

void append_png(png_structp png, png_bytep data, png_size_t size) {
  FileBytes* out = static_cast<FileBytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

}  // namespace

FileBytes png_file(int width, int height, const PngLayout& layout) {
  FileBytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png_file");
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, width, height, layout.bit_depth, layout.colour_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const int channels = layout.colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : layout.colour_type == PNG_COLOR_TYPE_PALETTE    ? 1
                       : layout.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : layout.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                                                                         : 4;
  const int maximum = (1 << layout.bit_depth) - 1;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  if (layout.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i <= maximum; ++i) {
      palette.push_back({static_cast<png_byte>(i * 53), static_cast<png_byte>(255 - i * 29),
                         static_cast<png_byte>(i * 97 + 11)});
      alphas.push_back(static_cast<png_byte>(i * 41));
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (layout.transparency) {
    png_color_16 colour{};
    colour.gray = colour.red = static_cast<png_uint_16>(maximum / 3);
    colour.green = colour.blue = static_cast<png_uint_16>(maximum / 2);
    png_set_tRNS(png, info, alphas.empty() ? nullptr : alphas.data(),
                 static_cast<int>(alphas.size()), alphas.empty() ? &colour : nullptr);
  }
  png_write_info(png, info);
  if (layout.bit_depth == 16) png_set_swap(png);
  if (layout.bit_depth < 8) png_set_packing(png);
  const std::vector<std::uint16_t> samples = pattern_samples(width, height, channels, maximum);
  const int bytes = layout.bit_depth == 16 ? 2 : 1;
  std::vector<png_byte> image(samples.size() * bytes);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (bytes == 2) {
      std::memcpy(&image[2 * i], &samples[i], 2);
    } else {
      image[i] = static_cast<png_byte>(samples[i]);
    }
  }
  std::vector<png_bytep> rows(height);
  for (int y = 0; y < height; ++y)
    rows[y] = image.data() + static_cast<std::size_t>(y) * width * channels * bytes;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

FileBytes jpeg_file(int width, int height, const JpegLayout& layout) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = layout.components;
  info.in_color_space = layout.components == 1   ? JCS_GRAYSCALE
                        : layout.components == 3 ? JCS_RGB
                                                 : JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (layout.components == 4) {
    jpeg_set_colorspace(&info, layout.ycck ? JCS_YCCK : JCS_CMYK);
    info.write_Adobe_marker = layout.adobe_marker ? TRUE : FALSE;
  }
  info.comp_info[0].h_samp_factor = layout.h_sampling;
  info.comp_info[0].v_samp_factor = layout.v_sampling;
  if (layout.progressive) jpeg_simple_progression(&info);
  info.restart_in_rows = layout.restart_rows;
  jpeg_start_compress(&info, TRUE);
  const std::vector<std::uint16_t> samples = pattern_samples(width, height, layout.components, 255);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * layout.components);
  while (info.next_scanline < info.image_height) {
    const std::size_t start = static_cast<std::size_t>(info.next_scanline) * row.size();
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<JSAMPLE>(samples[start + i]);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  FileBytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

FileBytes with_app_segment(const FileBytes& jpeg, int app, const FileBytes& payload) {
  FileBytes out(jpeg.begin(), jpeg.begin() + 2);
  const std::size_t length = payload.size() + 2;
  out.insert(out.end(),
             {0xff, static_cast<std::uint8_t>(0xe0 + app), static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

FileBytes exif_block(int orientation, bool big_endian, bool prefix, bool make_before) {
  FileBytes out;
  const auto u16 = [&](std::uint32_t v) {
    if (big_endian) {
      out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
      out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
  };
  const auto u32 = [&](std::uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xffff);
    } else {
      u16(v & 0xffff);
      u16(v >> 16);
    }
  };
  if (prefix) out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  const std::size_t base = out.size();
  out.insert(out.end(), big_endian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                   : std::initializer_list<std::uint8_t>{'I', 'I'});
  u16(0x2a);
  u32(8);
  const char make[] = "Dehaze Test Camera";
  const int entries = make_before ? 2 : 1;
  u16(entries);
  const std::uint32_t strings = 8 + 2 + 12 * entries + 4;
  if (make_before) {
    u16(0x010f);
    u16(2);
    u32(sizeof make);
    u32(strings);
  }
  u16(0x0112);
  u16(3);
  u32(1);
  u16(static_cast<std::uint32_t>(orientation));
  u16(0);
  u32(0);  // no next directory
  if (make_before) out.insert(out.end(), make, make + sizeof make);
  (void)base;
  return out;
}

namespace {

struct TiffMemory {
  FileBytes bytes;
  toff_t position = 0;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
  TiffMemory* m = static_cast<TiffMemory*>(h);
  const tmsize_t n = std::min<tmsize_t>(
      size, static_cast<tmsize_t>(m->bytes.size()) - static_cast<tmsize_t>(m->position));
  if (n <= 0) return 0;
  std::memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += n;
  return n;
}

tmsize_t tiff_write(thandle_t h, void* buffer, tmsize_t size) {
  TiffMemory* m = static_cast<TiffMemory*>(h);
  if (m->position + size > m->bytes.size()) m->bytes.resize(m->position + size);
  std::memcpy(m->bytes.data() + m->position, buffer, size);
  m->position += size;
  return size;
}

toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  TiffMemory* m = static_cast<TiffMemory*>(h);
  m->position = (whence == SEEK_CUR   ? m->position
                 : whence == SEEK_END ? m->bytes.size()
                                      : 0) +
                offset;
  return m->position;
}

int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffMemory*>(h)->bytes.size();
}
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

}  // namespace

FileBytes tiff_file(int width, int height, const TiffLayout& layout) {
  TiffMemory memory;
  TIFF* tiff = TIFFClientOpen("test", "w", &memory, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (tiff == nullptr) throw std::runtime_error("tiff_file");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.orientation != 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
  const int colour = layout.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (layout.samples > colour) {
    std::uint16_t extra = static_cast<std::uint16_t>(layout.extra_sample);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<std::uint16_t> red, green, blue;
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    const int entries = 1 << layout.bits;
    for (int i = 0; i < entries; ++i) {
      red.push_back(static_cast<std::uint16_t>(i * 53 % 256 * 257));
      green.push_back(static_cast<std::uint16_t>((255 - i * 29 % 256) * 257));
      blue.push_back(static_cast<std::uint16_t>((i * 97 + 11) % 256 * 257));
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  const int maximum = (1 << layout.bits) - 1;
  const std::vector<std::uint16_t> samples =
      pattern_samples(width, height, layout.samples, maximum);
  const int bytes = layout.bits / 8;
  std::vector<std::uint8_t> image(samples.size() * bytes);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (bytes == 2) {
      std::memcpy(&image[2 * i], &samples[i], 2);
    } else {
      image[i] = static_cast<std::uint8_t>(samples[i]);
    }
  }
  const std::size_t row = static_cast<std::size_t>(width) * layout.samples * bytes;
  if (layout.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, layout.tile);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tile) * layout.tile *
                                   layout.samples * bytes);
    for (int ty = 0; ty < height; ty += layout.tile) {
      for (int tx = 0; tx < width; tx += layout.tile) {
        std::fill(tile.begin(), tile.end(), 0);
        const std::size_t pixel = static_cast<std::size_t>(layout.samples) * bytes;
        for (int y = 0; y < layout.tile && ty + y < height; ++y) {
          for (int x = 0; x < layout.tile && tx + x < width; ++x) {
            std::memcpy(&tile[(static_cast<std::size_t>(y) * layout.tile + x) * pixel],
                        &image[(ty + y) * row + (tx + x) * pixel], pixel);
          }
        }
        TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
      }
    }
  } else {
    TIFFSetField(
        tiff, TIFFTAG_ROWSPERSTRIP,
        layout.rows_per_strip != 0 ? layout.rows_per_strip : TIFFDefaultStripSize(tiff, 0));
    for (int y = 0; y < height; ++y) TIFFWriteScanline(tiff, &image[y * row], y, 0);
  }
  TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
  return memory.bytes;
}

FileBytes webp_file(int width, int height, const WebpLayout& layout) {
  const int channels = layout.alpha ? 4 : 3;
  const std::vector<std::uint16_t> samples = pattern_samples(width, height, channels, 255);
  std::vector<std::uint8_t> pixels(samples.begin(), samples.end());
  std::uint8_t* encoded = nullptr;
  std::size_t size = 0;
  if (layout.lossless) {
    size = layout.alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &encoded)
                        : WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &encoded);
  } else {
    size = layout.alpha ? WebPEncodeRGBA(pixels.data(), width, height, width * 4, 80, &encoded)
                        : WebPEncodeRGB(pixels.data(), width, height, width * 3, 80, &encoded);
  }
  FileBytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}
