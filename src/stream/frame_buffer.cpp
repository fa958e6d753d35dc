#include "stream/frame_buffer.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace dehaze::stream {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void FrameBuffer::Free::operator()(std::uint8_t* block) const {
  std::free(block);
}

FrameBuffer::FrameBuffer(std::size_t bytes) {
  void* block = nullptr;
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  if (posix_memalign(&block, kHugePage, size) != 0) throw std::bad_alloc();
  bytes_.reset(static_cast<std::uint8_t*>(block));
  if (size < kHugePage) return;
#if defined(MADV_HUGEPAGE)
  madvise(block, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* first = static_cast<volatile std::uint8_t*>(block);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (size + kHugePage - 1) / kHugePage),
                    [&](const tbb::blocked_range<std::size_t>& pieces) {
                      const std::size_t end = std::min(size, pieces.end() * kHugePage);
                      for (std::size_t at = pieces.begin() * kHugePage; at < end; at += page) {
                        first[at] = 0;
                      }
                    });
}

}  // namespace dehaze::stream
