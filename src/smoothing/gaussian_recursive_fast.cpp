#include <cstddef>
#include <cstring>
#include <vector>

#include "smoothing/gaussian_recursive.h"
#include "smoothing/simd_lanes.h"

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
// about 12 % less time on the 0.5 MP bench photograph.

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

// G groups of N lines of cols samples, source lines x into destination
// lines d: forward sweeps, then backward sweeps, each lane one line. The
// groups' recurrences are independent, so their latencies overlap.
template <int N, int G>
[[gnu::always_inline]] inline void rows_lines(const double* const (&x)[G][N],
                                              double* const (&d)[G][N], int cols,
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

  // Backward: blocks aligned on the last column, then the columns left over
  // at the start one at a time.
  Vec<N> xn[G], xa[G], z1[G], z2[G];
  for (int g = 0; g < G; ++g) {
    xn[g] = gather<N>(x[g], cols - 1);
    xa[g] = xn[g];
    z1[g] = c.anticausal_edge_gain * xn[g];
    z2[g] = z1[g];
  }
  j = cols;
  for (; j - N >= 0; j -= N) {
    const int start = j - N;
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
      for (int k = 0; k < N; ++k) {
        double* cell = d[g][k] + start;
        store<N>(cell, load<N>(cell) + block[g][k]);
      }
    }
  }
  for (--j; j >= 0; --j) {
    for (int g = 0; g < G; ++g) {
      const Vec<N> z = ((c.a2 * xn[g] + c.a3 * xa[g]) - c.b1 * z1[g]) - c.b2 * z2[g];
      for (int k = 0; k < N; ++k) d[g][k][j] = d[g][k][j] + z[k];
      xa[g] = xn[g];
      xn[g] = gather<N>(x[g], j);
      z2[g] = z1[g];
      z1[g] = z;
    }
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
  rows_lines<N, G>(x, d, cols, c);
}

// The row passes of J and W (into their scratch planes) over rows
// first .. end - 1, the rows of both planes side by side: G groups of N
// rows of each plane at a time, then N rows of each, then the rows left
// over with their missing lanes on padding lines (`padding`: 2 N lines of
// cols samples, whose results nobody reads), so that no row runs alone.
template <int N, int G>
[[gnu::always_inline]] inline void pair_rows(RealPlane j, RealPlane w, RealPlane scratch_j,
                                             RealPlane scratch_w, int cols, int first, int end,
                                             double* padding, const Coefficients<N>& c) {
  const RealPlane source[2] = {j, w};
  const RealPlane destination[2] = {scratch_j, scratch_w};
  int r = first;
  for (; r + N * G <= end; r += N * G) {
    const double* x[2 * G][N];
    double* d[2 * G][N];
    for (int p = 0; p < 2; ++p) {
      for (int g = 0; g < G; ++g) {
        for (int k = 0; k < N; ++k) {
          x[p * G + g][k] = source[p][r + g * N + k];
          d[p * G + g][k] = destination[p][r + g * N + k];
        }
      }
    }
    rows_lines<N, 2 * G>(x, d, cols, c);
  }
  for (; r < end; r += N) {
    const double* x[2][N];
    double* d[2][N];
    for (int p = 0; p < 2; ++p) {
      for (int k = 0; k < N; ++k) {
        const bool real = r + k < end;
        x[p][k] = source[p][real ? r + k : r];
        d[p][k] =
            real ? destination[p][r + k] : padding + static_cast<std::ptrdiff_t>(p * N + k) * cols;
      }
    }
    rows_lines<N, 2>(x, d, cols, c);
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

// Recurrence state of the fused pair pass, one line of `stride` doubles per
// quantity: forward xp, y1, y2 of J then W; backward xn, xa, z1, z2 of J
// then W.
constexpr int kForwardLines = 6;
constexpr int kBackwardLines = 8;
constexpr int kStateLines = kForwardLines + kBackwardLines;
// Padding lines of the row passes: two planes' worth of the widest lanes.
constexpr int kPaddingLines = 2 * 8;

// Causal column sweep of both planes over rows first .. first + count - 1
// of columns col .. col + N * U - 1: reads the row-pass results x, writes
// into d, and carries each column's recurrence across blocks in `state`
// (begun from row 0 when first is 0).
template <int N, int U>
[[gnu::always_inline]] inline void pair_forward_strip(const RealPlane* d, const RealPlane* x,
                                                      int first, int count, int col, double* state,
                                                      int stride, const Coefficients<N>& c) {
  Vec<N> xp[2][U], y1[2][U], y2[2][U];
  for (int p = 0; p < 2; ++p) {
    double* line = state + static_cast<std::ptrdiff_t>(3 * p) * stride + col;
    for (int u = 0; u < U; ++u) {
      if (first == 0) {
        xp[p][u] = load<N>(x[p][0] + col + u * N);
        y1[p][u] = c.causal_edge_gain * xp[p][u];
        y2[p][u] = y1[p][u];
      } else {
        xp[p][u] = load<N>(line + u * N);
        y1[p][u] = load<N>(line + stride + u * N);
        y2[p][u] = load<N>(line + 2 * stride + u * N);
      }
    }
  }
  for (int r = first; r < first + count; ++r) {
    for (int u = 0; u < U; ++u) {
      for (int p = 0; p < 2; ++p) {
        const Vec<N> xj = load<N>(x[p][r] + col + u * N);
        const Vec<N> y = ((c.a0 * xj + c.a1 * xp[p][u]) - c.b1 * y1[p][u]) - c.b2 * y2[p][u];
        store<N>(d[p][r] + col + u * N, y);
        y2[p][u] = y1[p][u];
        y1[p][u] = y;
        xp[p][u] = xj;
      }
    }
  }
  for (int p = 0; p < 2; ++p) {
    double* line = state + static_cast<std::ptrdiff_t>(3 * p) * stride + col;
    for (int u = 0; u < U; ++u) {
      store<N>(line + u * N, xp[p][u]);
      store<N>(line + stride + u * N, y1[p][u]);
      store<N>(line + 2 * stride + u * N, y2[p][u]);
    }
  }
}

// Where the quotient of sample (r, c) goes: into J, or into its block of
// eight in a level stack.
[[gnu::always_inline]] inline double* quotient_at(RealPlane j, const PairQuotient* quotient, int r,
                                                  int c) {
  if (quotient == nullptr) return j[r] + c;
  return quotient->base + r * quotient->row_stride + (c / 8) * quotient->block_stride + c % 8;
}

// Anticausal column sweep of both planes over rows first + count - 1 down
// to first: adds its terms to the causal results in d and writes their
// quotient J / W into d[0], or into the level stack `quotient` names (begun
// from the last row when the block ends there).
template <int N, int U>
[[gnu::always_inline]] inline void pair_backward_strip(const RealPlane* d, const RealPlane* x,
                                                       int first, int count, int rows, int col,
                                                       double* state, int stride,
                                                       const PairQuotient* quotient,
                                                       const Coefficients<N>& c) {
  Vec<N> xn[2][U], xa[2][U], z1[2][U], z2[2][U];
  for (int p = 0; p < 2; ++p) {
    double* line = state + static_cast<std::ptrdiff_t>(kForwardLines + 4 * p) * stride + col;
    for (int u = 0; u < U; ++u) {
      if (first + count == rows) {
        xn[p][u] = load<N>(x[p][rows - 1] + col + u * N);
        xa[p][u] = xn[p][u];
        z1[p][u] = c.anticausal_edge_gain * xn[p][u];
        z2[p][u] = z1[p][u];
      } else {
        xn[p][u] = load<N>(line + u * N);
        xa[p][u] = load<N>(line + stride + u * N);
        z1[p][u] = load<N>(line + 2 * stride + u * N);
        z2[p][u] = load<N>(line + 3 * stride + u * N);
      }
    }
  }
  for (int r = first + count - 1; r >= first; --r) {
    for (int u = 0; u < U; ++u) {
      Vec<N> sum[2];
      for (int p = 0; p < 2; ++p) {
        const Vec<N> z = ((c.a2 * xn[p][u] + c.a3 * xa[p][u]) - c.b1 * z1[p][u]) - c.b2 * z2[p][u];
        sum[p] = load<N>(d[p][r] + col + u * N) + z;
        xa[p][u] = xn[p][u];
        xn[p][u] = load<N>(x[p][r] + col + u * N);
        z2[p][u] = z1[p][u];
        z1[p][u] = z;
      }
      store<N>(quotient_at(d[0], quotient, r, col + u * N), sum[0] / sum[1]);
    }
  }
  for (int p = 0; p < 2; ++p) {
    double* line = state + static_cast<std::ptrdiff_t>(kForwardLines + 4 * p) * stride + col;
    for (int u = 0; u < U; ++u) {
      store<N>(line + u * N, xn[p][u]);
      store<N>(line + stride + u * N, xa[p][u]);
      store<N>(line + 2 * stride + u * N, z1[p][u]);
      store<N>(line + 3 * stride + u * N, z2[p][u]);
    }
  }
}

// Strips of N * U columns, then N columns, then single columns.
template <int N, int U, bool kForward>
[[gnu::always_inline]] inline void pair_columns(const RealPlane* d, const RealPlane* x, int cols,
                                                int rows, int first, int count, double* state,
                                                const PairQuotient* quotient,
                                                const Coefficients<N>& c,
                                                const Coefficients<1>& c1) {
  int col = 0;
  if constexpr (kForward) {
    for (; col + N * U <= cols; col += N * U)
      pair_forward_strip<N, U>(d, x, first, count, col, state, cols, c);
    for (; col + N <= cols; col += N)
      pair_forward_strip<N, 1>(d, x, first, count, col, state, cols, c);
    for (; col < cols; ++col) pair_forward_strip<1, 1>(d, x, first, count, col, state, cols, c1);
  } else {
    for (; col + N * U <= cols; col += N * U)
      pair_backward_strip<N, U>(d, x, first, count, rows, col, state, cols, quotient, c);
    for (; col + N <= cols; col += N)
      pair_backward_strip<N, 1>(d, x, first, count, rows, col, state, cols, quotient, c);
    for (; col < cols; ++col)
      pair_backward_strip<1, 1>(d, x, first, count, rows, col, state, cols, quotient, c1);
  }
}

// The fused pass over blocks of B groups of N * G rows: the caller's fill,
// the row passes of J and W into the scratch planes (the rows' own
// arithmetic, grouped as in rows_pass), then the causal column sweeps of
// the block back into J and W, while the block is still in the cache.
// The anticausal sweeps and the quotient then run up in blocks of K rows.
// Short blocks keep the number of streams that a strip walks (four planes
// per row) within what the hardware prefetcher follows: on the machine
// noted above, 16-row backward blocks took twice as long as 2-row ones.
template <int N, int G, int U, int B, int K>
[[gnu::always_inline]] inline void pair_pass(RealPlane j, RealPlane w, RealPlane scratch_j,
                                             RealPlane scratch_w, int cols, int rows,
                                             const RecursiveGaussianCoefficients& rc,
                                             PairRowFill fill, void* context, double* state,
                                             const PairQuotient* quotient) {
  const Coefficients<N> c = broadcast<N>(rc);
  const Coefficients<1> c1 = broadcast<1>(rc);
  const RealPlane d[2] = {j, w};
  const RealPlane x[2] = {scratch_j, scratch_w};
  double* padding = state + static_cast<std::ptrdiff_t>(kStateLines) * cols;
  constexpr int kBlock = N * G * B;
  for (int first = 0; first < rows; first += kBlock) {
    const int end = first + kBlock < rows ? first + kBlock : rows;
    if (fill != nullptr) fill(context, first, end - first);
    pair_rows<N, G>(j, w, scratch_j, scratch_w, cols, first, end, padding, c);
    pair_columns<N, U, true>(d, x, cols, rows, first, end - first, state, quotient, c, c1);
  }
  for (int end = rows; end > 0; end -= K) {
    const int first = end - K > 0 ? end - K : 0;
    pair_columns<N, U, false>(d, x, cols, rows, first, end - first, state, quotient, c, c1);
  }
}

void pair_baseline(RealPlane j, RealPlane w, RealPlane scratch_j, RealPlane scratch_w, int cols,
                   int rows, const RecursiveGaussianCoefficients& c, PairRowFill fill,
                   void* context, double* state, const PairQuotient* quotient) {
  pair_pass<2, 2, 2, 2, 2>(j, w, scratch_j, scratch_w, cols, rows, c, fill, context, state,
                           quotient);
}

__attribute__((target("avx2"))) void pair_avx2(RealPlane j, RealPlane w, RealPlane scratch_j,
                                               RealPlane scratch_w, int cols, int rows,
                                               const RecursiveGaussianCoefficients& c,
                                               PairRowFill fill, void* context, double* state,
                                               const PairQuotient* quotient) {
  pair_pass<4, 1, 2, 2, 2>(j, w, scratch_j, scratch_w, cols, rows, c, fill, context, state,
                           quotient);
}

__attribute__((target("avx512f"))) void pair_avx512(RealPlane j, RealPlane w, RealPlane scratch_j,
                                                    RealPlane scratch_w, int cols, int rows,
                                                    const RecursiveGaussianCoefficients& c,
                                                    PairRowFill fill, void* context, double* state,
                                                    const PairQuotient* quotient) {
  pair_pass<8, 1, 2, 1, 2>(j, w, scratch_j, scratch_w, cols, rows, c, fill, context, state,
                           quotient);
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
                                  RecursiveGaussianCoefficients coefficients) {
  if (lanes::isa() == lanes::Isa::avx512) {
    rows_avx512(destination, source, cols, rows, coefficients);
  } else if (lanes::use_avx2()) {
    rows_avx2(destination, source, cols, rows, coefficients);
  } else {
    rows_baseline(destination, source, cols, rows, coefficients);
  }
}

void gaussian_recursive_columns_fast(RealPlane destination, RealPlane source, int cols, int rows,
                                     RecursiveGaussianCoefficients coefficients) {
  if (lanes::isa() == lanes::Isa::avx512) {
    columns_avx512(destination, source, cols, rows, coefficients);
  } else if (lanes::use_avx2()) {
    columns_avx2(destination, source, cols, rows, coefficients);
  } else {
    columns_baseline(destination, source, cols, rows, coefficients);
  }
}

void gaussian_recursive_normalised_pair_fast(RealPlane j, RealPlane w, RealPlane scratch_j,
                                             RealPlane scratch_w, int cols, int rows,
                                             RecursiveGaussianCoefficients coefficients,
                                             PairRowFill fill, void* context,
                                             const PairQuotient* quotient) {
  if (rows <= 0 || cols <= 0) return;
  std::vector<double> state(static_cast<std::size_t>(kStateLines + kPaddingLines) * cols);
  if (lanes::isa() == lanes::Isa::avx512) {
    pair_avx512(j, w, scratch_j, scratch_w, cols, rows, coefficients, fill, context, state.data(),
                quotient);
  } else if (lanes::use_avx2()) {
    pair_avx2(j, w, scratch_j, scratch_w, cols, rows, coefficients, fill, context, state.data(),
              quotient);
  } else {
    pair_baseline(j, w, scratch_j, scratch_w, cols, rows, coefficients, fill, context, state.data(),
                  quotient);
  }
}
