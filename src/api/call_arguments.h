#pragma once

#include <cstddef>
#include <cstdint>

namespace dehaze::detail {

// The arguments of one haze removal, as the public entry points take them.
struct CallArguments {
  const std::uint8_t* input = nullptr;
  std::ptrdiff_t input_stride = 0;
  int width = 0;
  int height = 0;
  std::uint8_t* output = nullptr;
  std::ptrdiff_t output_stride = 0;
  int threads = 1;
};

// Null when the arguments describe a call the library can make, else why
// not, in a few words: null buffers, sizes below 1, strides below
// 3 x width, a negative thread count, an extent whose byte count does not
// fit in a ptrdiff_t, more pixels than the core indexes (2^31 - 1), or
// output rows that overlap the input other than in place (the same first
// byte and stride).
const char* invalid_argument_reason(const CallArguments& arguments);

}  // namespace dehaze::detail
