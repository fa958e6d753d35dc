#pragma once

#include <algorithm>

namespace dehaze::detail {

// The fast median filter runs AVX2 kernels where the filter's kernels allow
// them and baseline (SSE2) kernels elsewhere; both give the same bytes.

// Samples of the window along one axis at coordinate c (extent n, radius r,
// nominal side w): the count rule the reference walk uses, shared by the
// fast kernels.
inline long long window_count(int c, int r, int w, int n) {
  if (c - r < 0) return std::min(c + r, n - 1) + 1;
  if (c + r < n) return w;
  return n - c + r;
}

}  // namespace dehaze::detail
