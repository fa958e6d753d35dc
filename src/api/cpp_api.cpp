// The C++ entry points over the same core as the C ones, with exceptions.

#include <stdexcept>
#include <string>

#include "api/call_arguments.h"
#include "api/haze_call.h"
#include "dehaze/dehaze.hpp"
#include "planes/sample_block.h"

namespace dehaze {
namespace {

detail::CallArguments arguments_for(ImageView input, MutableImageView output, int threads) {
  if (input.channels != 3 || output.channels != 3) {
    throw std::invalid_argument("dehaze: images must have 3 channels");
  }
  const detail::CallArguments arguments{input.data,  input.stride,  input.width, input.height,
                                        output.data, output.stride, threads};
  if (output.width != input.width || output.height != input.height) {
    throw std::invalid_argument("dehaze: output size differs from the input's");
  }
  if (const char* reason = detail::invalid_argument_reason(arguments)) {
    throw std::invalid_argument(std::string("dehaze: ") + reason);
  }
  return arguments;
}

}  // namespace

Image::Image(int width, int height, int channels) {
  if (width < 0 || height < 0) throw std::invalid_argument("dehaze: negative image size");
  if (channels < 1 || channels > 4) throw std::invalid_argument("dehaze: channels must be 1..4");
  samples_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                  static_cast<std::size_t>(channels));
  width_ = width;
  height_ = height;
  channels_ = channels;
}

void release_memory() {
  detail::release_kept_sample_blocks();
}

Result remove_haze(ImageView input, const Options& options) {
  // The input is checked before the output is allocated, so that a bad view
  // is reported as such rather than as a failed allocation.
  arguments_for(input,
                {const_cast<std::uint8_t*>(input.data), input.width, input.height, input.stride,
                 input.channels},
                options.threads);
  Result result;
  result.image = Image(input.width, input.height, 3);
  const detail::CallArguments arguments =
      arguments_for(input, result.image.view(), options.threads);
  Intermediates* intermediates = nullptr;
  if (options.intermediates) intermediates = &result.intermediates.emplace();
  result.airlight = detail::run_haze_call(arguments, intermediates, options.on_airlight);
  return result;
}

int remove_haze(ImageView input, MutableImageView output, const Options& options) {
  return detail::run_haze_call(arguments_for(input, output, options.threads), nullptr,
                               options.on_airlight);
}

}  // namespace dehaze
