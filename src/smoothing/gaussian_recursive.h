#pragma once

#include <cstddef>

#include "cpu/kernel_choice.h"
#include "planes/plane.h"
#include "smoothing/simd_lanes.h"

namespace dehaze::detail {

// Coefficients of the second-order recursive Gaussian, in this order.
struct RecursiveGaussianCoefficients {
  double a0, a1, a2, a3, b1, b2;
  double causal_edge_gain;
  double anticausal_edge_gain;
};

// The coefficient set for a standard deviation of `sigma` samples (raised to
// the single-precision 0.1 floor).
RecursiveGaussianCoefficients gaussian_coefficients(double sigma);

// Smooths `plane` (rows x cols, through its row pointers) in place: rows into
// `scratch`, then columns back into `plane`. Allocates nothing on one
// thread; a plane with no rows or no columns is left untouched. Takes the
// passes `kernels` names; the straightforward ones share their lines among
// up to `threads` threads (as the public argument counts them), with the
// same bits.
void gaussian_recursive(RealPlane scratch, int cols, int rows, RealPlane plane, double sigma,
                        const KernelChoice& kernels, int threads = 1);

// Filters every row of `source` into the same row of `destination`.
void gaussian_recursive_rows(RealPlane destination, RealPlane source, int cols, int rows,
                             RecursiveGaussianCoefficients coefficients);

// Filters every column of `source` into the same column of `destination`.
void gaussian_recursive_columns(RealPlane destination, RealPlane source, int cols, int rows,
                                RecursiveGaussianCoefficients coefficients);

// Bit-identical twins of the two passes that filter several independent
// lines at once, in the variant of `isa`; the arithmetic of each line is
// unchanged.
void gaussian_recursive_rows_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                  RecursiveGaussianCoefficients coefficients, lanes::Isa isa);
void gaussian_recursive_columns_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                     RecursiveGaussianCoefficients coefficients, lanes::Isa isa);

// Fills rows first .. first + count - 1 of the two planes of a fused
// smoothing (see below) just before it first reads them: row first + k of
// J into j_rows[k] and of W into w_rows[k], lines of the pass's own.
using PairRowFill = void (*)(void* context, int first, int count, double* const* j_rows,
                             double* const* w_rows);

// Where a fused smoothing leaves its quotient j / w: sample (r, c) at
// base + r * row_stride + (c / 8) * block_stride + c % 8, that is in blocks
// of eight adjacent samples (one level of a stack that keeps several planes'
// blocks side by side). When `tail` is set, the columns from `tail_column`
// on (a multiple of eight) are not in blocks: sample (r, c) of them is at
// tail + r * row_stride + (c - tail_column).
struct PairQuotient {
  double* base;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t block_stride;
  int tail_column = 0;
  double* tail = nullptr;
};

// Smooths `j` and `w` (rows x cols, each as gaussian_recursive would) in one
// fused pass and leaves j / w in `j`, or where `quotient` says when it is
// set. `scratch_j` and `scratch_w` serve as work memory of rows x cols
// doubles each, from their row 0 on in the pass's own order, so each must
// hold that many doubles in one run there (a packed plane does, and so
// does one whose rows follow each other with wider strides); nothing else
// is written (`w`, and `j` when `quotient` is set, keep their samples).
// When `fill` is set it builds the rows of J and W, called for consecutive
// row ranges from the top, each just before the pass reads them, so that
// they are built in lines that stay in the cache and `j` and `w` are not
// read (`w` may then be null); otherwise `j` and `w` hold the planes.
// Bit-identical to gaussian_recursive on each plane followed by the
// division; allocates some work memory (about 32 lines of cols samples and
// 32 samples a row). Runs on up to `threads` threads (as the public
// argument counts them), with the same bits; `fill` must then be safe to
// call for different row ranges at once.
void gaussian_recursive_normalised_pair_fast(RealPlane j, RealPlane w, RealPlane scratch_j,
                                             RealPlane scratch_w, int cols, int rows,
                                             RecursiveGaussianCoefficients coefficients,
                                             PairRowFill fill, void* context, lanes::Isa isa,
                                             const PairQuotient* quotient = nullptr,
                                             int threads = 1);

}  // namespace dehaze::detail
