// dehaze [IMAGE]: removes haze from one photograph and writes res.bmp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "app/image_file.h"
#include "dehaze/dehaze.hpp"
#include "io/image_io.h"
#include "planes/allocation_failure.h"

namespace {

constexpr char kDefaultInput[] = "beijing.bmp";
constexpr char kOutput[] = "res.bmp";

bool exists(const char* path) {
  struct stat info;
  return ::stat(path, &info) == 0;
}

// Why res.bmp could not be created in the working directory, found before
// any work is done; empty when it can.
std::string output_unwritable_reason() {
  struct stat info;
  if (::stat(kOutput, &info) == 0 && S_ISDIR(info.st_mode)) return "is a directory";
  std::string probe = std::string(kOutput) + ".XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

// The allocator's message has been printed: wait for a key as the
// interactive tool always has, but only where someone can press one.
void pause_if_interactive() {
  if (::isatty(STDIN_FILENO)) std::getchar();
}

int run(const std::string& path, bool several_arguments) {
  std::string error;
  dehaze::io::DecodedImage decoded;
  if (!dehaze::io::read_image(path, decoded, error)) {
    const char* hint = several_arguments && path == kDefaultInput && !exists(kDefaultInput)
                           ? " (one image at a time; dehaze-batch takes several files)"
                           : "";
    std::fprintf(stderr, "dehaze: cannot read '%s': %s%s\n", path.c_str(), error.c_str(), hint);
    return 1;
  }
  error = output_unwritable_reason();
  if (!error.empty()) {
    std::fprintf(stderr, "dehaze: cannot write '%s': %s\n", kOutput, error.c_str());
    return 1;
  }

  dehaze::Options options;
  options.on_airlight = [](int airlight) {
    std::printf("airlight= %d\n", airlight);
    std::fflush(stdout);
  };
  // In place, on the decoder's own pixels: the input is not needed
  // afterwards, and its buffer spares a second full-size image.
  const dehaze::MutableImageView pixels{decoded.pixels.data(), decoded.width, decoded.height,
                                        static_cast<std::ptrdiff_t>(decoded.width) * 3, 3};
  const std::clock_t t0 = std::clock();
  dehaze::remove_haze(pixels, pixels, options);
  const std::clock_t t1 = std::clock();
  // The working memory the library keeps for a next call would only add
  // to the peak while the result is encoded.
  dehaze::release_memory();

  const double ticks = static_cast<double>(t1 - t0);
  const float seconds = static_cast<float>(ticks / static_cast<double>(CLOCKS_PER_SEC));
  std::printf("Running time (%s) is: %5.5f Seconds.\n", "", static_cast<double>(seconds));
  std::fflush(stdout);

  if (!dehaze::app::save_bmp(kOutput, pixels, error)) {
    std::fprintf(stderr, "dehaze: cannot write '%s': %s\n", kOutput, error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A lone --help or --version that names no file answers as usual.
  if (argc == 2 && !exists(argv[1])) {
    if (std::strcmp(argv[1], "--help") == 0) {
      std::printf(
          "usage: dehaze [IMAGE]\n"
          "Removes haze from IMAGE (default: beijing.bmp) and writes res.bmp in the working "
          "directory.\n");
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("dehaze %s\n", dehaze_version());
      return 0;
    }
  }
  // Exactly one argument names the input; none, or more than one, falls
  // back to the built-in name.
  const std::string path = argc == 2 ? argv[1] : kDefaultInput;
  try {
    return run(path, argc > 2);
  } catch (const dehaze::detail::PlaneAllocationFailure& failure) {
    std::printf("%s", failure.what());
    std::fflush(stdout);
    pause_if_interactive();
    return 1;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "dehaze: out of memory while processing '%s'\n", path.c_str());
    return 1;
  }
}
