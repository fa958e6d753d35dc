#include "planes/plane.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "planes/allocation_failure.h"
#include "planes/sample_block.h"

namespace dehaze::detail {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEHAZE_PLANES_ASAN 1
#endif
#endif

namespace {

#if defined(DEHAZE_GUARD_PLANES) || !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || \
    defined(DEHAZE_PLANES_ASAN)
constexpr bool kGuardPlanes = true;
#else
constexpr bool kGuardPlanes = false;
#endif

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

// Spare-sample guard. The spare samples sit inside the malloc'd block, so
// AddressSanitizer cannot see a write into them; a sentinel there catches
// overruns of a few samples. A plane does not know its size, so the guard
// keeps the size of every live block in a list of its own (malloc'd nodes,
// newest first: planes are mostly released in reverse order).
struct GuardRecord {
  const unsigned char* block;
  std::size_t spare_offset;  // bytes from the block start to the first spare sample
  std::size_t spare_bytes;
  const char* allocator;
  int rows;
  int cols;
  GuardRecord* next;
};

std::mutex guard_mutex;
GuardRecord* guard_list = nullptr;

// Byte k of the sentinel. Neither 0x00 nor 0xff, the likeliest stray
// values, occurs in the first 80 bytes.
unsigned char sentinel_byte(std::size_t k) {
  return static_cast<unsigned char>(0xc3 + 0x2f * k);
}

// Fills the spare samples of a new block and records its size. A record
// that cannot be allocated leaves that one plane unguarded.
void arm_guard(void* block, std::size_t spare_offset, std::size_t sample_size,
               const char* allocator, int rows, int cols) {
  unsigned char* bytes = static_cast<unsigned char*>(block);
  const std::size_t spare_bytes = kSpareSamples * sample_size;
  for (std::size_t k = 0; k < spare_bytes; ++k) bytes[spare_offset + k] = sentinel_byte(k);
  auto* record = static_cast<GuardRecord*>(std::malloc(sizeof(GuardRecord)));
  if (record == nullptr) return;
  const std::lock_guard<std::mutex> lock(guard_mutex);
  *record = {bytes, spare_offset, spare_bytes, allocator, rows, cols, guard_list};
  guard_list = record;
}

// Checks and forgets the block's sentinel before the block is freed;
// aborts with a message naming the allocator when it was overwritten.
void check_guard(const void* block, std::size_t sample_size) {
  GuardRecord* record = nullptr;
  {
    const std::lock_guard<std::mutex> lock(guard_mutex);
    for (GuardRecord** link = &guard_list; *link != nullptr; link = &(*link)->next) {
      if ((*link)->block == block) {
        record = *link;
        *link = record->next;
        break;
      }
    }
  }
  if (record == nullptr) return;
  for (std::size_t k = 0; k < record->spare_bytes; ++k) {
    if (record->block[record->spare_offset + k] != sentinel_byte(k)) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "dehaze: plane guard: a plane from %s(%d, %d) was written past its last "
                   "sample (spare sample %zu of %d overwritten); aborting\n",
                   record->allocator, record->rows, record->cols, k / sample_size, kSpareSamples);
      std::abort();
    }
  }
  std::free(record);
}

void* allocate_or_fail(std::size_t bytes, const char* message, bool map_now = true) {
  void* block = bytes == 0 ? nullptr : allocate_sample_block(bytes, map_now);
  if (block == nullptr) throw PlaneAllocationFailure(message);
  return block;
}

// Gives back a block whose plane could not be completed.
void discard_block(void* block, std::size_t sample_size) {
  if constexpr (kGuardPlanes) check_guard(block, sample_size);
  release_sample_block(block);
}

// A plane of 0 rows still gets one row pointer, set to the block, so that
// release can reach the block through row 0.
template <typename T>
T** allocate_plane(int rows, int cols, const char* message, const char* allocator) {
  const std::size_t bytes = block_bytes(1, rows, cols, sizeof(T));
  T* block = static_cast<T*>(allocate_or_fail(bytes, message));
  if constexpr (kGuardPlanes) {
    arm_guard(block, bytes - kSpareSamples * sizeof(T), sizeof(T), allocator, rows, cols);
  }
  const std::size_t entries = rows > 0 ? static_cast<std::size_t>(rows) : 1;
  T** row_pointers = static_cast<T**>(std::malloc(entries * sizeof(T*)));
  if (row_pointers == nullptr) {
    discard_block(block, sizeof(T));
    throw PlaneAllocationFailure(message);
  }
  row_pointers[0] = block;
  for (int i = 0; i < rows; ++i) {
    row_pointers[i] = block + static_cast<std::ptrdiff_t>(i) * cols;
  }
  return row_pointers;
}

template <typename T>
void release(T**& plane) {
  if (plane == nullptr) return;
  if constexpr (kGuardPlanes) check_guard(plane[0], sizeof(T));
  release_sample_block(plane[0]);
  std::free(plane);
  plane = nullptr;
}

}  // namespace

BytePlane jd_allocu(int rows, int cols) {
  return allocate_plane<std::uint8_t>(rows, cols, kAllocuMessage, "jd_allocu");
}

RealPlane jd_allocd(int rows, int cols) {
  return allocate_plane<double>(rows, cols, kAllocdMessage, "jd_allocd");
}

RealPlaneStack jd_allocd_3(int rows, int cols) {
  const std::size_t bytes = block_bytes(2, rows, cols, sizeof(double));
  // The pair of level planes of the layered filters, which their AVX-512
  // and AVX2 variants never write: its pages wait for a first touch
  // instead of being mapped now (12 MB at 12 MP).
  double* block = static_cast<double*>(allocate_or_fail(bytes, kAllocd3Message, false));
  if constexpr (kGuardPlanes) {
    arm_guard(block, bytes - kSpareSamples * sizeof(double), sizeof(double), "jd_allocd_3", rows,
              cols);
  }
  const std::size_t entries = rows > 0 ? 2 * static_cast<std::size_t>(rows) : 1;
  double** row_pointers = static_cast<double**>(std::malloc(entries * sizeof(double*)));
  if (row_pointers == nullptr) {
    discard_block(block, sizeof(double));
    throw PlaneAllocationFailure(kAllocd3Message);
  }
  row_pointers[0] = block;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < rows; ++i) {
      const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(p) * rows + i;
      row_pointers[row] = block + row * cols;
    }
  }
  RealPlaneStack stack = static_cast<RealPlaneStack>(std::malloc(2 * sizeof(double**)));
  if (stack == nullptr) {
    std::free(row_pointers);
    discard_block(block, sizeof(double));
    throw PlaneAllocationFailure(kAllocd3Message);
  }
  stack[0] = row_pointers;
  stack[1] = row_pointers + (rows > 0 ? rows : 0);
  return stack;
}

void release_plane(BytePlane& plane) {
  release(plane);
}

void release_plane(RealPlane& plane) {
  release(plane);
}

void release_plane_stack(RealPlaneStack& stack) {
  if (stack == nullptr) return;
  if constexpr (kGuardPlanes) check_guard(stack[0][0], sizeof(double));
  release_sample_block(stack[0][0]);
  std::free(stack[0]);
  std::free(stack);
  stack = nullptr;
}

bool plane_guard_enabled() {
  return kGuardPlanes;
}

}  // namespace dehaze::detail
