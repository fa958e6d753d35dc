#include "api/haze_call.h"

#include <cstring>

#include "dehaze/dehaze.hpp"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"

namespace dehaze::detail {
namespace {

void copy_rows(const std::uint8_t* source, std::ptrdiff_t source_stride, std::uint8_t* destination,
               std::ptrdiff_t destination_stride, std::size_t row_bytes, int rows) {
  for (int y = 0; y < rows; ++y) {
    std::memcpy(destination + y * destination_stride, source + y * source_stride, row_bytes);
  }
}

dehaze::Image copy_of(const detail::Image& image) {
  dehaze::Image copy(image.width, image.height, 1);
  copy_rows(image.imageData, image.widthStep, copy.data(), copy.stride(),
            static_cast<std::size_t>(image.width), image.height);
  return copy;
}

// A packed rows x cols byte plane.
dehaze::Image copy_of(BytePlane plane, int rows, int cols) {
  dehaze::Image copy(cols, rows, 1);
  copy_rows(plane[0], cols, copy.data(), copy.stride(), static_cast<std::size_t>(cols), rows);
  return copy;
}

}  // namespace

int run_haze_call(const CallArguments& arguments, Intermediates* intermediates,
                  const std::function<void(int)>& on_airlight) {
  // The stages only read the input image.
  detail::Image input;
  input.width = arguments.width;
  input.height = arguments.height;
  input.nChannels = 3;
  input.widthStep = arguments.input_stride;
  input.imageData = const_cast<std::uint8_t*>(arguments.input);

  HazeRemovalContext context;
  context.height = arguments.height;
  context.width = arguments.width;
  context.window = median_window(context.height, context.width);
  context.on_airlight = on_airlight;
  context.threads = arguments.threads;
  // The restoration writes straight into the caller's rows, and no caller
  // reads the transmission.
  const detail::Image destination{arguments.width, arguments.height, 3, arguments.output_stride,
                                  arguments.output};
  context.destination = &destination;
  context.keep_transmission = false;
  const ContextRelease release(context);
  const int airlight = run_haze_removal(input, context);

  if (intermediates != nullptr) {
    intermediates->min_channel = copy_of(*context.min_channel_image);
    intermediates->veil = copy_of(*context.veil_image);
    intermediates->filtered_min = copy_of(context.filtered_min, context.height, context.width);
    intermediates->refined_veil = copy_of(context.refined_veil, context.height, context.width);
  }
  return airlight;
}

}  // namespace dehaze::detail
