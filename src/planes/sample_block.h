#pragma once

#include <cstddef>

// Allocates `bytes` bytes for the samples of a plane or an image; null when
// the memory is not there. The block is released with free, like any
// malloc'd block. Large blocks start on a huge-page boundary and ask the
// kernel for huge pages, so that their first touch costs one fault per 2 MB
// instead of one per 4 KB; where the kernel does not give huge pages the
// advice changes nothing.
void* allocate_sample_block(std::size_t bytes);
