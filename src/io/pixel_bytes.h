#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dehaze::io {

// Allocates blocks of 2 MiB or more on a 2 MiB boundary and asks the kernel
// to back them with huge pages. A decoded or encoded photograph of tens of
// megabytes otherwise maps its fresh memory one 4 KiB page fault at a time,
// which on a virtual machine costs more than decoding a good part of it.
// Where the kernel gives no huge pages the advice changes nothing.
template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() noexcept = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      void* block = std::malloc(bytes > 0 ? bytes : 1);
      if (block == nullptr) throw std::bad_alloc();
      return static_cast<T*>(block);
    }
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept {
    std::free(block);
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
};

// Bytes of pixels, decoded or encoded.
using PixelBytes = std::vector<std::uint8_t, LargePageAllocator<std::uint8_t>>;

}  // namespace dehaze::io
