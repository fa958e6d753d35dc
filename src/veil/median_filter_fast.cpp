#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include <immintrin.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "parallel/parallel_for.h"
#include "planes/sample_block.h"
#include "veil/median_fast_kernels.h"
#include "veil/median_filter.h"
#include "veil/median_small_window.h"

namespace dehaze::detail {

// Column histograms with a coarse/fine split. Every column of the image keeps
// a 16-bin coarse and a 256-bin fine histogram of the samples in rows
// y - r .. y + r; moving down a row changes two samples per column. Along a
// row the window's coarse histogram moves by adding the entering column's
// coarse histogram and subtracting the leaving one (16 counters). Only the
// fine histogram of the coarse bin that holds the median is needed: it stays
// in a register, moved column by column, while the median stays in that bin,
// and the fine histogram of any other bin is brought up to date lazily, from
// the last column it was valid for, when the median reaches it.
//
// The histograms are kept cumulative: bin i counts the samples at or below
// it (within the coarse bin, for the fine ones). Sums of cumulative
// histograms are cumulative, so the window updates stay plain vector adds,
// and the median's bin is found by one vector compare instead of a walk with
// a branch per bin. Everything is integer counting, so the result is the
// serpentine walk's byte for byte: the result at a position depends only on
// the window's samples and its count, not on the order of the positions.
//
// Column histograms hold at most 2r + 1 samples, so their fine counters are
// 8-bit for windows up to 255 (16 bytes per coarse bin, widened when the
// window adds them) and their coarse counters as wide as the window's; a
// stripe of 2048 columns at window 161 then keeps its histograms under
// 640 KB, inside a 1 MB L2. One table entry per level gives a sample's
// coarse step, fine step and bin address from a single shift.
//
// Windows 5 to 161 cost about the same per pixel, a small fraction of the
// serpentine walk's cost (bench/README.md). The AVX2 kernels have a loop
// of their own for the stretches where the median stays in one coarse bin
// (Stripe::hold_bin), and recount a fine histogram without widening bytes.

namespace {

// The vector helpers below are internal and always inlined: the calling
// convention GCC warns about for vectors returned without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr int kBins = 16;  // coarse bins, and fine bins per coarse bin

// Source and destination seen in one orientation: sample (y, x) of this frame
// is source[y * source_row + x * source_column]. The transposed frame swaps
// rows and columns, which leaves every median unchanged (the window is square
// and the count rule is the same on both axes).
struct Frame {
  const std::uint8_t* source;
  std::ptrdiff_t source_row;
  std::ptrdiff_t source_column;
  std::uint8_t* destination;
  std::ptrdiff_t destination_row;
  std::ptrdiff_t destination_column;
  int width;    // columns of the frame
  int height;   // rows of the frame
  int window;   // nominal side, for the count rule
  int radius;   // window / 2, at most max(width, height)
  bool avx2;    // the AVX2 kernels rather than the baseline ones
  int threads;  // as the public argument counts them
};

// Sixteen counters as one GCC vector: 16 bytes for 8-bit column counters,
// one AVX2 register (two SSE2 registers) for 16-bit ones.
template <typename Count>
struct BinsOf;
template <>
struct BinsOf<std::uint8_t> {
  typedef std::uint8_t type __attribute__((vector_size(kBins * sizeof(std::uint8_t))));
};
template <>
struct BinsOf<std::uint16_t> {
  typedef std::uint16_t type __attribute__((vector_size(kBins * sizeof(std::uint16_t))));
};
template <>
struct BinsOf<std::uint32_t> {
  typedef std::uint32_t type __attribute__((vector_size(kBins * sizeof(std::uint32_t))));
};
template <typename Count>
using Bins = typename BinsOf<Count>::type;

constexpr int kLevels = 256;

// The cumulative histograms one sample of level v adds to its column:
// coarse[v][i] = 1 for the coarse bins i >= v / 16, fine[v][i] = 1 for the
// fine bins i >= v % 16 of its coarse bin. Indexed by the level itself, so
// that a column update takes no shifts or masks.
template <typename Count>
struct LevelSteps {
  alignas(64) Count coarse[kLevels][kBins];
  alignas(64) Count fine[kLevels][kBins];
  constexpr LevelSteps() : coarse(), fine() {
    for (int v = 0; v < kLevels; ++v) {
      for (int i = 0; i < kBins; ++i) {
        coarse[v][i] = i >= v / kBins ? 1 : 0;
        fine[v][i] = i >= v % kBins ? 1 : 0;
      }
    }
  }
};
template <typename Count>
constexpr LevelSteps<Count> kLevelSteps{};

// The stripe kernels, compiled for AVX2 and for the x86-64 baseline (SSE2):
// the 16-counter adds are one vector operation with AVX2, two without.
namespace baseline {
#define MEDIAN_FAST_AVX2 0
#include "veil/median_fast_stripe-inl.h"
#undef MEDIAN_FAST_AVX2
}  // namespace baseline

// Every function of the AVX2 copy, templates and member functions included,
// is compiled for AVX2: through GCC's target region, or through clang's
// attribute region, which gives each of them the target attribute.
namespace avx2 {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define MEDIAN_FAST_AVX2 1
#include "veil/median_fast_stripe-inl.h"
#undef MEDIAN_FAST_AVX2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace avx2

// Output columns per stripe for radius r: wide enough that the 2r columns a
// stripe shares with its neighbours and the per-row restart stay a small
// share of the work, narrow enough that its histograms stay in cache.
int stripe_width(int r) {
  return std::max(2048, 8 * (2 * r + 1));
}

// Histogram columns the widest stripe of `columns` output columns of a frame
// `width` wide needs.
long long histogram_columns(int width, int columns, int r) {
  return std::min<long long>(width,
                             static_cast<long long>(std::min(columns, stripe_width(r))) + 2LL * r);
}

// How a frame's output columns begin .. end - 1 are cut for several
// workers: `stripes` column stripes, each cut into `bands` row bands. A
// piece restarts its column histograms over the 2r rows around its first
// row and its row window over the 2r columns around its stripe, so the cut
// that keeps the longest piece cheapest wins.
struct Pieces {
  int stripes;
  int bands;
};

Pieces cut_for(const Frame& frame, int span, int workers) {
  const int r = frame.radius;
  const int natural = (span + stripe_width(r) - 1) / stripe_width(r);
  Pieces best{natural, 1};
  if (workers <= 1) return best;
  double best_cost = -1.0;
  for (int stripes = natural; stripes <= std::max(natural, std::min(span, 4 * workers));
       ++stripes) {
    const int bands = std::clamp((workers + stripes - 1) / stripes, 1, frame.height);
    const double columns = static_cast<double>(span) / stripes + 2.0 * r;
    const double rows = static_cast<double>(frame.height) / bands + 2.0 * r;
    const long long rounds = (static_cast<long long>(stripes) * bands + workers - 1) / workers;
    const double cost = columns * rows * static_cast<double>(rounds);
    if (best_cost < 0.0 || cost < best_cost) {
      best_cost = cost;
      best = {stripes, bands};
    }
  }
  return best;
}

// Filters the output columns begin .. end - 1 of every row: stripe by
// stripe on one thread, in pieces of stripes and row bands on several. Each
// output sample depends only on its window, so every cut gives the same
// bytes.
template <typename Count, typename Cell, bool kSigned = false>
void filter_frame(const Frame& frame, int begin, int end) {
  const int span = end - begin;
  if (span <= 0) return;
  const Pieces pieces = cut_for(frame, span, worker_count(frame.threads));
  const int stripe_columns = (span + pieces.stripes - 1) / pieces.stripes;
  const long long columns = histogram_columns(frame.width, stripe_columns, frame.radius);
  const std::size_t coarse_size = static_cast<std::size_t>(columns) * kBins;
  const auto run_pieces = [&](int first, int last) {
    const SampleBlockOwner<Count> coarse = allocate_samples<Count>(coarse_size);
    const SampleBlockOwner<Cell> fine = allocate_samples<Cell>(coarse_size * kBins);
    if (!coarse || !fine) throw std::bad_alloc();
    for (int piece = first; piece < last; ++piece) {
      const int s = piece / pieces.bands;
      const int b = piece % pieces.bands;
      const auto cut = [](int length, int i, int n) {
        return static_cast<int>(static_cast<long long>(length) * i / n);
      };
      const int x0 = begin + cut(span, s, pieces.stripes);
      const int x1 = begin + cut(span, s + 1, pieces.stripes);
      const int y0 = cut(frame.height, b, pieces.bands);
      const int y1 = cut(frame.height, b + 1, pieces.bands);
      if (frame.avx2) {
        avx2::filter_stripe<Count, kSigned>(frame, x0, x1, y0, y1, coarse.get(), fine.get());
      } else {
        baseline::filter_stripe<Count, kSigned>(frame, x0, x1, y0, y1, coarse.get(), fine.get());
      }
    }
  };
  parallel_for(0, pieces.stripes * pieces.bands, 1, frame.threads, run_pieces);
}

// Filters the output columns begin .. end - 1 of every row of the frame, with
// counters as narrow as its window allows.
void filter_columns(const Frame& frame, int begin, int end) {
  // Window sums need 16-bit counters up to 65535 samples; the column
  // histograms only hold one column's samples, at most 2r + 1 of them, and
  // take 8-bit counters where those fit.
  const long long side = 2LL * frame.radius + 1;
  const long long column_most = std::min<long long>(side, frame.height);
  const long long most = std::min<long long>(side, frame.width) * column_most;
  if (most <= std::numeric_limits<std::uint16_t>::max()) {
    if (most <= std::numeric_limits<std::int16_t>::max() &&
        column_most <= std::numeric_limits<std::uint8_t>::max()) {
      filter_frame<std::uint16_t, std::uint8_t, true>(frame, begin, end);
    } else if (column_most <= std::numeric_limits<std::uint8_t>::max()) {
      filter_frame<std::uint16_t, std::uint8_t>(frame, begin, end);
    } else {
      filter_frame<std::uint16_t, std::uint16_t>(frame, begin, end);
    }
  } else if (column_most <= std::numeric_limits<std::uint16_t>::max()) {
    filter_frame<std::uint32_t, std::uint16_t>(frame, begin, end);
  } else {
    filter_frame<std::uint32_t, std::uint32_t>(frame, begin, end);
  }
}

}  // namespace

void median_filter_fast(SlidingMedianFilter& filter) {
  const Image& source = *filter.source;
  Image& destination = *filter.destination;
  const int width = source.width;
  const int height = source.height;
  if (width <= 0 || height <= 0) return;
  // A negative radius puts no sample in any window; the reference walk
  // defines what that gives, and it is no filter worth a second version.
  if (filter.window / 2 < 0) {
    median_filter_reference(filter);
    return;
  }
  // A radius beyond both sides covers the whole image either way; clamping
  // it keeps every coordinate sum in range and leaves every count the same.
  const int radius = std::min(filter.window / 2, std::max(width, height));
  const bool avx2 = filter.kernels.has(kCpuAvx2);

  Frame frame{source.imageData,
              source.widthStep,
              1,
              destination.imageData,
              destination.widthStep,
              1,
              width,
              height,
              filter.window,
              radius,
              avx2,
              filter.threads};
  // Small windows: the interior columns by networks, the r columns at each
  // side by histograms.
  if (radius <= kSmallWindowRadius) {
    const SmallWindowPlanes planes{
        source.imageData, source.widthStep, destination.imageData, destination.widthStep, width,
        height,           filter.window};
    if (median_small_window_interior(planes, avx2)) {
      filter_columns(frame, 0, radius);
      filter_columns(frame, width - radius, width);
      return;
    }
  }
  // Histograms scale with the frame's width; a very wide, short image with a
  // wide window is filtered in its transposed frame to keep them small.
  const long long normal = histogram_columns(width, width, radius);
  const long long transposed = histogram_columns(height, height, radius);
  if (normal > 4096 && 4 * transposed < normal) {
    frame = Frame{source.imageData,
                  1,
                  source.widthStep,
                  destination.imageData,
                  1,
                  destination.widthStep,
                  height,
                  width,
                  filter.window,
                  radius,
                  avx2,
                  filter.threads};
  }

  filter_columns(frame, 0, frame.width);
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
