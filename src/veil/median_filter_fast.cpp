#include <emmintrin.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "planes/fatal.h"
#include "veil/median_fast_kernels.h"
#include "veil/median_filter.h"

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
// Measured on an Intel Xeon Processor @ 2.00GHz (Skylake-SP, KVM guest), one
// thread, minimum channel of an 800 x 600 photograph, window 25: 7.6 ms,
// against 22 ms for cv::medianBlur and 144 ms for the serpentine walk; the
// baseline (SSE2) kernels take 14 ms. Windows 5 to 161 take 7.3 to 8.4 ms;
// 4000 x 3000 at window 161 takes 1.1 to 1.2 times as long per sample.
// The histograms of a 4000-column image take under 1 MB.

namespace {

// The vector helpers below are internal and always inlined: the calling
// convention GCC warns about for vectors returned without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr int kBins = 16;  // coarse bins, and fine bins per coarse bin

// Samples of the window along one axis at coordinate c (extent n, radius r,
// nominal side w): the count rule the reference walk uses.
long long window_count(int c, int r, int w, int n) {
  if (c - r < 0) return std::min(c + r, n - 1) + 1;
  if (c + r < n) return w;
  return n - c + r;
}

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
  int width;   // columns of the frame
  int height;  // rows of the frame
  int window;  // nominal side, for the count rule
  int radius;  // window / 2, at most max(width, height)
};

// Sixteen counters as one GCC vector: one AVX2 register for 16-bit counters,
// two SSE2 registers in the baseline build.
template <typename Count>
struct BinsOf;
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

template <typename Count>
[[gnu::always_inline]] inline Bins<Count> load(const Count* p) {
  Bins<Count> v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <typename Count>
[[gnu::always_inline]] inline void store(Count* p, const std::type_identity_t<Bins<Count>>& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// steps[b][i] = 1 for i >= b: the cumulative histogram of one sample in bin b.
template <typename Count>
struct Steps {
  alignas(64) Count steps[kBins][kBins];
  constexpr Steps() : steps() {
    for (int b = 0; b < kBins; ++b) {
      for (int i = 0; i < kBins; ++i) steps[b][i] = i >= b ? 1 : 0;
    }
  }
};
template <typename Count>
constexpr Steps<Count> kSteps{};

template <typename Count>
[[gnu::always_inline]] inline void add_bins(Count* sum, const Count* bins) {
  store(sum, load(sum) + load(bins));
}

template <typename Count>
[[gnu::always_inline]] inline void subtract_bins(Count* sum, const Count* bins) {
  store(sum, load(sum) - load(bins));
}

// The bin of the first level whose cumulative count exceeds `limit`: the
// first bin whose count exceeds it, or the last bin when none of the others
// does (the reference stops at level 255). The counts never decrease from
// bin to bin, so the bins above the limit are a suffix and the answer is the
// position of the first set bit. Written with SSE2 intrinsics on 128-bit
// halves: GCC splits a comparison of wider generic vectors into scalar
// compares when it targets SSE2 alone. SSE2 compares signed lanes only, so
// both sides get their top bit flipped, which keeps the unsigned order.
[[gnu::always_inline]] inline int first_above(const BinsOf<std::uint16_t>::type& cumulative,
                                              std::uint16_t limit) {
  __m128i halves[2];
  __builtin_memcpy(halves, &cumulative, sizeof halves);
  const __m128i top = _mm_set1_epi16(std::numeric_limits<std::int16_t>::min());
  const __m128i bound = _mm_xor_si128(_mm_set1_epi16(static_cast<std::int16_t>(limit)), top);
  const __m128i low = _mm_cmpgt_epi16(_mm_xor_si128(halves[0], top), bound);
  const __m128i high = _mm_cmpgt_epi16(_mm_xor_si128(halves[1], top), bound);
  const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
  return __builtin_ctz(above | (1u << (kBins - 1)));
}

[[gnu::always_inline]] inline int first_above(const BinsOf<std::uint32_t>::type& cumulative,
                                              std::uint32_t limit) {
  __m128i quarters[4];
  __builtin_memcpy(quarters, &cumulative, sizeof quarters);
  const __m128i top = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m128i bound = _mm_xor_si128(_mm_set1_epi32(static_cast<std::int32_t>(limit)), top);
  __m128i above[4];
  for (int i = 0; i < 4; ++i) above[i] = _mm_cmpgt_epi32(_mm_xor_si128(quarters[i], top), bound);
  const __m128i packed =
      _mm_packs_epi16(_mm_packs_epi32(above[0], above[1]), _mm_packs_epi32(above[2], above[3]));
  const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(packed));
  return __builtin_ctz(bits | (1u << (kBins - 1)));
}

// Filters the output columns x0 .. x1 - 1 of a frame, every row. `coarse`
// holds 16 counters and `fine` 256 counters for each histogram column
// max(0, x0 - r) .. min(width, x1 + r) - 1, the fine ones grouped by coarse
// bin so that one coarse bin's fine counters of neighbouring columns are
// adjacent. Counters may wrap while a column is added before another is
// subtracted; unsigned arithmetic brings them back to the exact count, which
// the caller has checked fits in Count.
template <typename Count>
struct Stripe {
  using Vector = Bins<Count>;
  static constexpr int kNever = std::numeric_limits<int>::min();

  const Frame& frame;
  int x0;
  int x1;
  int first_column;
  int columns;
  Count* coarse;
  Count* fine;

  const Count* step(int bin) const { return kSteps<Count>.steps[bin]; }
  Count* coarse_at(int x) const {
    return coarse + static_cast<std::ptrdiff_t>(x - first_column) * kBins;
  }
  Count* fine_at(int k, int x) const {
    return fine + (static_cast<std::ptrdiff_t>(k) * columns + (x - first_column)) * kBins;
  }
  // Sample of histogram column j in row y.
  const std::uint8_t* samples(int y) const {
    return frame.source + y * frame.source_row + first_column * frame.source_column;
  }

  // Moves every column histogram from the rows around y - 1 to those around
  // y: row y - r - 1 leaves (kLeave) and row y + r enters (kEnter). Row 0's
  // histograms are built by entering rows alone.
  template <bool kLeave, bool kEnter>
  [[gnu::always_inline]] void move_rows(int leaving_row, int entering_row) const {
    const std::uint8_t* leaving = samples(kLeave ? leaving_row : entering_row);
    const std::uint8_t* entering = samples(kEnter ? entering_row : leaving_row);
    const std::ptrdiff_t along = frame.source_column;
    for (int j = 0; j < columns; ++j) {
      const int out = leaving[j * along];
      const int in = entering[j * along];
      Count* column = coarse + static_cast<std::ptrdiff_t>(j) * kBins;
      if constexpr (kLeave && kEnter) {
        store(column, load(column) + (load(step(in >> 4)) - load(step(out >> 4))));
      } else if constexpr (kLeave) {
        subtract_bins(column, step(out >> 4));
      } else {
        add_bins(column, step(in >> 4));
      }
      if constexpr (kLeave) subtract_bins(fine_at(out >> 4, first_column + j), step(out & 15));
      if constexpr (kEnter) add_bins(fine_at(in >> 4, first_column + j), step(in & 15));
    }
  }

  // Per-row state: the window's cumulative coarse histogram in lanes 1..16
  // of `below`, after a zero, so that below[k] counts the samples under
  // coarse bin k; the fine histograms of the coarse bins, each valid at
  // column valid_at[k]; and the fine histogram of the bin the median last
  // fell in, kept in a register while the median stays there.
  struct Row {
    alignas(64) Count below[2 * kBins] = {};
    alignas(64) Count fine[kBins][kBins];
    int valid_at[kBins];
    int bin = -1;
    Vector current = {};
    std::uint8_t* out;
    long long rows;
  };

  // The fine histogram of coarse bin k for the window at column x, from the
  // one last valid for it: stepping costs two columns per position,
  // recounting every column of the window, and both give the exact counts.
  [[gnu::always_inline]] Vector catch_up(Row& row, int k, int x) const {
    const int r = frame.radius;
    const int low = std::max(0, x - r);
    const int high = std::min(frame.width - 1, x + r);
    const int from = row.valid_at[k];
    Vector bins;
    if (from == kNever || 2LL * (x - from) > high - low + 1) {
      bins = Vector{};
      for (int c = low; c <= high; ++c) bins += load(fine_at(k, c));
    } else {
      bins = load(row.fine[k]);
      for (int c = from + 1; c <= x; ++c) {
        if (c + r < frame.width) bins += load(fine_at(k, c + r));
        if (c - r - 1 >= 0) bins -= load(fine_at(k, c - r - 1));
      }
    }
    return bins;
  }

  // Writes the median at column x, given the window's cumulative coarse
  // histogram there. kEnter / kLeave say whether column x + r entered and
  // column x - r - 1 left on the move from x - 1.
  template <bool kLeave, bool kEnter>
  [[gnu::always_inline]] void select(Row& row, int x, const Vector& window) const {
    const int r = frame.radius;
    store(row.below + 1, window);
    const Count half =
        static_cast<Count>(window_count(x, r, frame.window, frame.width) * row.rows / 2);
    const int k = first_above(window, half);
    if (k == row.bin) {
      if constexpr (kEnter) row.current += load(fine_at(k, x + r));
      if constexpr (kLeave) row.current -= load(fine_at(k, x - r - 1));
    } else {
      if (row.bin >= 0) {
        store(row.fine[row.bin], row.current);
        row.valid_at[row.bin] = x - 1;
      }
      row.current = catch_up(row, k, x);
      row.bin = k;
    }
    const int f = first_above(row.current, static_cast<Count>(half - row.below[k]));
    row.out[x * frame.destination_column] = static_cast<std::uint8_t>(k * kBins + f);
  }

  template <bool kLeave, bool kEnter>
  [[gnu::always_inline]] void slide(Row& row, Vector& window, int from, int to) const {
    const int r = frame.radius;
    for (int x = from; x < to; ++x) {
      if constexpr (kEnter) window += load(coarse_at(x + r));
      if constexpr (kLeave) window -= load(coarse_at(x - r - 1));
      select<kLeave, kEnter>(row, x, window);
    }
  }

  [[gnu::always_inline]] void filter_row(int y) const {
    const int r = frame.radius;
    const int width = frame.width;
    Row row;
    row.out = frame.destination + y * frame.destination_row;
    row.rows = window_count(y, r, frame.window, frame.height);
    std::fill(std::begin(row.valid_at), std::end(row.valid_at), kNever);

    Vector window = {};
    for (int x = std::max(0, x0 - r); x <= std::min(width - 1, x0 + r); ++x) {
      window += load(coarse_at(x));
    }
    select<false, false>(row, x0, window);
    // Column x + r enters while x < width - r; column x - r - 1 leaves once
    // x > r. Between those bounds the flags are fixed.
    for (int x = x0 + 1; x < x1;) {
      const bool enters = x < width - r;
      const bool leaves = x >= r + 1;
      int to = x1;
      if (enters) to = std::min(to, width - r);
      if (!leaves) to = std::min(to, r + 1);
      if (leaves && enters) {
        slide<true, true>(row, window, x, to);
      } else if (leaves) {
        slide<true, false>(row, window, x, to);
      } else if (enters) {
        slide<false, true>(row, window, x, to);
      } else {
        slide<false, false>(row, window, x, to);
      }
      x = to;
    }
  }

  [[gnu::always_inline]] void run() const {
    const int r = frame.radius;
    const int height = frame.height;
    std::fill(coarse, coarse + static_cast<std::ptrdiff_t>(columns) * kBins, Count{0});
    std::fill(fine, fine + static_cast<std::ptrdiff_t>(columns) * kBins * kBins, Count{0});
    for (int y = 0; y <= std::min(r, height - 1); ++y) move_rows<false, true>(0, y);
    for (int y = 0; y < height; ++y) {
      if (y > 0) {
        const bool leaves = y - r - 1 >= 0;
        const bool enters = y + r < height;
        if (leaves && enters) {
          move_rows<true, true>(y - r - 1, y + r);
        } else if (leaves) {
          move_rows<true, false>(y - r - 1, 0);
        } else if (enters) {
          move_rows<false, true>(0, y + r);
        }
      }
      filter_row(y);
    }
  }
};

template <typename Count>
[[gnu::always_inline]] inline void filter_stripe(const Frame& frame, int x0, int x1, Count* coarse,
                                                 Count* fine) {
  const int first_column = std::max(0, x0 - frame.radius);
  const int columns = std::min(frame.width, x1 + frame.radius) - first_column;
  Stripe<Count>{frame, x0, x1, first_column, columns, coarse, fine}.run();
}

// The stripe kernels, compiled for AVX2 and for the x86-64 baseline (SSE2):
// the 16-counter adds are one vector operation with AVX2, two without.
[[gnu::target("avx2")]] void filter_stripe_avx2(const Frame& frame, int x0, int x1,
                                                std::uint16_t* coarse, std::uint16_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

[[gnu::target("avx2")]] void filter_stripe_avx2(const Frame& frame, int x0, int x1,
                                                std::uint32_t* coarse, std::uint32_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

void filter_stripe_baseline(const Frame& frame, int x0, int x1, std::uint16_t* coarse,
                            std::uint16_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

void filter_stripe_baseline(const Frame& frame, int x0, int x1, std::uint32_t* coarse,
                            std::uint32_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

bool baseline_forced = false;

// Output columns per stripe for radius r: wide enough that the 2r columns a
// stripe shares with its neighbours and the per-row restart stay a small
// share of the work, narrow enough that its histograms stay in cache.
int stripe_width(int r) {
  return std::max(1024, 8 * (2 * r + 1));
}

// Histogram columns the widest stripe of a frame `width` wide needs.
long long histogram_columns(int width, int r) {
  return std::min<long long>(width, static_cast<long long>(stripe_width(r)) + 2LL * r);
}

template <typename Count>
void filter_frame(const Frame& frame) {
  const long long columns = histogram_columns(frame.width, frame.radius);
  const std::size_t coarse_size = static_cast<std::size_t>(columns) * kBins;
  const std::unique_ptr<Count[]> coarse(new (std::nothrow) Count[coarse_size]);
  const std::unique_ptr<Count[]> fine(new (std::nothrow) Count[coarse_size * kBins]);
  if (!coarse || !fine) fail_out_of_memory("median filter histograms");

  const bool avx2 = !baseline_forced && __builtin_cpu_supports("avx2");
  const int stripes = (frame.width + stripe_width(frame.radius) - 1) / stripe_width(frame.radius);
  for (int s = 0; s < stripes; ++s) {
    const int x0 = static_cast<int>(static_cast<long long>(frame.width) * s / stripes);
    const int x1 = static_cast<int>(static_cast<long long>(frame.width) * (s + 1) / stripes);
    if (avx2) {
      filter_stripe_avx2(frame, x0, x1, coarse.get(), fine.get());
    } else {
      filter_stripe_baseline(frame, x0, x1, coarse.get(), fine.get());
    }
  }
}

}  // namespace

void force_median_baseline_kernels(bool baseline) {
  baseline_forced = baseline;
}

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

  Frame frame{source.imageData,
              source.widthStep,
              1,
              destination.imageData,
              destination.widthStep,
              1,
              width,
              height,
              filter.window,
              radius};
  // Histograms scale with the frame's width; a very wide, short image with a
  // wide window is filtered in its transposed frame to keep them small.
  const long long normal = histogram_columns(width, radius);
  const long long transposed = histogram_columns(height, radius);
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
                  radius};
  }

  const long long side = 2LL * radius + 1;
  const long long most =
      std::min<long long>(side, frame.width) * std::min<long long>(side, frame.height);
  if (most <= std::numeric_limits<std::uint16_t>::max()) {
    filter_frame<std::uint16_t>(frame);
  } else {
    filter_frame<std::uint32_t>(frame);
  }
}
