#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include "smoothing/bilateral_fast/layered_fast.h"

#include <cmath>

namespace dehaze::detail {

namespace layered_fast {

void build_byte_rule(ByteRule& rule, Range range, double alpha, int n) {
  rule.range = range;
  rule.alpha = alpha;
  for (int v = 0; v < 256; ++v) {
    const double l = static_cast<double>(v - range.min) * alpha;
    const int level = static_cast<int>(l);
    rule.level_bit[v] = 0;
    for (int i = 1; i < n; ++i) {
      LevelRule& owner = rule.levels[i];
      bool written = true;
      if (level == i - 1) {
        owner.blended.add(v);
      } else if (level == i && i == n - 1) {
        owner.rounded.add(v);
      } else if (i == 1 && l <= -1.0) {
        owner.rounded.add(v);
        owner.rounded_from_below = true;
      } else if (i == n - 1 && l >= n) {
        owner.rounded.add(v);
      } else {
        written = false;
      }
      if (written) {
        rule.level_bit[v] = static_cast<std::uint16_t>(1u << i);
        break;
      }
    }
  }
}

Axis build_axis(int length, int small_length, int scale_shift) {
  const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
  Axis axis{std::vector<int>(padded), std::vector<int>(padded), std::vector<double>(padded),
            std::vector<double>(padded)};
  const double q = 1.0 / static_cast<double>(1 << scale_shift);
  const double last = static_cast<double>(small_length - 1);
  for (int t = 0; t < length; ++t) {
    const double c = std::fmin(t * q, last);
    const int i0 = static_cast<int>(c);
    axis.i0[t] = i0;
    axis.i1[t] = i0 + 1 < small_length ? i0 + 1 : small_length - 1;
    axis.d[t] = c - i0;
    axis.one_minus_d[t] = 1 - axis.d[t];
  }
  return axis;
}

int count_regular_runs(const Axis& cols, int length) {
  int runs = 0;
  for (int x = 0; x + kRun <= length; x += kRun, ++runs) {
    for (int j = 0; j < kRun; ++j) {
      const int expected = (x + j) / 4;
      if (cols.i0[x + j] != expected || cols.i1[x + j] != expected + 1 ||
          cols.d[x + j] != cols.d[j % 4] || cols.one_minus_d[x + j] != cols.one_minus_d[j % 4]) {
        return runs;
      }
    }
  }
  return runs;
}

}  // namespace layered_fast

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
