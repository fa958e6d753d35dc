#include "planes/sample_block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPopulated = std::size_t{64} << 10;

#if defined(__linux__)
// Applies `advice` to the whole pages inside the block.
void advise_pages(void* block, std::size_t bytes, int advice) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + bytes) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}
#endif

}  // namespace

void* allocate_sample_block(std::size_t bytes, bool map_now) {
  // Cache-line aligned, so that memory lent out of a block (take_lent)
  // starts on its first byte: a loan sized to the whole block then fits.
  // A block of a huge page or more starts on a huge page, so that huge pages
  // back all of it instead of the aligned stretches inside it: mapping a
  // 6 MB block took about 1.6 instead of 2.2 ms, a 12 MP run's context
  // 43 to 45 instead of 46 to 54 ms (fastest of three runs, three times).
  void* block = nullptr;
  const std::size_t alignment = bytes >= kHugePage ? kHugePage : 64;
  if (posix_memalign(&block, alignment, bytes > 0 ? bytes : 1) != 0) return nullptr;
#if defined(__linux__)
#if defined(MADV_HUGEPAGE)
  // A block this large has a mapping of its own; the advice covers its whole
  // pages (the kernel backs the 2 MiB-aligned stretches among them with huge
  // pages).
  if (bytes >= kHugePage) advise_pages(block, bytes, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  // Map the block's pages now, in one call, instead of one page fault at a
  // time as the stages first write them: on the virtual machine measured a
  // fault costs several microseconds, and a 0.5 MP run of the tool took 5
  // to 8 % less time. Nearly every block this large is written whole by
  // some stage; the filter state's two level planes, which the AVX-512
  // filters leave unwritten (their levels go to a stack in lent memory),
  // are allocated with map_now false. A kernel without the advice (before Linux
  // 5.14), or one that cannot map the pages now, leaves them to the faults
  // as before.
  if (map_now && bytes >= kPopulated) advise_pages(block, bytes, MADV_POPULATE_WRITE);
#endif
#endif
  return block;
}

void release_sample_block(void* block) {
  std::free(block);
}

void* take_lent(LentMemory& lent, std::size_t bytes) {
  if (lent.data == nullptr) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(lent.data);
  const std::uintptr_t aligned = (begin + 63) / 64 * 64;
  const std::size_t skip = aligned - begin;
  if (skip > lent.bytes || bytes > lent.bytes - skip) return nullptr;
  lent.data = reinterpret_cast<void*>(aligned + bytes);
  lent.bytes -= skip + bytes;
  return reinterpret_cast<void*>(aligned);
}
