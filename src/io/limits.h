#pragma once

#include <string>

namespace dehaze::io::detail {

// OpenCV's default caps on a decoded picture: each side at most 2^20, at
// most 2^30 pixels. Checked on the header, before any pixel buffer exists.
inline bool size_is_acceptable(long long width, long long height, std::string& error) {
  constexpr long long kMaxSide = 1LL << 20;
  constexpr long long kMaxPixels = 1LL << 30;
  if (width <= 0 || height <= 0) {
    error = "cannot decode image data (corrupt, truncated or too large)";
    return false;
  }
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    error = "image too large (" + std::to_string(width) + " x " + std::to_string(height) +
            " pixels; at most 2^30 pixels, 2^20 on a side)";
    return false;
  }
  return true;
}

inline constexpr char kCorrupt[] = "cannot decode image data (corrupt, truncated or too large)";
inline constexpr char kOutOfMemory[] = "out of memory while decoding";

}  // namespace dehaze::io::detail
