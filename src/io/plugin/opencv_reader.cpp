// The OpenCV plug-in: cv::imread for every format the image module does
// not decode itself. Kept apart so that only such files load OpenCV.

#include <cstdlib>
#include <cstring>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "io/opencv_reader_abi.h"

namespace {

// OpenCV's own log would print decoder trouble; the caller reports it.
const bool kSilenced = [] {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  return true;
}();

// The decoded picture as a malloc'ed packed copy, or the status of a
// failure; `decode` runs cv::imread or cv::imdecode.
template <typename Decode>
int decoded_copy(Decode decode, bool known, int* width, int* height, unsigned char** bgr) {
  (void)kSilenced;
  *bgr = nullptr;
  cv::Mat decoded;
  try {
    decoded = decode();
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) return DEHAZE_OPENCV_OUT_OF_MEMORY;
    decoded.release();
  } catch (const std::bad_alloc&) {
    return DEHAZE_OPENCV_OUT_OF_MEMORY;
  } catch (...) {
    decoded.release();
  }
  if (decoded.empty() || decoded.type() != CV_8UC3) {
    return known ? DEHAZE_OPENCV_UNDECODABLE : DEHAZE_OPENCV_UNKNOWN_FORMAT;
  }
  const std::size_t row = static_cast<std::size_t>(decoded.cols) * 3;
  unsigned char* out = static_cast<unsigned char*>(std::malloc(row * decoded.rows));
  if (out == nullptr) return DEHAZE_OPENCV_OUT_OF_MEMORY;
  for (int y = 0; y < decoded.rows; ++y) std::memcpy(out + row * y, decoded.ptr(y), row);
  *width = decoded.cols;
  *height = decoded.rows;
  *bgr = out;
  return DEHAZE_OPENCV_DECODED;
}

bool reader_known(const char* path) {
  try {
    return cv::haveImageReader(path);
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dehaze_opencv_read(const char* path,
                                                                         int* width, int* height,
                                                                         unsigned char** bgr) {
  const int status =
      decoded_copy([&] { return cv::imread(path, cv::IMREAD_COLOR); }, true, width, height, bgr);
  if (status == DEHAZE_OPENCV_UNDECODABLE && !reader_known(path))
    return DEHAZE_OPENCV_UNKNOWN_FORMAT;
  return status;
}

extern "C" __attribute__((visibility("default"))) int dehaze_opencv_decode(
    const unsigned char* data, unsigned long size, int* width, int* height, unsigned char** bgr) {
  return decoded_copy(
      [&] {
        const cv::Mat bytes(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
      },
      true, width, height, bgr);
}

extern "C" __attribute__((visibility("default"))) void dehaze_opencv_free(unsigned char* bgr) {
  std::free(bgr);
}
