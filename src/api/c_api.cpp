// The C entry points: arguments checked, the core run, every exception
// turned into a status.

#include <new>

#include "api/call_arguments.h"
#include "api/haze_call.h"
#include "dehaze/dehaze.h"

extern "C" {

int dehaze_remove_haze(const unsigned char* input, ptrdiff_t input_stride, int width, int height,
                       unsigned char* output, ptrdiff_t output_stride, int threads, int* airlight) {
  const dehaze::detail::CallArguments arguments{input,  input_stride,  width,  height,
                                                output, output_stride, threads};
  if (dehaze::detail::invalid_argument_reason(arguments) != nullptr) {
    return DEHAZE_ERROR_INVALID_ARGUMENT;
  }
  try {
    const int estimated = dehaze::detail::run_haze_call(arguments, nullptr);
    if (airlight != nullptr) *airlight = estimated;
    return DEHAZE_OK;
  } catch (const std::bad_alloc&) {
    return DEHAZE_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    return DEHAZE_ERROR_INTERNAL;
  }
}

const char* dehaze_strerror(int status) {
  switch (status) {
    case DEHAZE_OK:
      return "success";
    case DEHAZE_ERROR_INVALID_ARGUMENT:
      return "invalid argument";
    case DEHAZE_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case DEHAZE_ERROR_INTERNAL:
      return "internal error";
    default:
      return "unknown status";
  }
}

const char* dehaze_version(void) {
  return DEHAZE_VERSION_STRING;
}

}  // extern "C"
