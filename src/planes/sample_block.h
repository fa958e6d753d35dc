#pragma once

#include <cstddef>
#include <memory>

namespace dehaze::detail {

// Sample storage of planes and images. A large block is marked for
// transparent huge pages, so that first touching it takes one page fault
// per 2 MiB instead of one per 4 KiB: a 12 MP run touches about 230 MB of
// fresh memory in its large blocks, some 57,000 page faults with small
// pages and 110 with this advice. Where the kernel does not offer huge
// pages the advice changes nothing. A block of 64 KiB or more has its pages
// mapped when it is allocated: in one call instead of one fault per page,
// or, within a call on several threads (call_threads), from its threads.
// Every block starts on a 64-byte boundary. Null when the memory is not
// there. `map_now` false leaves every page to its first touch, for a block
// that some runs never write.
void* allocate_sample_block(std::size_t bytes, bool map_now = true);

// Frees a block from allocate_sample_block (null is ignored). A block of
// 256 KiB or more is kept mapped for a later allocation of about its size
// instead, until enough other large blocks have been allocated; an
// allocation that would fail frees the kept blocks first.
void release_sample_block(void* block);

// Frees every kept block now, for a caller that wants its memory back.
void release_kept_sample_blocks();

// The bytes of the blocks kept for reuse.
std::size_t kept_sample_block_bytes();

// Owner of a block of T from allocate_sample_block, for work arrays that
// live for one call.
struct SampleBlockRelease {
  void operator()(void* block) const { release_sample_block(block); }
};
template <typename T>
using SampleBlockOwner = std::unique_ptr<T[], SampleBlockRelease>;

template <typename T>
SampleBlockOwner<T> allocate_samples(std::size_t count) {
  return SampleBlockOwner<T>(static_cast<T*>(allocate_sample_block(count * sizeof(T))));
}

// Memory lent for a while: a stretch of a block whose owner has not written
// it yet and will not until the loan ends. A stage may keep its scratch
// buffers there instead of in new blocks, so that the pages are mapped and
// zeroed once for both uses. The borrower owns nothing and frees nothing.
struct LentMemory {
  void* data = nullptr;
  std::size_t bytes = 0;
};

// The first `bytes` of `lent`, 64-byte aligned, taken off the front (null,
// and `lent` unchanged, when they do not fit).
void* take_lent(LentMemory& lent, std::size_t bytes);

// Whether take_lent would find room for `bytes` in `lent`.
inline bool fits_lent(LentMemory lent, std::size_t bytes) {
  return take_lent(lent, bytes) != nullptr;
}

}  // namespace dehaze::detail
