#pragma once

#include "cpu/kernel_choice.h"
#include "planes/image.h"

namespace dehaze::detail {

// Sliding histogram median filter over a square window of side `window`
// (radius window / 2), clipped at the image border. The record does not own
// its images.
struct SlidingMedianFilter {
  const Image* source = nullptr;  // 8-bit, 1 channel; its size sets the run
  Image* destination = nullptr;   // 8-bit, 1 channel, at least source's size
  int histogram[256] = {};        // working state of one run
  int window = 0;                 // nominal window side
  KernelChoice kernels = default_kernel_choice();
  int threads = 1;  // as the public argument counts them
};

// Writes every destination sample (y, x) with y < source height and
// x < source width, exactly once, with the kernels of filter.kernels.
void median_filter(SlidingMedianFilter& filter);

// The serpentine histogram walk, straightforward: cost per sample grows with
// the window radius.
void median_filter_reference(SlidingMedianFilter& filter);

// Bit-identical to median_filter_reference, at a cost per sample that does
// not depend on the window.
void median_filter_fast(SlidingMedianFilter& filter);

}  // namespace dehaze::detail
