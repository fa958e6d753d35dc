#pragma once

#include <string>

#include "io/image_io.h"

namespace dehaze::io::detail {

// Decodes the file with cv::imread through the OpenCV plug-in, loaded once
// on first use (thread-safe). Fails with a clear reason when the plug-in
// is not installed.
bool read_through_opencv(const std::string& path, DecodedImage& image, std::string& error);

}  // namespace dehaze::io::detail
