#include "api/call_arguments.h"

#include <cstdint>
#include <limits>

namespace dehaze::detail {
namespace {

constexpr std::int64_t kMostPixels = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kMostBytes =
    static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Bytes from the first sample to one past the last of an image, or 0 when
// they do not fit in a ptrdiff_t. Width and height are at least 1 and the
// stride at least 3 x width.
std::uint64_t extent_bytes(int width, int height, std::ptrdiff_t stride) {
  const std::uint64_t last_row = static_cast<std::uint64_t>(height) - 1;
  const std::uint64_t row_step = static_cast<std::uint64_t>(stride);
  if (last_row != 0 && row_step > kMostBytes / last_row) return 0;
  const std::uint64_t bytes = last_row * row_step + 3 * static_cast<std::uint64_t>(width);
  return bytes > kMostBytes ? 0 : bytes;
}

}  // namespace

const char* invalid_argument_reason(const CallArguments& a) {
  if (a.input == nullptr || a.output == nullptr) return "null image pointer";
  if (a.width < 1 || a.height < 1) return "width and height must be at least 1";
  if (static_cast<std::int64_t>(a.width) * a.height > kMostPixels) return "image too large";
  const std::int64_t row_bytes = 3 * static_cast<std::int64_t>(a.width);
  if (a.input_stride < row_bytes || a.output_stride < row_bytes) {
    return "stride smaller than 3 x width";
  }
  if (a.threads < 0) return "negative thread count";
  const std::uint64_t input_bytes = extent_bytes(a.width, a.height, a.input_stride);
  const std::uint64_t output_bytes = extent_bytes(a.width, a.height, a.output_stride);
  if (input_bytes == 0 || output_bytes == 0) return "image too large for its stride";
  // Addresses compared as integers: the two buffers may be unrelated.
  const auto in = reinterpret_cast<std::uintptr_t>(a.input);
  const auto out = reinterpret_cast<std::uintptr_t>(a.output);
  if (in == out && a.input_stride == a.output_stride) return nullptr;  // in place
  if (in > std::numeric_limits<std::uintptr_t>::max() - input_bytes ||
      out > std::numeric_limits<std::uintptr_t>::max() - output_bytes) {
    return "image extends past the end of memory";
  }
  if (in < out + output_bytes && out < in + input_bytes) return "output overlaps the input";
  return nullptr;
}

}  // namespace dehaze::detail
