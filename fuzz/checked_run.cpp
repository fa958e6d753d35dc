#include "checked_run.h"

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/kernel_choice.h"
#include "pipeline/haze_removal.h"

namespace dehaze::detail {

namespace {

// While `fill_active` is set, every block the allocator hands out is
// filled with `fill_byte` before its owner sees it. None of the code run
// under the fill uses calloc (whose zeroes the fill would break).
volatile bool fill_active = false;
volatile unsigned char fill_byte = 0;

void fill_new_block(const volatile void* block, std::size_t size) {
  if (fill_active && block != nullptr) {
    std::memset(const_cast<void*>(block), fill_byte, size);
  }
}

void ignore_free(const volatile void*) {}

void install_fill_hook() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(fill_new_block, ignore_free) != 0;
  if (!installed) {
    std::fprintf(stderr, "checked_run: cannot install the allocator hook\n");
    std::abort();
  }
}

// Every stage's buffer after one run, row padding left out.
struct Snapshot {
  std::vector<std::uint8_t> min_channel, veil, filtered_min, refined_veil, output;
  std::vector<std::uint64_t> transmission;  // bit patterns, so NaNs compare
  int out_width = 0, out_height = 0, out_channels = 0;
};

void copy_image(const Image& image, std::vector<std::uint8_t>& out) {
  const std::size_t row = static_cast<std::size_t>(image.width) * image.nChannels;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* start = image_row(image, y);
    out.insert(out.end(), start, start + row);
  }
}

Snapshot run_once(const Image& input, int window, bool reference, unsigned char fill) {
  // The input's row padding is never to be read: give it the fill too.
  const std::size_t row = static_cast<std::size_t>(input.width) * input.nChannels;
  for (int y = 0; y < input.height; ++y) {
    std::memset(image_row(input, y) + row, fill, static_cast<std::size_t>(input.widthStep) - row);
  }

  HazeRemovalContext context;
  context.height = input.height;
  context.width = input.width;
  context.window = window;
  context.kernels.reference = reference;
  Snapshot shot;
  {
    ContextRelease release(context);
    fill_byte = fill;
    fill_active = true;
    run_haze_removal(input, context);
    fill_active = false;

    const int rows = context.height, cols = context.width;
    const std::size_t samples = static_cast<std::size_t>(rows) * cols;
    copy_image(*context.min_channel_image, shot.min_channel);
    copy_image(*context.veil_image, shot.veil);
    copy_image(*context.output_image, shot.output);
    // The planes are packed: one run of rows * cols samples from row 0.
    shot.filtered_min.assign(context.filtered_min[0], context.filtered_min[0] + samples);
    shot.refined_veil.assign(context.refined_veil[0], context.refined_veil[0] + samples);
    shot.transmission.resize(samples);
    if (samples > 0) {
      std::memcpy(shot.transmission.data(), context.transmission[0], samples * sizeof(double));
    }
    shot.out_width = context.output_image->width;
    shot.out_height = context.output_image->height;
    shot.out_channels = context.output_image->nChannels;
  }
  return shot;
}

template <typename T>
std::string first_difference(const char* name, const std::vector<T>& a, const std::vector<T>& b,
                             int width, int channels) {
  if (a.size() != b.size()) return std::string(name) + ": sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      const std::size_t pixel = i / static_cast<std::size_t>(channels);
      return std::string(name) + " differs at row " + std::to_string(pixel / width) + ", column " +
             std::to_string(pixel % width) + ", channel " + std::to_string(i % channels) + ": " +
             std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    }
  }
  return "";
}

std::string first_difference(const Snapshot& a, const Snapshot& b, int width) {
  const std::string differences[] = {
      first_difference("min_channel_image", a.min_channel, b.min_channel, width, 1),
      first_difference("veil_image", a.veil, b.veil, width, 1),
      first_difference("filtered_min", a.filtered_min, b.filtered_min, width, 1),
      first_difference("refined_veil", a.refined_veil, b.refined_veil, width, 1),
      first_difference("transmission", a.transmission, b.transmission, width, 1),
      first_difference("output_image", a.output, b.output, width, 3),
  };
  for (const std::string& difference : differences) {
    if (!difference.empty()) return difference;
  }
  return "";
}

[[noreturn]] void fail(const Image& input, int window, const std::string& what) {
  std::fprintf(stderr, "checked_run: %d x %d image (row step %td), window %d: %s\n", input.width,
               input.height, input.widthStep, window, what.c_str());
  std::abort();
}

}  // namespace

void checked_haze_removal(const Image& input, int window) {
  install_fill_hook();
  // Two runs that differ in both the paths and the prior contents (0x00;
  // 0xff, which makes every unwritten double a NaN and every unwritten byte
  // 255) agree only if neither depends on those contents and the paths
  // agree. A difference is then told apart by runs that vary one of the
  // two.
  const Snapshot fast = run_once(input, window, false, 0x00);
  if (fast.out_width != input.width || fast.out_height != input.height ||
      fast.out_channels != input.nChannels) {
    fail(input, window,
         "output image is " + std::to_string(fast.out_width) + " x " +
             std::to_string(fast.out_height) + " x " + std::to_string(fast.out_channels));
  }
  const Snapshot reference = run_once(input, window, true, 0xff);
  const std::string difference = first_difference(fast, reference, input.width);
  if (difference.empty()) return;

  const std::string fast_again =
      first_difference(fast, run_once(input, window, false, 0xff), input.width);
  if (!fast_again.empty()) {
    fail(input, window, "fast paths depend on prior memory contents: " + fast_again);
  }
  const std::string reference_again =
      first_difference(reference, run_once(input, window, true, 0x00), input.width);
  if (!reference_again.empty()) {
    fail(input, window,
         "straightforward paths depend on prior memory contents: " + reference_again);
  }
  fail(input, window, "fast and straightforward paths differ: " + difference);
}

void silence_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::fprintf(stderr, "checked_run: cannot redirect standard output\n");
    std::abort();
  }
}

}  // namespace dehaze::detail
