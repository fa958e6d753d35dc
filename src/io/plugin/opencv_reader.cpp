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

}  // namespace

extern "C" __attribute__((visibility("default"))) int dehaze_opencv_read(const char* path,
                                                                         int* width, int* height,
                                                                         unsigned char** bgr) {
  (void)kSilenced;
  *bgr = nullptr;
  cv::Mat decoded;
  try {
    decoded = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem) return DEHAZE_OPENCV_OUT_OF_MEMORY;
    decoded.release();
  } catch (const std::bad_alloc&) {
    return DEHAZE_OPENCV_OUT_OF_MEMORY;
  } catch (...) {
    decoded.release();
  }
  if (decoded.empty() || decoded.type() != CV_8UC3) {
    bool known = false;
    try {
      known = cv::haveImageReader(path);
    } catch (...) {
    }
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

extern "C" __attribute__((visibility("default"))) void dehaze_opencv_free(unsigned char* bgr) {
  std::free(bgr);
}
