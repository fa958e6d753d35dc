#pragma once

#include <string>

#include "dehaze/dehaze.hpp"

namespace dehaze::python {

// An image read from a file: BGR pixels, and what of the file travels on to
// the file written from it.
struct FileImage {
  Image pixels;
};

// Why an image cannot be written under `path`'s extension, or an empty
// string when it can.
std::string unsupported_output_reason(const std::string& path);

// Decodes `path` with the project's reader. Returns false and sets `error`
// to a short reason on failure.
bool read_file_image(const std::string& path, FileImage& image, std::string& error);

// Encodes `pixels` in the format of `path`'s extension, carrying over what
// `source` keeps, at `quality` where the format is lossy. The file appears
// whole or not at all. Returns false and sets `error` on failure.
bool write_file_image(const std::string& path, ImageView pixels, const FileImage& source,
                      int quality, std::string& error);

}  // namespace dehaze::python
