#pragma once

#include "cpu/kernel_choice.h"
#include "planes/plane.h"
#include "planes/sample_block.h"

namespace dehaze::detail {

// State of the constant-time bilateral filters for one image size. Owns its
// six buffers from init until release.
struct ConstantTimeBilateralFilter {
  int small_rows = 0;                     // rows >> scale_shift
  int small_cols = 0;                     // cols >> scale_shift
  int rows = 0;                           // full-resolution rows
  int cols = 0;                           // full-resolution columns
  int scale_shift = 0;                    // always 2: the reduced grid keeps every 4th sample
  double sigma_range = 0.0;               // range width as a fraction of the 8-bit scale
  double sigma_spatial = 0.0;             // spatial width as a fraction of the smaller reduced side
  int level_count = 0;                    // range levels in use
  RealPlaneStack level_planes = nullptr;  // two consecutive levels, level i in plane i % 2
  RealPlane weight_plane = nullptr;       // weights of the level being built
  RealPlane scratch_plane = nullptr;      // scratch of gaussian_recursive
  double* level_values = nullptr;         // 256 entries, first level_count used
  double* range_table = nullptr;          // 256 entries: weight of a difference d
  BytePlane small_plane = nullptr;        // reduced copy of the filtered image
  // Not owned: memory the caller lends the fast filters for their work
  // buffers while it sets this; release leaves it alone.
  LentMemory lent;
  // The kernels the filters take.
  KernelChoice kernels = default_kernel_choice();
  // The threads the filters may use, as the public argument counts them.
  int threads = 1;
};

// Sizes `state` (whose buffers are null) for a rows x cols image and
// allocates all of its buffers.
void init(ConstantTimeBilateralFilter& state, int rows, int cols, double sigma_spatial,
          double sigma_range);

// Frees the buffers and nulls their pointers; a second call frees nothing.
void release(ConstantTimeBilateralFilter& state);

// A new table of 256 entries exp(-(d * d) / ((x + x) * x)), x the width in
// grey levels; the caller owns it (delete[]).
double* make_range_table(double x);

// Refills an existing 256-entry table for the width x.
void fill_range_table(double* table, double x);

// Binds release to a scope.
class BilateralRelease {
 public:
  explicit BilateralRelease(ConstantTimeBilateralFilter& state) : state_(state) {}
  ~BilateralRelease() { release(state_); }
  BilateralRelease(const BilateralRelease&) = delete;
  BilateralRelease& operator=(const BilateralRelease&) = delete;

 private:
  ConstantTimeBilateralFilter& state_;
};

}  // namespace dehaze::detail
