/* dehaze: haze removal from photographs, C API.
 *
 * Pixels are 3 interleaved 8-bit samples. The method treats the three
 * channels alike, so BGR and RGB input both work and the result keeps the
 * caller's channel order. Rows are `stride` bytes apart, stride >= 3 x width;
 * the bytes after 3 x width in a row are never read in the input nor written
 * in the output.
 *
 * Every function is safe to call from many threads at once. Nothing is
 * printed, and no call exits, aborts or waits for input.
 */
#ifndef DEHAZE_DEHAZE_H
#define DEHAZE_DEHAZE_H

#include <stddef.h>

#if defined(_WIN32) && defined(DEHAZE_SHARED_BUILD)
#define DEHAZE_API __declspec(dllexport)
#elif defined(__GNUC__)
#define DEHAZE_API __attribute__((visibility("default")))
#else
#define DEHAZE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define DEHAZE_OK 0
#define DEHAZE_ERROR_INVALID_ARGUMENT 1 /* a null pointer, a bad size or stride */
#define DEHAZE_ERROR_OUT_OF_MEMORY 2    /* an allocation failed; nothing leaked */
#define DEHAZE_ERROR_INTERNAL 3         /* an unexpected failure inside the library */

/* Removes haze from the width x height image at `input` and writes the
 * restored image to `output`.
 *
 * - `output` may be `input` with the same stride (in place); any other
 *   overlap of the two images is an invalid argument.
 * - `threads`: 1 runs on the calling thread only, 0 on as many as the machine
 *   has, N > 1 on at most N. The result never depends on it. A library built
 *   without oneTBB runs every call on the calling thread.
 * - `airlight`, when not NULL, receives the estimated airlight (0..255).
 * - Images of up to 2^31 - 1 pixels are taken.
 *
 * Returns DEHAZE_OK, or one of the statuses above; on an invalid argument
 * neither buffer is touched, and on any failure `*airlight` is left alone. */
DEHAZE_API int dehaze_remove_haze(const unsigned char* input, ptrdiff_t input_stride, int width,
                                  int height, unsigned char* output, ptrdiff_t output_stride,
                                  int threads, int* airlight);

/* A message for any status value, never NULL (unknown values get a generic
 * message). The string is static. */
DEHAZE_API const char* dehaze_strerror(int status);

/* The library's version, "MAJOR.MINOR.PATCH". */
DEHAZE_API const char* dehaze_version(void);

#ifdef __cplusplus
}
#endif

#endif /* DEHAZE_DEHAZE_H */
