#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include <algorithm>
#include <memory>
#include <vector>

#include "parallel/parallel_for.h"
#include "planes/plane_ops.h"
#include "smoothing/bilateral_fast/layered_fast.h"
#include "smoothing/bilateral_fast/level_build.h"
#include "smoothing/bilateral_fast/level_walk.h"
#include "smoothing/bilateral_fast/stacked_walk.h"
#include "smoothing/bilateral_filter.h"

namespace dehaze::detail {

// Fast layered filters. The straightforward walk visits every full-resolution
// sample at every level and recomputes its level position and grid point.
// Here:
// - the level that writes a sample, and whether it blends or rounds, depend
//   only on the sample's guide byte (the position grows with the byte, so
//   each level blends one interval of bytes and rounds another); they are
//   decided once per call for the 256 bytes with the straightforward tests;
// - the grid point depends only on the row and the column: per-row and
//   per-column indices and one-dimensional weights are built once per call;
// - once per call, every run of 8 guide bytes gets a mask of the levels
//   that write one of its samples, and every level a list of its runs, so a
//   level's walk visits only the runs it writes in;
// - within a run, four adjacent columns share their reduced columns, so a
//   level interpolates four samples at once in four vector lanes (the
//   AVX-512 variant a whole run in eight), computes the whole run without
//   data-dependent tests and keeps the lanes it writes.
// Each lane forms its doubles with the operations of the straightforward
// walk in the same order (w00 = (1 - dy) * (1 - dx), the four corner terms
// added in row order, wp * B(below) + (1 - wp) * B(above)) and stores them
// with the same truncation, rounding and clamping, so the bytes are
// identical. The level build uses a per-level table of range weights and
// runs block by block inside one fused smoothing of J and W, which also
// leaves J / W (gaussian_recursive_normalised_pair_fast): the reduced
// planes cross memory about a third as often as with separate passes.
//
// Runs of 8 are computed at about 1.7 to 1.9 levels each on the minimum
// channel and the filtered minimum of real photographs (runs of 16 at 2.1
// to 2.4): runs that straddle two levels are computed at both.
//
// The AVX-512 and AVX2 variants keep every level instead and walk once at
// the end (LevelStack, in stacked_walk.h), eight or four lanes at a time:
// the self-guided filter (eight levels) always, the guided one (sixteen)
// when its levels fit in the memory lent, as a run's transmission plane
// always holds them. One walk instead of one per level takes about a fifth
// off either filter's time.

namespace {

using namespace layered_fast;

// A flat reduced guide: every sample takes the rounded value of level 0.
void write_flat(const ConstantTimeBilateralFilter& state, const Grid& grid, BytePlane output) {
  const RealPlane level0 = state.level_planes[0];
  for (int y = 0; y < state.rows; ++y) {
    const RowPair p{level0[grid.rows.i0[y]], level0[grid.rows.i1[y]]};
    std::uint8_t* out = output[y];
    for (int x = 0; x < state.cols; ++x) {
      out[x] =
          store_rounded(interpolate(p, grid.cols, x, grid.rows.one_minus_d[y], grid.rows.d[y]));
    }
  }
}

// Whether any output sample shares memory with the packed guide run.
bool overlaps(const BytePlane output, const BytePlane guide, int rows, int cols) {
  const std::uint8_t* begin = guide[0];
  const std::uint8_t* end = begin + static_cast<std::ptrdiff_t>(rows) * cols;
  for (int y = 0; y < rows; ++y) {
    if (output[y] < end && output[y] + cols > begin) return true;
  }
  return false;
}

// Two rows x cols level planes in lent memory, each with a few spare
// samples after it as the state's own pair has.
class LentLevelPlanes {
 public:
  bool take(LentMemory& lent, int rows, int cols) {
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    constexpr std::size_t kSpare = 16;
    double* data = static_cast<double*>(take_lent(lent, 2 * (plane + kSpare) * sizeof(double)));
    if (data == nullptr) return false;
    for (int p = 0; p < 2; ++p) {
      rows_[p].resize(static_cast<std::size_t>(rows));
      double* first = data + static_cast<std::size_t>(p) * (plane + kSpare);
      for (int y = 0; y < rows; ++y) rows_[p][y] = first + static_cast<std::ptrdiff_t>(y) * cols;
      planes_[p] = rows_[p].data();
    }
    return true;
  }
  RealPlaneStack stack() { return planes_; }

 private:
  std::vector<double*> rows_[2];
  RealPlane planes_[2] = {};
};

// Whether the levels of a stacked filter are smoothed side by side, each
// with work planes of its own: on several threads, for reduced planes small
// enough that a set of work planes per level costs little memory (one
// level's smoothing there is too short to share among threads).
bool smooth_levels_side_by_side(const ConstantTimeBilateralFilter& state) {
  constexpr std::size_t kMostPlaneBytes = std::size_t{1} << 20;
  return worker_count(state.threads) > 1 && static_cast<std::size_t>(state.small_rows) *
                                                    static_cast<std::size_t>(state.small_cols) *
                                                    sizeof(double) <=
                                                kMostPlaneBytes;
}

// Every level of a stacked filter built and smoothed into the stack, the
// levels side by side; each level's quotient goes to its own place in the
// stack, so the order does not matter.
void smooth_stacked_levels(const ConstantTimeBilateralFilter& state, const LevelBuild& common,
                           const LevelStack& stack, int n) {
  const std::size_t plane =
      static_cast<std::size_t>(state.small_rows) * static_cast<std::size_t>(state.small_cols);
  parallel_for(0, n, 1, state.threads, [&](int first, int last) {
    std::vector<double> samples(2 * plane);
    std::vector<double*> rows(2 * static_cast<std::size_t>(state.small_rows));
    for (int p = 0; p < 2; ++p) {
      for (int y = 0; y < state.small_rows; ++y) {
        rows[p * state.small_rows + y] =
            samples.data() + p * plane + static_cast<std::size_t>(y) * state.small_cols;
      }
    }
    for (int i = first; i < last; ++i) {
      LevelBuild build = common;
      build.scratch_j = rows.data();
      build.scratch_w = rows.data() + state.small_rows;
      build.threads = 1;
      prepare_level(build, state.level_values[i]);
      const PairQuotient quotient = stack.level(i);
      build_and_smooth(build, &quotient);
    }
  });
}

void layered_filter_fast(ConstantTimeBilateralFilter& state, BytePlane output,
                         const BytePlane guide, const BytePlane small_guide, int n) {
  const Range range = layered::plane_range(small_guide, state.small_rows, state.small_cols);
  state.level_count = n;
  layered::fill_levels(state.level_values, n, range);
  const double alpha = static_cast<double>(n - 1) / static_cast<double>(range.max - range.min);
  const bool joint = small_guide != state.small_plane;
  const bool flat = range.max == range.min;

  Grid grid{build_axis(state.rows, state.small_rows, state.scale_shift),
            build_axis(state.cols, state.small_cols, state.scale_shift), 0, 0};
  grid.regular_runs = count_regular_runs(grid.cols, state.cols);
  grid.wide_runs = grid.regular_runs;
  while (grid.wide_runs > 0 && (grid.wide_runs - 1) * (kRun / 4) + 3 >= state.small_cols) {
    --grid.wide_runs;
  }
  ByteRule rule;
  LevelRuns lists;
  const lanes::Isa isa = lanes::isa_for(state.kernels);
  // The AVX-512 and AVX2 variants keep every level and walk once at the end: the
  // eight levels of the self-guided filter always, the sixteen of the guided
  // one when they fit in the memory lent (a block of their own would cost
  // more fresh memory than the per-level walks take).
  const bool stacked =
      !flat && isa >= lanes::Isa::avx2 &&
      (n == 8 || (n == 16 &&
                  fits_lent(state.lent, LevelStack::bytes(state.small_rows, state.small_cols, n))));
  std::unique_ptr<LevelStack> stack;
  if (!flat) build_byte_rule(rule, range, alpha, n);
  if (stacked) {
    LentMemory lent = state.lent;
    stack = std::make_unique<LevelStack>(state.small_rows, state.small_cols, n, lent, isa);
  }
  // The per-level walk's two level planes come from the memory lent, after
  // the level lists, when they fit there: its pages are mapped already.
  const ConstantTimeBilateralFilter* walk_state = &state;
  ConstantTimeBilateralFilter with_lent_levels;
  LentLevelPlanes lent_levels;
  if (!stacked && !flat) {
    LentMemory lent = state.lent;
    build_level_runs(lists, rule, guide[0], state.rows, state.cols, n, lent, state.threads);
    if (lent_levels.take(lent, state.small_rows, state.small_cols)) {
      with_lent_levels = state;
      with_lent_levels.level_planes = lent_levels.stack();
      walk_state = &with_lent_levels;
    }
  }
  LevelBuild build{&state, nullptr, small_guide, joint, {}};
  build.threads = state.threads;

  if (stacked && smooth_levels_side_by_side(state)) {
    smooth_stacked_levels(state, build, *stack, n);
    walk_stacked(isa, state, grid, rule, *stack, output, guide);
    return;
  }
  for (int i = 0; i < n; ++i) {
    build.j = walk_state->level_planes[i % 2];
    prepare_level(build, state.level_values[i]);
    const PairQuotient quotient = stacked ? stack->level(i) : PairQuotient{};
    build_and_smooth(build, stacked ? &quotient : nullptr);
    if (flat) {
      write_flat(state, grid, output);
      return;
    }
    if (i == 0 || stacked) continue;
    write_level(isa, *walk_state, grid, rule, lists, output, guide, i);
  }
  if (stacked) walk_stacked(isa, state, grid, rule, *stack, output, guide);
}

}  // namespace

std::size_t fast_filter_work_bytes(const ConstantTimeBilateralFilter& state) {
  const int rows = std::max(state.small_rows, 0);
  const int cols = std::max(state.small_cols, 0);
  // The variants that stack their levels get room for all sixteen of the
  // guided filter; the others for its level lists and two level planes,
  // which the self-guided filter's eight hold for most images.
  const bool stacks = lanes::isa_for(state.kernels) >= lanes::Isa::avx2;
  return LevelStack::bytes(rows, cols, stacks ? 16 : 8);
}

void filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
                 double sigma_range_override) {
  // The level runs are taken from the guide before any level writes; an
  // output over its own input would change the guide between levels.
  if (overlaps(output, input, state.rows, state.cols)) {
    filter_reference(state, output, input, sigma_range_override);
    return;
  }
  layered::apply_override(state, sigma_range_override);
  constexpr int kLevels = 8;
  if (state.small_rows <= 0 || state.small_cols <= 0) {
    state.level_count = kLevels;
    layered::copy_plane(output, input, state.rows, state.cols);
    return;
  }
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, input, state.threads);
  layered_filter_fast(state, output, input, state.small_plane, kLevels);
}

void joint_filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                       BytePlane guide, double sigma_range_override) {
  if (overlaps(output, guide, state.rows, state.cols)) {
    joint_filter_reference(state, output, texture, guide, sigma_range_override);
    return;
  }
  layered::apply_override(state, sigma_range_override);
  constexpr int kLevels = 16;
  if (state.small_rows <= 0 || state.small_cols <= 0) {
    state.level_count = kLevels;
    layered::copy_plane(output, texture, state.rows, state.cols);
    return;
  }
  const PlaneOwner<BytePlane> small_guide_owner(jd_allocu(state.small_rows, state.small_cols));
  BytePlane small_guide = small_guide_owner.get();
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, texture, state.threads);
  decimate(state.rows, state.cols, state.scale_shift, small_guide, guide, state.threads);
  layered_filter_fast(state, output, guide, small_guide, kLevels);
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
