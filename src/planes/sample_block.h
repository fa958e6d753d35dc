#pragma once

#include <cstddef>

// Sample storage of planes and images. A large block is marked for
// transparent huge pages, so that first touching it takes one page fault
// per 2 MiB instead of one per 4 KiB: a 12 MP run touches about 300 MB of
// fresh memory, 108,000 page faults with small pages and about 35,000 with
// this advice (the rest are the decoder's and other small blocks). Where
// the kernel does not offer huge pages the advice changes nothing. Null
// when the memory is not there.
void* allocate_sample_block(std::size_t bytes);

// Frees a block from allocate_sample_block (null is ignored).
void release_sample_block(void* block);
