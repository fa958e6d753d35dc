#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "planes/fatal.h"
#include "veil/median_filter.h"

// Column histograms with a coarse/fine split. Every column of the image keeps
// a 16-bin coarse and a 256-bin fine histogram of the samples in rows
// y - r .. y + r; moving down a row changes two samples per column. Along a
// row the window's coarse histogram moves by adding the entering column's
// coarse histogram and subtracting the leaving one (16 counters), and the
// fine histogram of only the coarse bin that holds the median is brought up
// to date, lazily, from the last column it was valid for. The median search
// walks at most 16 coarse and 16 fine bins. Everything is integer counting,
// so the result is the reference walk's byte for byte; the result at a
// position depends only on the window's samples and its count, not on the
// order in which positions are visited.

namespace {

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

template <typename Count>
[[gnu::always_inline]] inline void add_bins(Count* __restrict sum, const Count* __restrict bins) {
  for (int i = 0; i < kBins; ++i) sum[i] = static_cast<Count>(sum[i] + bins[i]);
}

template <typename Count>
[[gnu::always_inline]] inline void subtract_bins(Count* __restrict sum,
                                                 const Count* __restrict bins) {
  for (int i = 0; i < kBins; ++i) sum[i] = static_cast<Count>(sum[i] - bins[i]);
}

// Filters the output columns x0 .. x1 - 1 of the frame, every row. `coarse`
// holds 16 counters and `fine` 256 counters for each of the histogram columns
// max(0, x0 - r) .. min(width, x1 + r) - 1. Counters may wrap while a column
// is added before another is subtracted; unsigned arithmetic brings them back
// to the exact count, which the caller has checked fits in Count.
template <typename Count>
[[gnu::always_inline]] inline void filter_stripe(const Frame& frame, int x0, int x1,
                                                 Count* __restrict coarse, Count* __restrict fine) {
  const int r = frame.radius;
  const int width = frame.width;
  const int height = frame.height;
  const int first_column = std::max(0, x0 - r);
  const int columns = std::min(width, x1 + r) - first_column;
  std::fill(coarse, coarse + static_cast<std::ptrdiff_t>(columns) * kBins, Count{0});
  std::fill(fine, fine + static_cast<std::ptrdiff_t>(columns) * kBins * kBins, Count{0});
  // Fine bins of coarse bin k for histogram column j.
  const auto fine_bins = [&](int k, int j) {
    return fine + (static_cast<std::ptrdiff_t>(k) * columns + j) * kBins;
  };
  const auto coarse_bins = [&](int j) { return coarse + static_cast<std::ptrdiff_t>(j) * kBins; };

  // Adds `delta` to the column histograms for row y, when it is inside.
  const auto update_row = [&](int y, Count delta) {
    if (y < 0 || y >= height) return;
    const std::uint8_t* row =
        frame.source + y * frame.source_row + first_column * frame.source_column;
    for (int j = 0; j < columns; ++j) {
      const int level = row[j * frame.source_column];
      Count& c = coarse[j * kBins + (level >> 4)];
      c = static_cast<Count>(c + delta);
      Count& f = fine_bins(level >> 4, j)[level & 15];
      f = static_cast<Count>(f + delta);
    }
  };
  const Count plus = 1;
  const Count minus = static_cast<Count>(-1);
  for (int y = 0; y <= std::min(r, height - 1); ++y) update_row(y, plus);

  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      update_row(y - r - 1, minus);
      update_row(y + r, plus);
    }
    const long long rows = window_count(y, r, frame.window, height);
    std::uint8_t* out = frame.destination + y * frame.destination_row;

    // The window's coarse histogram at x0, and its fine histograms, each
    // valid at column valid_at[k] (none yet).
    alignas(32) Count window_coarse[kBins] = {};
    alignas(32) Count window_fine[kBins][kBins];
    int valid_at[kBins];
    bool valid[kBins] = {};
    for (int j = std::max(0, x0 - r); j <= std::min(width - 1, x0 + r); ++j) {
      add_bins(window_coarse, coarse_bins(j - first_column));
    }

    for (int x = x0; x < x1; ++x) {
      if (x > x0) {
        if (x + r < width) add_bins(window_coarse, coarse_bins(x + r - first_column));
        if (x - r - 1 >= 0) subtract_bins(window_coarse, coarse_bins(x - r - 1 - first_column));
      }
      const long long half = window_count(x, r, frame.window, width) * rows / 2;

      // Coarse bin of the first level whose cumulative count exceeds half;
      // the last bin when none does, as the reference stops at level 255.
      long long below = 0;
      int k = 0;
      while (k < kBins - 1 && below + window_coarse[k] <= half) {
        below += window_coarse[k];
        ++k;
      }

      Count* bins = window_fine[k];
      const int low = std::max(0, x - r);
      const int high = std::min(width - 1, x + r);
      // Stepping costs two columns per position; recounting costs every
      // column of the window. Either leaves the exact fine histogram.
      if (!valid[k] || 2LL * (x - valid_at[k]) > high - low + 1) {
        std::fill(bins, bins + kBins, Count{0});
        for (int j = low; j <= high; ++j) add_bins(bins, fine_bins(k, j - first_column));
        valid[k] = true;
      } else {
        for (int c = valid_at[k] + 1; c <= x; ++c) {
          if (c + r < width) add_bins(bins, fine_bins(k, c + r - first_column));
          if (c - r - 1 >= 0) subtract_bins(bins, fine_bins(k, c - r - 1 - first_column));
        }
      }
      valid_at[k] = x;

      int f = 0;
      long long sum = below + bins[0];
      while (f < kBins - 1 && sum <= half) {
        ++f;
        sum += bins[f];
      }
      out[x * frame.destination_column] = static_cast<std::uint8_t>(k * kBins + f);
    }
  }
}

// The stripe kernels, compiled for AVX2 and for the baseline, chosen at load
// time: the 16-counter adds are one vector operation with AVX2.
[[gnu::target_clones("avx2", "default")]] void filter_stripe_16(const Frame& frame, int x0, int x1,
                                                                std::uint16_t* coarse,
                                                                std::uint16_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

[[gnu::target_clones("avx2", "default")]] void filter_stripe_32(const Frame& frame, int x0, int x1,
                                                                std::uint32_t* coarse,
                                                                std::uint32_t* fine) {
  filter_stripe(frame, x0, x1, coarse, fine);
}

void filter_stripe_any(const Frame& frame, int x0, int x1, std::uint16_t* coarse,
                       std::uint16_t* fine) {
  filter_stripe_16(frame, x0, x1, coarse, fine);
}

void filter_stripe_any(const Frame& frame, int x0, int x1, std::uint32_t* coarse,
                       std::uint32_t* fine) {
  filter_stripe_32(frame, x0, x1, coarse, fine);
}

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

  const int stripes = (frame.width + stripe_width(frame.radius) - 1) / stripe_width(frame.radius);
  for (int s = 0; s < stripes; ++s) {
    const int x0 = static_cast<int>(static_cast<long long>(frame.width) * s / stripes);
    const int x1 = static_cast<int>(static_cast<long long>(frame.width) * (s + 1) / stripes);
    filter_stripe_any(frame, x0, x1, coarse.get(), fine.get());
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
