#pragma once

// The per-level walk of the fast layered filters: after each level's
// smoothing, it writes the samples that level owns, visiting only the runs
// of guide bytes it writes in. The baseline variant always walks this way;
// the AVX2 and AVX-512 ones only when the guided filter's sixteen levels do
// not fit in the memory lent (they take the stacked walk otherwise).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "planes/plane.h"
#include "smoothing/bilateral_fast/layered_fast.h"

namespace dehaze::detail {

namespace layered_fast {

// For every level, the runs of kRun guide bytes it writes in, row by row,
// all in one array: the runs of row y at level i are
// entries[start[i * (rows + 1) + y] .. start[i * (rows + 1) + y + 1]), as
// indices within the row, level 0's first, then level 1's, and so on; and
// for every row the levels that write in its last cols % kRun bytes (its
// tail). A level's walk then visits only its runs, in order, without
// testing the others (tests whose outcome the processor cannot predict cost
// more than the writes). The runs are counted before they are listed, so
// the array is sized once and never moved (at 12 MP it holds some two
// million runs).
struct LevelRuns {
  int runs_per_row = 0;
  std::vector<std::size_t> start;
  const std::uint32_t* entries = nullptr;
  std::vector<std::uint16_t> tails;
  WorkBlock masks_block;
  WorkBlock entries_block;
};

// Lists the runs of a packed rows x cols guide, on up to `threads` threads
// (as the public argument counts them) with the same lists.
void build_level_runs(LevelRuns& lists, const ByteRule& rule, const std::uint8_t* guide, int rows,
                      int cols, int n, LentMemory& lent, int threads = 1);

// Level i's walk (i >= 1), from level planes (i - 1) % 2 and i % 2, in
// the variant for `isa`.
void write_level(lanes::Isa isa, const ConstantTimeBilateralFilter& state, const Grid& grid,
                 const ByteRule& rule, const LevelRuns& lists, BytePlane output,
                 const BytePlane guide, int i);

}  // namespace layered_fast

}  // namespace dehaze::detail
