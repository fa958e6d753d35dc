#include "planes/sample_block.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "parallel/parallel_for.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Kept blocks are marked inaccessible to the memory checkers while they
// wait, and as fresh, uninitialised memory when they are handed out again,
// so that a use after release or a read of stale samples still shows.
#if defined(__SANITIZE_ADDRESS__)
#define DEHAZE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEHAZE_ASAN 1
#endif
#endif
#if defined(DEHAZE_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define DEHAZE_MEMCHECK 1
#endif
#endif

namespace dehaze::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPopulated = std::size_t{64} << 10;
constexpr std::size_t kKeptBlock = std::size_t{256} << 10;  // the least block kept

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

void mark_kept(void* block, std::size_t bytes) {
#if defined(DEHAZE_ASAN)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
#if defined(DEHAZE_MEMCHECK)
  VALGRIND_MAKE_MEM_NOACCESS(block, bytes);
#endif
  (void)block;
  (void)bytes;
}

void mark_handed_out(void* block, std::size_t bytes) {
#if defined(DEHAZE_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
#if defined(DEHAZE_MEMCHECK)
  VALGRIND_MAKE_MEM_UNDEFINED(block, bytes);
#endif
  (void)block;
  (void)bytes;
}

#if defined(__linux__)
// Maps the pages of a fresh block. A call on one thread asks for them all
// at once (a kernel without the advice, before Linux 5.14, leaves them to
// the faults). A call on several threads touches them from its threads
// instead: where the host backs a guest's memory only as it is first
// used, the host's faults then run side by side, while one advice call
// takes them one after another.
void map_pages(void* block, std::size_t bytes) {
  const int threads = call_threads();
  if (threads == 1 || worker_count(threads) == 1 || bytes < 2 * kHugePage) {
#if defined(MADV_POPULATE_WRITE)
    advise_pages(block, bytes, MADV_POPULATE_WRITE);
#endif
    return;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* first = static_cast<volatile unsigned char*>(block);
  const auto pieces = static_cast<int>((bytes + kHugePage - 1) / kHugePage);
  try {
    parallel_for(0, pieces, 1, threads, [&](int begin, int end) {
      const std::size_t last = std::min(bytes, static_cast<std::size_t>(end) * kHugePage);
      for (std::size_t at = static_cast<std::size_t>(begin) * kHugePage; at < last; at += page) {
        first[at] = 0;
      }
    });
  } catch (...) {
    // Pages not touched here fault in as the stages write them.
  }
  // The zeros stand for no value: the samples stay uninitialised to the
  // memory checkers.
  mark_handed_out(block, bytes);
}
#endif

// Blocks of 256 KiB or more (those of a huge page or more each with a
// mapping of its own) that a caller has released, kept mapped for the next
// allocation of about the same size; the smaller ones are the planes of
// small images, which the allocator would otherwise give back and map
// afresh for the next image. Mapping and zeroing fresh pages takes a large share of a run
// on some machines (a 12 MP run maps some 200 MB), and a program that
// dehazes one image after another allocates the same sizes every time
// (repeated runs in one process take up to a tenth less time). A block is
// kept only until 64
// more large blocks have been allocated without taking it, and never more
// than 1 GiB in all, so that a process whose sizes change does not hold
// memory it will not use again.
class KeptBlocks {
 public:
  // A kept block of `bytes` to `bytes` + 1/8, the smallest, or null.
  void* take(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++allocations_;
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t size = kept_[i].bytes;
      if (size >= bytes && size - bytes <= bytes / 8 &&
          (best == kept_.size() || size < kept_[best].bytes)) {
        best = i;
      }
    }
    void* block = nullptr;
    // Where the bookkeeping cannot grow, blocks are simply not reused.
    if (best < kept_.size() && remember(kept_[best].block, kept_[best].bytes)) {
      block = kept_[best].block;
      const std::size_t size = kept_[best].bytes;
      kept_bytes_ -= size;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      mark_handed_out(block, size);
    }
    drop_stale();
    return block;
  }

  // Tracks a new block of `bytes`, so that its release keeps it.
  void track(void* block, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    remember(block, bytes);
  }

  // Keeps a tracked block; false for any other block, which the caller
  // frees.
  bool keep(void* block) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = live_.find(block);
    if (found == live_.end()) return false;
    const std::size_t bytes = found->second;
    live_.erase(found);
    try {
      kept_.push_back({block, bytes, allocations_});
    } catch (const std::bad_alloc&) {
      return false;
    }
    mark_kept(block, bytes);
    kept_bytes_ += bytes;
    while (kept_bytes_ > kMostKeptBytes) drop(0);
    return true;
  }

  void drop_all() {
    const std::lock_guard<std::mutex> lock(mutex_);
    drop_kept();
  }

  std::size_t kept_bytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_bytes_;
  }

 private:
  static constexpr std::size_t kMostKeptBytes = std::size_t{1} << 30;
  static constexpr unsigned long long kKeptAllocations = 64;

  struct Kept {
    void* block;
    std::size_t bytes;
    unsigned long long kept_at;  // allocations_ when it was kept
  };

  bool remember(void* block, std::size_t bytes) {
    try {
      live_[block] = bytes;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void drop(std::size_t i) {
    mark_handed_out(kept_[i].block, kept_[i].bytes);
    std::free(kept_[i].block);
    kept_bytes_ -= kept_[i].bytes;
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void drop_kept() {
    while (!kept_.empty()) drop(0);
  }

  // Blocks are kept in release order, the oldest first.
  void drop_stale() {
    while (!kept_.empty() && allocations_ - kept_.front().kept_at > kKeptAllocations) drop(0);
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> live_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  unsigned long long allocations_ = 0;
};

// In static storage and never destroyed: blocks may be released from
// static destructors, and the first allocation must not fail for it.
KeptBlocks& kept_blocks() {
  alignas(KeptBlocks) static unsigned char storage[sizeof(KeptBlocks)];
  static KeptBlocks* const blocks = new (storage) KeptBlocks;
  return *blocks;
}

}  // namespace

void* allocate_sample_block(std::size_t bytes, bool map_now) {
  // Cache-line aligned, so that memory lent out of a block (take_lent)
  // starts on its first byte: a loan sized to the whole block then fits.
  // A block of a huge page or more starts on a huge page, so that huge pages
  // back all of it instead of the aligned stretches inside it, which maps
  // it faster.
  void* block = nullptr;
  const bool large = bytes >= kHugePage;
  const bool keep = bytes >= kKeptBlock;
  if (keep) block = kept_blocks().take(bytes);
  if (block != nullptr) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Nothing to do for pages mapped already; a kept block that was never
    // written has its pages mapped now.
    if (map_now) advise_pages(block, bytes, MADV_POPULATE_WRITE);
#endif
    return block;
  }
  const std::size_t alignment = large ? kHugePage : 64;
  if (posix_memalign(&block, alignment, bytes > 0 ? bytes : 1) != 0) {
    // Memory kept for reuse must not make an allocation fail.
    kept_blocks().drop_all();
    if (posix_memalign(&block, alignment, bytes > 0 ? bytes : 1) != 0) return nullptr;
  }
#if defined(__linux__)
#if defined(MADV_HUGEPAGE)
  // A block this large has a mapping of its own; the advice covers its whole
  // pages (the kernel backs the 2 MiB-aligned stretches among them with huge
  // pages).
  if (bytes >= kHugePage) advise_pages(block, bytes, MADV_HUGEPAGE);
#endif
  // Map the block's pages now instead of one page fault at a time as the
  // stages first write them: on a virtual machine a fault costs several
  // microseconds. Nearly every block this large is written whole by some
  // stage; the filter state's two level planes, which the AVX-512 and AVX2
  // filters leave unwritten (their levels go to a stack in lent memory),
  // are allocated with map_now false.
  if (map_now && bytes >= kPopulated) map_pages(block, bytes);
#endif
  if (keep) kept_blocks().track(block, bytes);
  return block;
}

void release_sample_block(void* block) {
  if (block == nullptr || kept_blocks().keep(block)) return;
  std::free(block);
}

void release_kept_sample_blocks() {
  kept_blocks().drop_all();
}

std::size_t kept_sample_block_bytes() {
  return kept_blocks().kept_bytes();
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

}  // namespace dehaze::detail
