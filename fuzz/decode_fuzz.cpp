// libFuzzer harness: hands arbitrary bytes to the tool's image loader, as
// a file, and runs the whole haze removal, checked (checked_run.h), on
// whatever decodes; the size the header read gives must be the decoded
// one. Pictures beyond 256 x 256 pixels are skipped after the header read
// so that each input stays quick.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/image_file.h"
#include "checked_run.h"
#include "io/image_io.h"
#include "pipeline/median_window.h"
#include "planes/image.h"

using namespace dehaze::detail;

namespace {

constexpr int kMaxSide = 256;

std::string input_path;

void die(const char* what) {
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Caps for OpenCV, read when its plug-in is loaded on the first file the
  // native decoders do not take; the native ones are capped below through
  // the header.
  setenv("OPENCV_IO_MAX_IMAGE_WIDTH", std::to_string(kMaxSide).c_str(), 1);
  setenv("OPENCV_IO_MAX_IMAGE_HEIGHT", std::to_string(kMaxSide).c_str(), 1);
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", std::to_string(kMaxSide * kMaxSide).c_str(), 1);
  (void)argv;
  (void)argc;
  silence_stdout();
  const char* directory = std::getenv("TMPDIR");
  input_path = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
               "/decode_fuzz_" + std::to_string(::getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot create the input file");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) die("cannot write the input file");
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);

  std::string error;
  int header_width = 0, header_height = 0;
  dehaze::io::Format format = dehaze::io::Format::other;
  const bool header =
      dehaze::io::read_image_header(input_path, header_width, header_height, format, error);
  if (header && (header_width > kMaxSide || header_height > kMaxSide)) {
    ::unlink(input_path.c_str());
    return 0;
  }
  if (!header && error.empty()) die("header read failed without a reason");
  dehaze::Image loaded;
  const bool read = dehaze::app::load_colour_image(input_path, loaded, error);
  ::unlink(input_path.c_str());
  if (read && (!header || loaded.width() != header_width || loaded.height() != header_height)) {
    die("the header read disagrees with the decoded size");
  }
  const Image decoded{loaded.width(), loaded.height(), 3, loaded.stride(), loaded.data()};
  const Image* image = read ? &decoded : nullptr;
  if (image == nullptr) {
    if (error.empty()) die("load failed without a reason");
    return 0;
  }
  if (image->nChannels != 3 || image->width < 1 || image->height < 1) {
    die("loaded image is not a colour image of at least 1 x 1");
  }
  if (image->width <= kMaxSide && image->height <= kMaxSide) {
    checked_haze_removal(*image, median_window(image->height, image->width));
  }

  return 0;
}
