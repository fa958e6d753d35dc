#pragma once

#include <string>

#include "planes/image.h"

// Decodes the file at `path` as an 8-bit, 3-channel colour image into a new
// Image (owned by the caller, freed with release_image). Returns null and
// sets `error` to a short reason when the file cannot be read or decoded.
Image* load_colour_image(const std::string& path, std::string& error);

// Encodes `image` as BMP and stores it at `path`. The file appears whole or
// not at all: the data goes to a temporary file beside it, which is renamed
// over `path` once complete. Returns false and sets `error` on failure.
bool save_bmp(const std::string& path, const Image& image, std::string& error);
