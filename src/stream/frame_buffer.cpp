#include "stream/frame_buffer.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>

#include "io/pixel_bytes.h"

namespace dehaze::stream {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void FrameBuffer::Free::operator()(std::uint8_t* block) const {
  io::LargePageAllocator<std::uint8_t>().deallocate(block, 0);
}

FrameBuffer::FrameBuffer(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(bytes, 1);
  bytes_.reset(io::LargePageAllocator<std::uint8_t>().allocate(size));
  if (size < kHugePage) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  volatile std::uint8_t* first = bytes_.get();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (size + kHugePage - 1) / kHugePage),
                    [&](const tbb::blocked_range<std::size_t>& pieces) {
                      const std::size_t end = std::min(size, pieces.end() * kHugePage);
                      for (std::size_t at = pieces.begin() * kHugePage; at < end; at += page) {
                        first[at] = 0;
                      }
                    });
}

}  // namespace dehaze::stream
