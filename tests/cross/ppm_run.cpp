// ppm_run INPUT OUTPUT: removes haze from the binary PPM INPUT through the C
// API, on one thread, writes the result to the PPM OUTPUT and prints the
// airlight. Built in every configuration, the library-only one included, so
// that a cross-built library can be checked against this machine's output.

#include <cstdio>
#include <string>

#include "dehaze/dehaze.h"
#include "ppm.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ppm_run INPUT.ppm OUTPUT.ppm\n");
    return 2;
  }
  using dehaze::cross::PpmImage;
  PpmImage image;
  std::string error;
  if (!dehaze::cross::read_ppm(argv[1], image, error)) {
    std::fprintf(stderr, "ppm_run: cannot read '%s': %s\n", argv[1], error.c_str());
    return 1;
  }
  PpmImage result{image.width, image.height, std::vector<unsigned char>(image.samples.size())};
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(image.width) * 3;
  int airlight = -1;
  const int status = dehaze_remove_haze(image.samples.data(), stride, image.width, image.height,
                                        result.samples.data(), stride, 1, &airlight);
  if (status != DEHAZE_OK) {
    std::fprintf(stderr, "ppm_run: '%s': %s\n", argv[1], dehaze_strerror(status));
    return 1;
  }
  if (!dehaze::cross::write_ppm(argv[2], result, error)) {
    std::fprintf(stderr, "ppm_run: cannot write '%s': %s\n", argv[2], error.c_str());
    return 1;
  }
  std::printf("%d\n", airlight);
  return 0;
}
