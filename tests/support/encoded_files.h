#pragma once

// Image files of every layout the native decoders must read as cv::imread
// does, written through the format libraries directly (OpenCV's writers
// cover few of them).

#include <cstdint>
#include <string>
#include <vector>

using FileBytes = std::vector<std::uint8_t>;

// A width x height picture of `channels` samples of `bits` (8 or 16) that
// varies in both directions and between channels, row-major, interleaved.
std::vector<std::uint16_t> pattern_samples(int width, int height, int channels, int maximum);

struct PngLayout {
  int colour_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
};
FileBytes png_file(int width, int height, const PngLayout& layout);

struct JpegLayout {
  int components = 3;                  // 1 grey, 3 YCbCr, 4 CMYK
  bool ycck = false;                   // four components stored as YCCK
  int h_sampling = 2, v_sampling = 2;  // of the first component
  bool progressive = false;
  int restart_rows = 0;      // restart interval in MCU rows
  bool adobe_marker = true;  // for four components
};
FileBytes jpeg_file(int width, int height, const JpegLayout& layout);

// `jpeg` with `segment` (marker 0xE0 + n and its payload) inserted after
// SOI, before every other segment.
FileBytes with_app_segment(const FileBytes& jpeg, int app, const FileBytes& payload);

// A TIFF-structured EXIF block (with the "Exif\0\0" prefix when asked) whose
// first directory holds a Make string and an orientation.
FileBytes exif_block(int orientation, bool big_endian, bool prefix, bool make_before = true);

struct TiffLayout {
  int photometric = 2;  // PHOTOMETRIC_*
  int samples = 3;
  int bits = 8;
  int compression = 1;     // COMPRESSION_*
  int rows_per_strip = 0;  // 0: libtiff's default
  int tile = 0;            // tile side, 0 for strips
  int extra_sample = 0;    // EXTRASAMPLE_* for the last sample when there is one beyond colour
  int orientation = 0;     // 0: no tag
};
FileBytes tiff_file(int width, int height, const TiffLayout& layout);

struct WebpLayout {
  bool lossless = false;
  bool alpha = false;
};
FileBytes webp_file(int width, int height, const WebpLayout& layout);
