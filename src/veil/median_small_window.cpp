#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include "veil/median_small_window.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "veil/median_fast_kernels.h"

namespace dehaze::detail {

// A median of a window of (2r + 1)^2 samples is one output of a sorting
// network on them: Batcher's odd-even merge sort on the next power of two
// of wires, the wires past the samples holding +infinity. Compare-exchanges
// that meet an infinite wire only move a sample from one wire to another,
// so they are resolved when the network is built; then only the operations
// the chosen output depends on are kept, and of those only the half (the
// minimum or the maximum) that is read later. A vector of bytes carries one
// output column per lane, so one pass of min and max instructions gives 32
// medians (16 with SSE2), whatever the samples.
//
// The histogram filter's count rule picks the sample of rank
// floor(cx * cy / 2) among those of the window, cx and cy its counts along
// the row and the column; inside the image that is floor(w^2 / 2) for the
// nominal side w. Where the top or the bottom of the image cuts the window,
// its missing samples are replaced by p zeros and q samples of 255 such that
// the wanted rank moves to the network's: a zero sorts below every sample
// and 255 above, ties change no value, so the output is the same byte.
//
// The networks keep 40 of the 56 operations of a 9-sample Batcher network
// for radius 1 and about 200 of 280 for radius 2, and beat the histograms
// many times over there. At radius 3 (49 samples, 590 operations, most of
// them spilled) the gain no longer pays for four times the code; those
// windows stay with the histograms (bench/README.md has the figures).

namespace {

#pragma GCC diagnostic ignored "-Wpsabi"

constexpr int kKeepLow = 1;   // the minimum is read later
constexpr int kKeepHigh = 2;  // the maximum is read later

struct NetworkOp {
  int low;
  int high;
  int keep;
};

constexpr int kMaxWires = 32;  // (2 * 2 + 1)^2 = 25 samples
constexpr int kMaxOps = 191;   // Batcher's network on 32 wires
static_assert((2 * kSmallWindowRadius + 1) * (2 * kSmallWindowRadius + 1) <= kMaxWires);

struct Network {
  NetworkOp ops[kMaxOps] = {};
  int size = 0;
  int result = 0;  // the sample slot that ends as the output
};

// The operations on sample slots that leave the sample of rank `rank` in
// slot `result`, each updating its two slots in place.
constexpr Network build_network(int inputs, int rank) {
  int wires = 1;
  while (wires < inputs) wires *= 2;
  int slot[kMaxWires] = {};  // the sample slot on each wire, -1 for infinity
  for (int i = 0; i < wires; ++i) slot[i] = i < inputs ? i : -1;
  NetworkOp all[kMaxOps] = {};
  int count = 0;
  for (int p = 1; p < wires; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      for (int j = k % p; j + k < wires; j += 2 * k) {
        for (int i = 0; i < k && i + j + k < wires; ++i) {
          if ((i + j) / (2 * p) != (i + j + k) / (2 * p)) continue;
          const int a = i + j;
          const int b = i + j + k;
          if (slot[a] < 0 && slot[b] >= 0) {
            slot[a] = slot[b];
            slot[b] = -1;
          } else if (slot[a] >= 0 && slot[b] >= 0) {
            all[count++] = {slot[a], slot[b], kKeepLow | kKeepHigh};
          }
        }
      }
    }
  }
  Network net;
  net.result = slot[rank];
  bool read[kMaxWires] = {};
  read[net.result] = true;
  for (int i = count - 1; i >= 0; --i) {
    NetworkOp& op = all[i];
    op.keep = (read[op.low] ? kKeepLow : 0) | (read[op.high] ? kKeepHigh : 0);
    if (op.keep != 0) read[op.low] = read[op.high] = true;
  }
  for (int i = 0; i < count; ++i) {
    if (all[i].keep != 0) net.ops[net.size++] = all[i];
  }
  return net;
}

template <int kInputs, int kRank>
inline constexpr Network kNetwork = build_network(kInputs, kRank);

// How row y's windows are made up: its present rows first .. first +
// present - 1, then `zeros` padding samples of 0, the rest of 255.
struct RowPlan {
  int first;
  int present;
  int zeros;
};

namespace baseline {
#define SMALL_WINDOW_AVX2 0
#include "veil/median_small_window_kernel-inl.h"
#undef SMALL_WINDOW_AVX2
}  // namespace baseline

// As for the histogram kernels: every function of the AVX2 copy compiled for
// AVX2, by GCC's target region or clang's attribute region.
namespace avx2 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define SMALL_WINDOW_AVX2 1
#include "veil/median_small_window_kernel-inl.h"
#undef SMALL_WINDOW_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx2

template <int kRadius, int kRank>
void filter_interior(const SmallWindowPlanes& planes, const RowPlan* plans, bool wide) {
  if (wide) {
    avx2::filter_rows<kRadius, kRank>(planes, plans);
  } else {
    baseline::filter_rows<kRadius, kRank>(planes, plans);
  }
}

// The network's rank for radius kRadius: that of a whole window of nominal
// side 2r (even) or 2r + 1.
template <int kRadius, bool kEven>
constexpr int kWholeRank = (kEven ? 4 * kRadius * kRadius : (2 * kRadius + 1) * (2 * kRadius + 1)) /
                           2;

template <int kRadius>
void filter_radius(const SmallWindowPlanes& planes, const RowPlan* plans, bool wide) {
  if (planes.window % 2 == 0) {
    filter_interior<kRadius, kWholeRank<kRadius, true>>(planes, plans, wide);
  } else {
    filter_interior<kRadius, kWholeRank<kRadius, false>>(planes, plans, wide);
  }
}

}  // namespace

bool median_small_window_interior(const SmallWindowPlanes& planes, bool wide) {
  const int r = planes.window / 2;
  const int lanes = wide ? 32 : 16;
  if (r < 1 || r > kSmallWindowRadius) return false;
  if (planes.height <= 0 || planes.width - 2 * r < lanes) return false;

  // Every row's padding; the interior columns count w samples along the row.
  const int side = 2 * r + 1;
  const long long inputs = static_cast<long long>(side) * side;
  const long long whole_rank = static_cast<long long>(planes.window) * planes.window / 2;
  std::vector<RowPlan> plans(static_cast<std::size_t>(planes.height));
  for (int y = 0; y < planes.height; ++y) {
    const int first = std::max(0, y - r);
    const int present = std::min(planes.height - 1, y + r) - first + 1;
    const long long rank = planes.window * window_count(y, r, planes.window, planes.height) / 2;
    const long long zeros = whole_rank - rank;
    const long long fulls = inputs - static_cast<long long>(present) * side - zeros;
    if (zeros < 0 || fulls < 0) return false;
    plans[static_cast<std::size_t>(y)] = {first, present, static_cast<int>(zeros)};
  }
  switch (r) {
    case 1:
      filter_radius<1>(planes, plans.data(), wide);
      break;
    default:
      filter_radius<2>(planes, plans.data(), wide);
      break;
  }
  return true;
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
