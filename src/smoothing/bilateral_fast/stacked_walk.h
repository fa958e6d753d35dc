#pragma once

// The stacked walk of the fast layered filters (the AVX-512 and AVX2
// variants): every level's normalised plane is kept, and one walk after the
// last level writes every full-resolution sample from the two levels its
// guide byte names.

#include <cstddef>

#include "planes/plane.h"
#include "planes/sample_block.h"
#include "smoothing/bilateral_fast/layered_fast.h"
#include "smoothing/gaussian_recursive.h"

namespace dehaze::detail {

namespace layered_fast {

// Every level kept, one walk after the last (the AVX-512 and AVX2
// variants). The fused smoothing leaves each level's normalised plane in
// this stack: reduced row y, block b of eight columns and level i keep
// their eight samples at y * row_stride + (b * levels + i) * 8, so that
// each store of the smoothing fills a whole cache line; the cols % 8 columns after the
// last whole block keep level i at y * row_stride + blocks * levels * 8 +
// i * (cols % 8), so that a row takes exactly levels * cols samples (the
// sixteen levels of the guided filter then fit in the transmission plane).
// The walk then visits every sample once, with the two levels its guide
// byte names: each reduced row is laid out once with every column's levels
// side by side, and a run of eight samples picks its lanes' levels out of
// the columns it reads with permutes (a gather is many times slower on the
// machine measured); with AVX2, a group of four loads each lane's pair of
// levels. No level lists.
class LevelStack {
 public:
  static std::size_t bytes(int rows, int cols, int levels) {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
           static_cast<std::size_t>(levels) * sizeof(double);
  }

  // In lent memory when it fits there, else in a block of its own.
  LevelStack(int rows, int cols, int levels, LentMemory& lent, lanes::Isa isa)
      : cols_(cols), levels_(levels), blocks_(cols / 8), isa_(isa) {
    samples_ = static_cast<double*>(block_.acquire(lent, bytes(rows, cols, levels)));
  }
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;

  int cols() const { return cols_; }
  int levels() const { return levels_; }

  // Where the fused smoothing of level i leaves its quotient.
  PairQuotient level(int i) const {
    const int tail = cols_ % 8;
    return {samples_ + static_cast<std::ptrdiff_t>(i) * 8, row_stride(),
            static_cast<std::ptrdiff_t>(levels_) * 8, blocks_ * 8,
            tail == 0 ? nullptr : samples_ + tail_offset() + static_cast<std::ptrdiff_t>(i) * tail};
  }

  // Reduced row y with each column's levels side by side: level i of
  // column x at out[x * levels + i].
  void interleave(int y, double* out) const {
    if (isa_ == lanes::Isa::avx512) {
      interleave_wide(y, out);
    } else {
      interleave_four(y, out);
    }
  }

 private:
  DEHAZE_WIDE void interleave_wide(int y, double* out) const;
  // The same with 4 x 4 transposes, for the AVX2 variants.
  __attribute__((target("avx2"))) void interleave_four(int y, double* out) const;
  // The cols % 8 columns after the last whole block.
  void interleave_tail(const double* row, double* out) const;

  std::ptrdiff_t row_stride() const { return static_cast<std::ptrdiff_t>(cols_) * levels_; }
  std::ptrdiff_t tail_offset() const { return static_cast<std::ptrdiff_t>(blocks_) * levels_ * 8; }

  int cols_;
  int levels_;
  int blocks_;
  lanes::Isa isa_;
  WorkBlock block_;
  double* samples_ = nullptr;
};

// The walk over every full-resolution sample once, after the last level,
// in the variant for `isa` (AVX-512, or else AVX2).
void walk_stacked(lanes::Isa isa, const ConstantTimeBilateralFilter& state, const Grid& grid,
                  const ByteRule& rule, const LevelStack& stack, BytePlane output,
                  const BytePlane guide);

}  // namespace layered_fast

}  // namespace dehaze::detail
