#pragma once

#include <string>

#include "dehaze/dehaze.hpp"

namespace dehaze::app {

// Decodes the file at `path` as an 8-bit, 3-channel colour image into
// `image`. Returns false and sets `error` to a short reason when the file
// cannot be read or decoded.
bool load_colour_image(const std::string& path, dehaze::Image& image, std::string& error);

// Encodes `image` as BMP and stores it at `path`. The file appears whole or
// not at all: the data goes to a temporary file beside it, which is renamed
// over `path` once complete. Returns false and sets `error` on failure.
bool save_bmp(const std::string& path, dehaze::ImageView image, std::string& error);

}  // namespace dehaze::app
