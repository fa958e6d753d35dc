#include "planes/plane.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "planes/fatal.h"

namespace {

constexpr char kAllocuMessage[] = "jd_allocu() fail, Memory is too huge, fail.\n";
constexpr char kAllocdMessage[] = "jd_allocd() fail, Memory is too huge, fail.\n";
constexpr char kAllocd3Message[] = "jd_allocd_3() fail, Memory is too huge, fail.\n";

// (planes * rows * cols + spare) * sample_size in 64 bits, or 0 when the
// sizes are negative or the count does not fit in a size_t.
std::size_t block_bytes(int planes, int rows, int cols, std::size_t sample_size) {
  if (rows < 0 || cols < 0) return 0;
  const std::uint64_t samples = static_cast<std::uint64_t>(planes) *
                                    static_cast<std::uint64_t>(rows) *
                                    static_cast<std::uint64_t>(cols) +
                                kSpareSamples;
  if (samples > std::numeric_limits<std::size_t>::max() / sample_size) return 0;
  return static_cast<std::size_t>(samples * sample_size);
}

void* allocate_or_fail(std::size_t bytes, const char* message) {
  void* block = bytes == 0 ? nullptr : std::malloc(bytes);
  if (block == nullptr) fail_allocation(message);
  return block;
}

// A plane of 0 rows still gets one row pointer, set to the block, so that
// release can reach the block through row 0.
template <typename T>
T** allocate_plane(int rows, int cols, const char* message) {
  const std::size_t bytes = block_bytes(1, rows, cols, sizeof(T));
  T* block = static_cast<T*>(allocate_or_fail(bytes, message));
  const std::size_t entries = rows > 0 ? static_cast<std::size_t>(rows) : 1;
  T** row_pointers = static_cast<T**>(std::malloc(entries * sizeof(T*)));
  if (row_pointers == nullptr) fail_allocation(message);
  row_pointers[0] = block;
  for (int i = 0; i < rows; ++i) {
    row_pointers[i] = block + static_cast<std::ptrdiff_t>(i) * cols;
  }
  return row_pointers;
}

template <typename T>
void release(T**& plane) {
  if (plane == nullptr) return;
  std::free(plane[0]);
  std::free(plane);
  plane = nullptr;
}

}  // namespace

BytePlane jd_allocu(int rows, int cols) {
  return allocate_plane<std::uint8_t>(rows, cols, kAllocuMessage);
}

RealPlane jd_allocd(int rows, int cols) {
  return allocate_plane<double>(rows, cols, kAllocdMessage);
}

RealPlaneStack jd_allocd_3(int rows, int cols) {
  const std::size_t bytes = block_bytes(2, rows, cols, sizeof(double));
  double* block = static_cast<double*>(allocate_or_fail(bytes, kAllocd3Message));
  const std::size_t entries = rows > 0 ? 2 * static_cast<std::size_t>(rows) : 1;
  double** row_pointers = static_cast<double**>(std::malloc(entries * sizeof(double*)));
  if (row_pointers == nullptr) fail_allocation(kAllocd3Message);
  row_pointers[0] = block;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < rows; ++i) {
      const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(p) * rows + i;
      row_pointers[row] = block + row * cols;
    }
  }
  RealPlaneStack stack = static_cast<RealPlaneStack>(std::malloc(2 * sizeof(double**)));
  if (stack == nullptr) fail_allocation(kAllocd3Message);
  stack[0] = row_pointers;
  stack[1] = row_pointers + (rows > 0 ? rows : 0);
  return stack;
}

void release_plane(BytePlane& plane) { release(plane); }

void release_plane(RealPlane& plane) { release(plane); }

void release_plane_stack(RealPlaneStack& stack) {
  if (stack == nullptr) return;
  std::free(stack[0][0]);
  std::free(stack[0]);
  std::free(stack);
  stack = nullptr;
}
