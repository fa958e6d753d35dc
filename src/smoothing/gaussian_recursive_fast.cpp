#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "parallel/parallel_for.h"
#include "smoothing/gaussian_recursive.h"
#include "smoothing/simd_lanes.h"

namespace dehaze::detail {

// Vectorised recursive Gaussian passes. Every line is still filtered by its
// own serial recurrence, with the operations and parenthesisation of the
// straightforward passes; a vector only carries several independent lines
// side by side, one per lane, so each lane computes exactly the doubles the
// scalar loop would (IEEE operations are per lane, and the build has no
// fused multiply-add). Results are bit-identical to the straightforward
// passes.
//
// The column pass runs down strips of adjacent columns (one column per
// lane, several vectors per strip so that independent recurrences overlap
// their latencies). The row pass takes groups of rows, transposes square
// blocks so that a vector holds one column of the group, runs the
// recurrence across the block and transposes back.
//
// Measured on an Intel(R) Xeon(R) Processor @ 2.00GHz (AVX2 variants),
// g++ 12 -O3: on a 150 x 200 plane the row pass takes 0.07 ms instead of
// 0.33 ms and the column pass 0.05 ms instead of 0.32 ms; on 750 x 1000,
// rows 2.2 ms instead of 8.6 ms and columns 5.1 ms instead of 23 ms (there
// the planes no longer fit in the cache and the passes wait on memory).
// The fused pair pass smooths J and W of 750 x 1000 and divides them in
// 11.5 ms (best of 40 on a busy machine), where two calls of both passes
// alone take about 15 ms. Its AVX-512 variant (eight lines per vector) took
// 13 ms against 22 ms for the AVX2 one at 750 x 1000 and 0.32 against
// 0.41 ms at 150 x 200, in one process taking turns (best of many).
// Its row passes carry J's and W's rows side by side (two recurrences in
// flight instead of one) and give the rows left over below a multiple of
// the lane count padding lanes instead of a scalar pass: the filters took
// about 12 % less time on the 0.5 MP bench photograph. Its column passes
// then run whole columns, strip by strip, where they used to follow the row
// passes block by block and come back up in blocks of two rows (carrying
// every recurrence's state from block to block), and the caller's fill
// writes into lines of the pass's own instead of whole planes: on the bench
// photographs the two filters took about a fifth less time at 0.5 MP
// (medians of five alternating runs: 4.7 against 6.3 ms and 11.3 against
// 13.8 ms) and no more at 12 MP. Its row passes now leave the scratch
// planes in column strips, each sum written once, so that the column
// sweeps read them in address order: on an AMD EPYC (Zen 3, AVX2) at 12 MP
// filter took 112 against 153 ms and joint_filter 182 against 256 ms
// (medians of six alternating runs), no difference at 0.5 MP. On the same
// machine, in one process taking turns: the AVX2 row passes asking ahead
// for their strips' lines took both filters to 0.96 times their time at
// 12 MP; the column sweeps reading their neighbouring inputs again instead
// of carrying them, to 0.97 times at 12 MP and 0.92 to 0.96 at 0.5 MP.

namespace {

using lanes::load;
using lanes::splat;
using lanes::store;
using lanes::Vec;

// The coefficients, one copy per lane.
template <int N>
struct Coefficients {
  Vec<N> a0, a1, a2, a3, b1, b2, causal_edge_gain, anticausal_edge_gain;
};

template <int N>
[[gnu::always_inline]] inline Coefficients<N> broadcast(const RecursiveGaussianCoefficients& c) {
  return {splat<N>(c.a0),
          splat<N>(c.a1),
          splat<N>(c.a2),
          splat<N>(c.a3),
          splat<N>(c.b1),
          splat<N>(c.b2),
          splat<N>(c.causal_edge_gain),
          splat<N>(c.anticausal_edge_gain)};
}

// Sample j of each of N lines.
template <int N>
[[gnu::always_inline]] inline Vec<N> gather(const double* const* lines, int j) {
  Vec<N> v = {};
  for (int k = 0; k < N; ++k) v[k] = lines[k][j];
  return v;
}

// In-place transpose of an N x N block held as N row vectors.
[[gnu::always_inline]] inline void transpose(Vec<1>*) {}

[[gnu::always_inline]] inline void transpose(Vec<2>* r) {
  const Vec<2> c0 = __builtin_shufflevector(r[0], r[1], 0, 2);
  const Vec<2> c1 = __builtin_shufflevector(r[0], r[1], 1, 3);
  r[0] = c0;
  r[1] = c1;
}

[[gnu::always_inline]] inline void transpose(Vec<4>* r) {
  const Vec<4> t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
  const Vec<4> t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
  const Vec<4> t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
  const Vec<4> t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline void transpose(Vec<8>* r) {
  lanes::transpose8(r);
}

// Where a row pass leaves its results: sample c of lane k of group g at
// line[g][k] + c, the lines the forward sweeps wrote.
template <int N, int G>
struct InPlace {
  double* const (&line)[G][N];
  [[gnu::always_inline]] double* operator()(int g, int k, int c) const { return line[g][k] + c; }
  [[gnu::always_inline]] void ask_ahead(int) const {}
};

// G groups of N lines of cols samples, source lines x: forward sweeps into
// the lines d, then backward sweeps, which add their terms to d and leave
// each sum at out(g, k, c), each lane one line. The groups' recurrences
// are independent, so their latencies overlap.
template <int N, int G, typename Out>
[[gnu::always_inline]] inline void rows_lines(const double* const (&x)[G][N],
                                              double* const (&d)[G][N], const Out& out, int cols,
                                              const Coefficients<N>& c) {
  Vec<N> xp[G], y1[G], y2[G];
  for (int g = 0; g < G; ++g) {
    xp[g] = gather<N>(x[g], 0);
    y1[g] = c.causal_edge_gain * xp[g];
    y2[g] = y1[g];
  }
  int j = 0;
  for (; j + N <= cols; j += N) {
    Vec<N> block[G][N];
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < N; ++k) block[g][k] = load<N>(x[g][k] + j);
      transpose(block[g]);
    }
    for (int m = 0; m < N; ++m) {
      for (int g = 0; g < G; ++g) {
        const Vec<N> xj = block[g][m];
        const Vec<N> y = ((c.a0 * xj + c.a1 * xp[g]) - c.b1 * y1[g]) - c.b2 * y2[g];
        block[g][m] = y;
        y2[g] = y1[g];
        y1[g] = y;
        xp[g] = xj;
      }
    }
    for (int g = 0; g < G; ++g) {
      transpose(block[g]);
      for (int k = 0; k < N; ++k) store<N>(d[g][k] + j, block[g][k]);
    }
  }
  const int aligned = j;
  for (; j < cols; ++j) {
    for (int g = 0; g < G; ++g) {
      const Vec<N> xj = gather<N>(x[g], j);
      const Vec<N> y = ((c.a0 * xj + c.a1 * xp[g]) - c.b1 * y1[g]) - c.b2 * y2[g];
      for (int k = 0; k < N; ++k) d[g][k][j] = y[k];
      y2[g] = y1[g];
      y1[g] = y;
      xp[g] = xj;
    }
  }

  // Backward: the columns past the last whole block one at a time, then
  // the blocks the forward sweeps took, so that a block's N samples always
  // lie side by side wherever out puts them.
  Vec<N> xn[G], xa[G], z1[G], z2[G];
  for (int g = 0; g < G; ++g) {
    xn[g] = gather<N>(x[g], cols - 1);
    xa[g] = xn[g];
    z1[g] = c.anticausal_edge_gain * xn[g];
    z2[g] = z1[g];
  }
  for (j = cols - 1; j >= aligned; --j) {
    for (int g = 0; g < G; ++g) {
      const Vec<N> z = ((c.a2 * xn[g] + c.a3 * xa[g]) - c.b1 * z1[g]) - c.b2 * z2[g];
      for (int k = 0; k < N; ++k) *out(g, k, j) = d[g][k][j] + z[k];
      xa[g] = xn[g];
      xn[g] = gather<N>(x[g], j);
      z2[g] = z1[g];
      z1[g] = z;
    }
  }
  for (int start = aligned - N; start >= 0; start -= N) {
    Vec<N> block[G][N];
    for (int g = 0; g < G; ++g) {
      for (int k = 0; k < N; ++k) block[g][k] = load<N>(x[g][k] + start);
      transpose(block[g]);
    }
    for (int m = N - 1; m >= 0; --m) {
      for (int g = 0; g < G; ++g) {
        const Vec<N> z = ((c.a2 * xn[g] + c.a3 * xa[g]) - c.b1 * z1[g]) - c.b2 * z2[g];
        xa[g] = xn[g];
        xn[g] = block[g][m];
        block[g][m] = z;
        z2[g] = z1[g];
        z1[g] = z;
      }
    }
    for (int g = 0; g < G; ++g) {
      transpose(block[g]);
      for (int k = 0; k < N; ++k)
        store<N>(out(g, k, start), load<N>(d[g][k] + start) + block[g][k]);
    }
    out.ask_ahead(start);
  }
}

// Rows first .. first + N * G - 1 in G groups of N lanes.
template <int N, int G>
[[gnu::always_inline]] inline void rows_group(RealPlane destination, RealPlane source, int cols,
                                              int first, const Coefficients<N>& c) {
  const double* x[G][N];
  double* d[G][N];
  for (int g = 0; g < G; ++g) {
    for (int k = 0; k < N; ++k) {
      x[g][k] = source[first + g * N + k];
      d[g][k] = destination[first + g * N + k];
    }
  }
  rows_lines<N, G>(x, d, InPlace<N, G>{d}, cols, c);
}

// A scratch plane's samples in column strips: the columns below `full` (a
// multiple of S) in strips of S columns, each strip one run of rows x S
// doubles from the top row down, then the columns from `full` on as one run
// of rows x tail. The column sweeps then read every strip in address order;
// in rows they would take one line from every row, the rows a page or more
// apart at 12 MP, which kept the sweeps waiting on memory whatever they
// asked for ahead.
template <int S>
struct StripLayout {
  double* base;
  int rows;
  int full;
  int tail;

  StripLayout(double* block, int rows_, int cols)
      : base(block), rows(rows_), full(cols / S * S), tail(cols - cols / S * S) {}
  [[gnu::always_inline]] double* at(int r, int c) const {
    if (c < full) {
      return base + (static_cast<std::ptrdiff_t>(c / S) * rows + r) * S + c % S;
    }
    return base + static_cast<std::ptrdiff_t>(full) * rows + static_cast<std::ptrdiff_t>(r) * tail +
           (c - full);
  }
  // Doubles from one row to the next in the strip of column c.
  [[gnu::always_inline]] std::ptrdiff_t stride(int c) const { return c < full ? S : tail; }
};

// Where the pair's row passes leave their results: lane k of group g is
// row row[g][k] of plane g / G. A backward sweep writes a line of every
// strip in turn, the strips a plane's height apart, and the hardware does
// not fetch those lines ahead; with `ahead` rows (the next group's) it asks
// for the line the same lane writes next in each strip it has just left.
template <int S, int N, int G>
struct IntoStrips {
  const StripLayout<S> (&plane)[2];
  int row[2 * G][N];
  int ahead;  // 0: ask for nothing
  [[gnu::always_inline]] double* operator()(int g, int k, int c) const {
    return plane[g / G].at(row[g][k], c);
  }
  // After the blocks from column c on are written; c starts a line there
  // when it is a multiple of eight and the strips are whole lines wide.
  [[gnu::always_inline]] void ask_ahead(int c) const {
    if (ahead == 0 || S % 8 != 0 || c % 8 != 0 || c >= plane[0].full) return;
    for (int g = 0; g < 2 * G; ++g) {
      for (int k = 0; k < N; ++k) {
        const int r = row[g][k] + ahead;
        if (r < plane[0].rows) _mm_prefetch(plane[g / G].at(r, c), _MM_HINT_T0);
      }
    }
  }
};

// The row passes of J and W into their scratch planes over rows
// first .. end - 1, the rows of both planes side by side: G groups of N
// rows of each plane at a time, then N rows of each, the rows left over
// with their missing lanes repeating the last real row (whose results they
// write again, the same bits), so that no row runs alone. The forward
// sweeps go into `forward` (2 N G lines of cols samples), which the
// backward sweeps read back from the cache; each sum is written once.
// source[p][r - source_first] is row r of plane p.
template <int S, int N, int G>
[[gnu::always_inline]] inline void pair_rows(const double* const* const (&source)[2],
                                             int source_first, const StripLayout<S> (&scratch)[2],
                                             int cols, int first, int end, double* forward,
                                             bool ask_ahead, const Coefficients<N>& c) {
  double* d[2 * G][N];
  for (int g = 0; g < 2 * G; ++g) {
    for (int k = 0; k < N; ++k) d[g][k] = forward + static_cast<std::ptrdiff_t>(g * N + k) * cols;
  }
  int r = first;
  for (; r + N * G <= end; r += N * G) {
    const double* x[2 * G][N];
    IntoStrips<S, N, G> out{scratch, {}, ask_ahead ? N * G : 0};
    for (int p = 0; p < 2; ++p) {
      for (int g = 0; g < G; ++g) {
        for (int k = 0; k < N; ++k) {
          x[p * G + g][k] = source[p][r + g * N + k - source_first];
          out.row[p * G + g][k] = r + g * N + k;
        }
      }
    }
    rows_lines<N, 2 * G>(x, d, out, cols, c);
  }
  for (; r < end; r += N) {
    const double* x[2][N];
    double* lines[2][N];
    IntoStrips<S, N, 1> out{scratch, {}, ask_ahead ? N : 0};
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < N; ++k) {
        const int row = r + k < end ? r + k : end - 1;
        x[p][k] = source[p][row - source_first];
        lines[p][k] = d[p][k];
        out.row[p][k] = row;
      }
    }
    rows_lines<N, 2>(x, lines, out, cols, c);
  }
}

// Columns first .. first + N * U - 1, U vectors of N adjacent columns.
template <int N, int U>
[[gnu::always_inline]] inline void columns_strip(RealPlane destination, RealPlane source, int rows,
                                                 int first, const Coefficients<N>& c) {
  Vec<N> xp[U], y1[U], y2[U];
  for (int u = 0; u < U; ++u) {
    xp[u] = load<N>(source[0] + first + u * N);
    y1[u] = c.causal_edge_gain * xp[u];
    y2[u] = y1[u];
  }
  for (int j = 0; j < rows; ++j) {
    const double* x = source[j] + first;
    double* d = destination[j] + first;
    for (int u = 0; u < U; ++u) {
      const Vec<N> xj = load<N>(x + u * N);
      const Vec<N> y = ((c.a0 * xj + c.a1 * xp[u]) - c.b1 * y1[u]) - c.b2 * y2[u];
      store<N>(d + u * N, y);
      y2[u] = y1[u];
      y1[u] = y;
      xp[u] = xj;
    }
  }

  Vec<N> xn[U], xa[U], z1[U], z2[U];
  for (int u = 0; u < U; ++u) {
    xn[u] = load<N>(source[rows - 1] + first + u * N);
    xa[u] = xn[u];
    z1[u] = c.anticausal_edge_gain * xn[u];
    z2[u] = z1[u];
  }
  for (int j = rows - 1; j >= 0; --j) {
    const double* x = source[j] + first;
    double* d = destination[j] + first;
    for (int u = 0; u < U; ++u) {
      const Vec<N> z = ((c.a2 * xn[u] + c.a3 * xa[u]) - c.b1 * z1[u]) - c.b2 * z2[u];
      store<N>(d + u * N, load<N>(d + u * N) + z);
      xa[u] = xn[u];
      xn[u] = load<N>(x + u * N);
      z2[u] = z1[u];
      z1[u] = z;
    }
  }
}

// Wide groups of N lanes first; the rows left over go N lanes at a time,
// then one by one.
template <int N, int G>
[[gnu::always_inline]] inline void rows_pass(RealPlane destination, RealPlane source, int cols,
                                             int rows, const RecursiveGaussianCoefficients& rc) {
  if (rows <= 0 || cols <= 0) return;
  const Coefficients<N> c = broadcast<N>(rc);
  const Coefficients<1> c1 = broadcast<1>(rc);
  int r = 0;
  for (; r + N * G <= rows; r += N * G) rows_group<N, G>(destination, source, cols, r, c);
  for (; r + N <= rows; r += N) rows_group<N, 1>(destination, source, cols, r, c);
  for (; r < rows; ++r) rows_group<1, 1>(destination, source, cols, r, c1);
}

// Strips of N * U columns first, then N columns, then single columns.
template <int N, int U>
[[gnu::always_inline]] inline void columns_pass(RealPlane destination, RealPlane source, int cols,
                                                int rows, const RecursiveGaussianCoefficients& rc) {
  if (rows <= 0 || cols <= 0) return;
  const Coefficients<N> c = broadcast<N>(rc);
  const Coefficients<1> c1 = broadcast<1>(rc);
  int col = 0;
  for (; col + N * U <= cols; col += N * U) columns_strip<N, U>(destination, source, rows, col, c);
  for (; col + N <= cols; col += N) columns_strip<N, 1>(destination, source, rows, col, c);
  for (; col < cols; ++col) columns_strip<1, 1>(destination, source, rows, col, c1);
}

// Work memory of the fused pair pass, in lines of `cols` doubles: the
// forward row sweeps of one group of rows of both planes, then the filled
// rows of one block of both planes; after them the causal results of one
// column strip of both planes, kStripWidth doubles per row and plane.
constexpr int kBlockRows = 8;
constexpr int kForwardLines = 2 * kBlockRows;
constexpr int kStripWidth = 16;
// Scratch planes from this size on have their row passes' lines asked for
// ahead (the AVX2 variant).
constexpr std::size_t kAskAheadBytes = std::size_t{1} << 20;

// Where the quotient of sample (r, c) goes: into J, or into its block of
// eight in a level stack, or into the stack's tail. The strips never cross
// the tail's first column (a multiple of eight, and so of every strip
// width), so a vector store lands wholly in a block or in the tail.
[[gnu::always_inline]] inline double* quotient_at(RealPlane j, const PairQuotient* quotient, int r,
                                                  int c) {
  if (quotient == nullptr) return j[r] + c;
  if (quotient->tail != nullptr && c >= quotient->tail_column) {
    return quotient->tail + r * quotient->row_stride + (c - quotient->tail_column);
  }
  return quotient->base + r * quotient->row_stride + (c / 8) * quotient->block_stride + c % 8;
}

// Stores one 64-byte aligned cache line past the caches. A level stack is
// read back only by the walk after the last level, so its lines are not
// worth reading in before they are overwritten: the layered filters took 1
// to 10 % less time in alternating runs of the stage benchmark (medians of
// two sets of 8 and 10 runs), the whole tool under 1 % (within the noise).
// GCC will not inline the intrinsic into this template, which has no
// target of its own, and has no target-free builtin for it, so it is
// written in assembly there; only the AVX-512 variant (the only one with
// eight lanes) comes here, and only for aligned lines (a level stack's
// are).
[[gnu::always_inline]] inline void stream_line(double* line, const Vec<8>& v) {
#if defined(__clang__)
  __builtin_nontemporal_store(v, reinterpret_cast<Vec<8>*>(line));
#else
  asm volatile("vmovntpd %1, %0" : "=m"(*reinterpret_cast<Vec<8>*>(line)) : "v"(v));
#endif
}

// Both column passes of both planes over columns col .. col + N * U - 1,
// whole columns at a time: the causal sweeps down the row-pass results
// (row r of plane p at x[p] + r * stride) into `causal` (row r of plane p
// at (2 r + p) * N * U), then the anticausal sweeps up, which add their
// terms to the causal results and write the quotient J / W into J, or into
// the level stack `quotient` names. The strip's row-pass results and its
// causal results, about 250 KB for 8 columns of 1000 rows, stay in the
// cache between the two sweeps, so the planes cross memory once.
template <int N, int U>
[[gnu::always_inline]] inline void pair_column_strip(const double* const (&x)[2],
                                                     std::ptrdiff_t stride, RealPlane j, int rows,
                                                     int col, double* causal,
                                                     const PairQuotient* quotient,
                                                     const Coefficients<N>& c) {
  constexpr int kWidth = N * U;
  constexpr int kAhead = 12;
  // Each sweep reads its inputs one and two rows away again from the strip
  // instead of carrying them: the registers then hold the outputs of all
  // 2 U recurrences, which GCC used to spill and reload on their critical
  // path. The empty asm hides that the rows are those of the previous
  // step, so that the loads stay loads.
  Vec<N> y1[2][U], y2[2][U];
  for (int p = 0; p < 2; ++p) {
    for (int u = 0; u < U; ++u) {
      y1[p][u] = c.causal_edge_gain * load<N>(x[p] + u * N);
      y2[p][u] = y1[p][u];
    }
  }
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t previous = (r > 0 ? r - 1 : 0) * stride;
    const double* above[2] = {x[0] + previous, x[1] + previous};
    asm("" : "+r"(above[0]), "+r"(above[1]));
    for (int u = 0; u < U; ++u) {
      for (int p = 0; p < 2; ++p) {
        const Vec<N> xj = load<N>(x[p] + r * stride + u * N);
        const Vec<N> xp = load<N>(above[p] + u * N);
        const Vec<N> y = ((c.a0 * xj + c.a1 * xp) - c.b1 * y1[p][u]) - c.b2 * y2[p][u];
        store<N>(causal + (2 * static_cast<std::ptrdiff_t>(r) + p) * kWidth + u * N, y);
        y2[p][u] = y1[p][u];
        y1[p][u] = y;
      }
    }
  }

  // A level stack keeps each column of the strip at a fixed step from row
  // to row, so its targets need no recomputing; J is reached by its rows.
  double* stack_column[U] = {};
  const std::ptrdiff_t stack_step = quotient != nullptr ? quotient->row_stride : 0;
  if (quotient != nullptr) {
    for (int u = 0; u < U; ++u) stack_column[u] = quotient_at(j, quotient, 0, col + u * N);
  }
  const auto target_of = [&](int r, int u) {
    return quotient != nullptr ? stack_column[u] + r * stack_step : j[r] + col + u * N;
  };

  Vec<N> z1[2][U], z2[2][U];
  for (int p = 0; p < 2; ++p) {
    for (int u = 0; u < U; ++u) {
      z1[p][u] = c.anticausal_edge_gain * load<N>(x[p] + (rows - 1) * stride + u * N);
      z2[p][u] = z1[p][u];
    }
  }
  for (int r = rows - 1; r >= 0; --r) {
    // Lines streamed to a level stack are not fetched first.
    if (r - kAhead >= 0 && !(N == 8 && quotient != nullptr)) {
      for (int k = 0; k < kWidth; k += 8) _mm_prefetch(target_of(r - kAhead, k / N), _MM_HINT_T0);
    }
    // Beyond the last row its input stands in, as for the start state.
    const std::ptrdiff_t next = (r + 1 < rows ? r + 1 : rows - 1) * stride;
    const std::ptrdiff_t after = (r + 2 < rows ? r + 2 : rows - 1) * stride;
    const double* below[2] = {x[0] + next, x[1] + next};
    const double* further[2] = {x[0] + after, x[1] + after};
    asm("" : "+r"(below[0]), "+r"(below[1]), "+r"(further[0]), "+r"(further[1]));
    for (int u = 0; u < U; ++u) {
      Vec<N> sum[2];
      for (int p = 0; p < 2; ++p) {
        const Vec<N> xn = load<N>(below[p] + u * N);
        const Vec<N> xa = load<N>(further[p] + u * N);
        const Vec<N> z = ((c.a2 * xn + c.a3 * xa) - c.b1 * z1[p][u]) - c.b2 * z2[p][u];
        sum[p] = load<N>(causal + (2 * static_cast<std::ptrdiff_t>(r) + p) * kWidth + u * N) + z;
        z2[p][u] = z1[p][u];
        z1[p][u] = z;
      }
      double* target = target_of(r, u);
      const Vec<N> q = sum[0] / sum[1];
      if constexpr (N == 8) {
        if (quotient != nullptr && reinterpret_cast<std::uintptr_t>(target) % 64 == 0) {
          stream_line(target, q);
          continue;
        }
      }
      store<N>(target, q);
    }
  }
}

// One fused pass's planes and parameters.
struct PairJob {
  RealPlane j;
  RealPlane w;
  RealPlane scratch_j;
  RealPlane scratch_w;
  int cols;
  int rows;
  const RecursiveGaussianCoefficients* coefficients;
  PairRowFill fill;
  void* context;
  const PairQuotient* quotient;
};

// The fused pass is cut into two phases whose pieces are independent, so
// that several threads can share each: blocks of kBlockRows rows for the
// row passes, strips of columns for the column passes.
int pair_blocks(int rows) {
  return (rows + kBlockRows - 1) / kBlockRows;
}

// The row phase over blocks first_block .. last_block - 1, top down: the
// caller's fill into the block's lines of `work` (or the rows of J and W
// as given), then the row passes of J and W into the scratch planes, laid
// out in strips of N * U columns (the rows' own arithmetic, grouped as in
// rows_pass). `work` holds (kForwardLines + 2 * kBlockRows) lines.
template <int N, int G, int U, int B, bool kAskAhead = false>
[[gnu::always_inline]] inline void pair_row_blocks(const PairJob& job, int first_block,
                                                   int last_block, double* work) {
  static_assert(N * G * B == kBlockRows && 2 * N * G <= kForwardLines && N * U <= kStripWidth);
  constexpr int S = N * U;
  const int rows = job.rows;
  const int cols = job.cols;
  // Planes that stay in the L2 gain nothing from being asked for.
  const bool ask_ahead = kAskAhead && static_cast<std::size_t>(rows) *
                                              static_cast<std::size_t>(cols) * sizeof(double) >=
                                          kAskAheadBytes;
  const Coefficients<N> c = broadcast<N>(*job.coefficients);
  const StripLayout<S> scratch[2] = {{job.scratch_j[0], rows, cols},
                                     {job.scratch_w[0], rows, cols}};
  double* forward = work;
  double* block = forward + static_cast<std::ptrdiff_t>(kForwardLines) * cols;
  constexpr int kBlock = N * G * B;
  double* block_rows[2][kBlock];
  for (int p = 0; p < 2; ++p) {
    for (int k = 0; k < kBlock; ++k)
      block_rows[p][k] = block + static_cast<std::ptrdiff_t>(p * kBlock + k) * cols;
  }
  for (int b = first_block; b < last_block; ++b) {
    const int first = b * kBlock;
    const int end = first + kBlock < rows ? first + kBlock : rows;
    if (job.fill != nullptr) {
      job.fill(job.context, first, end - first, block_rows[0], block_rows[1]);
      const double* const* source[2] = {block_rows[0], block_rows[1]};
      pair_rows<S, N, G>(source, first, scratch, cols, first, end, forward, ask_ahead, c);
    } else {
      const double* const* source[2] = {job.j, job.w};
      pair_rows<S, N, G>(source, 0, scratch, cols, first, end, forward, ask_ahead, c);
    }
  }
}

// The column phase over strips first_strip .. last_strip - 1 of S = N * U
// columns, the strip past the last whole one being the tail (N columns at
// a time, then single columns): both column passes and the quotient. Only
// the scratch planes and the quotient cross memory. `causal` holds
// rows * 2 * kStripWidth doubles.
template <int N, int U>
[[gnu::always_inline]] inline void pair_column_strips(const PairJob& job, int first_strip,
                                                      int last_strip, double* causal) {
  constexpr int S = N * U;
  const int rows = job.rows;
  const int cols = job.cols;
  const Coefficients<N> c = broadcast<N>(*job.coefficients);
  const Coefficients<1> c1 = broadcast<1>(*job.coefficients);
  const StripLayout<S> scratch[2] = {{job.scratch_j[0], rows, cols},
                                     {job.scratch_w[0], rows, cols}};
  const int whole = cols / S;
  for (int strip = first_strip; strip < last_strip && strip < whole; ++strip) {
    const int col = strip * S;
    const double* const x[2] = {scratch[0].at(0, col), scratch[1].at(0, col)};
    pair_column_strip<N, U>(x, S, job.j, rows, col, causal, job.quotient, c);
  }
  if (last_strip > whole) {
    int col = whole * S;
    const std::ptrdiff_t tail = scratch[0].stride(col);
    for (; col + N <= cols; col += N) {
      const double* const x[2] = {scratch[0].at(0, col), scratch[1].at(0, col)};
      pair_column_strip<N, 1>(x, tail, job.j, rows, col, causal, job.quotient, c);
    }
    for (; col < cols; ++col) {
      const double* const x[2] = {scratch[0].at(0, col), scratch[1].at(0, col)};
      pair_column_strip<1, 1>(x, tail, job.j, rows, col, causal, job.quotient, c1);
    }
  }
  // Orders the streamed lines before whatever reads the stack next.
  _mm_sfence();
}

// Columns per strip of each variant's column phase.
constexpr int kStripBaseline = 2 * 2;
constexpr int kStripAvx2 = 4 * 2;
constexpr int kStripAvx512 = 8 * 2;

void pair_rows_baseline(const PairJob& job, int first, int last, double* work) {
  pair_row_blocks<2, 2, 2, 2>(job, first, last, work);
}
void pair_columns_baseline(const PairJob& job, int first, int last, double* causal) {
  pair_column_strips<2, 2>(job, first, last, causal);
}

__attribute__((target("avx2"))) void pair_rows_avx2(const PairJob& job, int first, int last,
                                                    double* work) {
  pair_row_blocks<4, 1, 2, 2, true>(job, first, last, work);
}
__attribute__((target("avx2"))) void pair_columns_avx2(const PairJob& job, int first, int last,
                                                       double* causal) {
  pair_column_strips<4, 2>(job, first, last, causal);
}

__attribute__((target("avx512f"))) void pair_rows_avx512(const PairJob& job, int first, int last,
                                                         double* work) {
  pair_row_blocks<8, 1, 2, 1>(job, first, last, work);
}
__attribute__((target("avx512f"))) void pair_columns_avx512(const PairJob& job, int first, int last,
                                                            double* causal) {
  pair_column_strips<8, 2>(job, first, last, causal);
}

// The SSE2 variants carry two lines per vector, the AVX2 ones four, the
// AVX-512 ones eight.
void rows_baseline(RealPlane destination, RealPlane source, int cols, int rows,
                   const RecursiveGaussianCoefficients& coefficients) {
  rows_pass<2, 4>(destination, source, cols, rows, coefficients);
}

void columns_baseline(RealPlane destination, RealPlane source, int cols, int rows,
                      const RecursiveGaussianCoefficients& coefficients) {
  columns_pass<2, 4>(destination, source, cols, rows, coefficients);
}

__attribute__((target("avx2"))) void rows_avx2(RealPlane destination, RealPlane source, int cols,
                                               int rows,
                                               const RecursiveGaussianCoefficients& coefficients) {
  rows_pass<4, 2>(destination, source, cols, rows, coefficients);
}

__attribute__((target("avx2"))) void columns_avx2(
    RealPlane destination, RealPlane source, int cols, int rows,
    const RecursiveGaussianCoefficients& coefficients) {
  columns_pass<4, 2>(destination, source, cols, rows, coefficients);
}

__attribute__((target("avx512f"))) void rows_avx512(
    RealPlane destination, RealPlane source, int cols, int rows,
    const RecursiveGaussianCoefficients& coefficients) {
  rows_pass<8, 1>(destination, source, cols, rows, coefficients);
}

__attribute__((target("avx512f"))) void columns_avx512(
    RealPlane destination, RealPlane source, int cols, int rows,
    const RecursiveGaussianCoefficients& coefficients) {
  columns_pass<8, 2>(destination, source, cols, rows, coefficients);
}

}  // namespace

void gaussian_recursive_rows_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                  RecursiveGaussianCoefficients coefficients, lanes::Isa isa) {
  if (isa == lanes::Isa::avx512) {
    rows_avx512(destination, source, cols, rows, coefficients);
  } else if (isa >= lanes::Isa::avx2) {
    rows_avx2(destination, source, cols, rows, coefficients);
  } else {
    rows_baseline(destination, source, cols, rows, coefficients);
  }
}

void gaussian_recursive_columns_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                     RecursiveGaussianCoefficients coefficients, lanes::Isa isa) {
  if (isa == lanes::Isa::avx512) {
    columns_avx512(destination, source, cols, rows, coefficients);
  } else if (isa >= lanes::Isa::avx2) {
    columns_avx2(destination, source, cols, rows, coefficients);
  } else {
    columns_baseline(destination, source, cols, rows, coefficients);
  }
}

void gaussian_recursive_normalised_pair_fast(RealPlane j, RealPlane w, RealPlane scratch_j,
                                             RealPlane scratch_w, int cols, int rows,
                                             RecursiveGaussianCoefficients coefficients,
                                             PairRowFill fill, void* context, lanes::Isa isa,
                                             const PairQuotient* quotient, int threads) {
  if (rows <= 0 || cols <= 0) return;
  const PairJob job{j, w, scratch_j, scratch_w, cols, rows, &coefficients, fill, context, quotient};
  using Phase = void (*)(const PairJob&, int, int, double*);
  Phase row_phase = pair_rows_baseline;
  Phase column_phase = pair_columns_baseline;
  int strip = kStripBaseline;
  if (isa == lanes::Isa::avx512) {
    row_phase = pair_rows_avx512;
    column_phase = pair_columns_avx512;
    strip = kStripAvx512;
  } else if (isa >= lanes::Isa::avx2) {
    row_phase = pair_rows_avx2;
    column_phase = pair_columns_avx2;
    strip = kStripAvx2;
  }
  // Every line is written before it is read, so the work memory is not
  // cleared first (a 12 MP run's levels would clear some 10 MB). Each
  // piece of a phase has lines of its own.
  const std::size_t row_work = static_cast<std::size_t>(kForwardLines + 2 * kBlockRows) * cols;
  const std::size_t column_work = static_cast<std::size_t>(rows) * 2 * kStripWidth;
  parallel_for(0, pair_blocks(rows), 4, threads, [&](int first, int last) {
    const std::unique_ptr<double[]> work = std::make_unique_for_overwrite<double[]>(row_work);
    row_phase(job, first, last, work.get());
  });
  // The strip past the whole ones holds the tail columns, if any.
  const int strips = cols / strip + (cols % strip != 0 ? 1 : 0);
  parallel_for(0, strips, 2, threads, [&](int first, int last) {
    const std::unique_ptr<double[]> work = std::make_unique_for_overwrite<double[]>(column_work);
    column_phase(job, first, last, work.get());
  });
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
