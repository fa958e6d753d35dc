#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include "smoothing/bilateral_fast/level_walk.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <vector>

#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace layered_fast {

void build_level_runs(LevelRuns& lists, const ByteRule& rule, const std::uint8_t* guide, int rows,
                      int cols, int n, LentMemory& lent, int threads) {
  const int per_row = cols / kRun;
  lists.runs_per_row = per_row;
  const std::size_t stride = static_cast<std::size_t>(rows) + 1;
  lists.start.resize(static_cast<std::size_t>(n) * stride);
  lists.tails.resize(static_cast<std::size_t>(rows));

  // Rows go in blocks of a fixed height, so that the blocks' counts, and
  // with them where each block's entries start, never depend on how many
  // threads share the work.
  constexpr int kBlockRows = 32;
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<std::array<std::size_t, kMaxLevels>> block_count(static_cast<std::size_t>(blocks));

  // Every run's mask of levels, and how many runs each level has in each
  // block.
  const std::size_t runs = static_cast<std::size_t>(rows) * static_cast<std::size_t>(per_row);
  auto* masks =
      static_cast<std::uint16_t*>(lists.masks_block.acquire(lent, runs * sizeof(std::uint16_t)));
  parallel_for(0, blocks, 1, threads, [&](int first, int last) {
    for (int b = first; b < last; ++b) {
      std::array<std::size_t, kMaxLevels>& count = block_count[b];
      count.fill(0);
      for (int y = b * kBlockRows; y < std::min(rows, (b + 1) * kBlockRows); ++y) {
        const std::uint8_t* g = guide + static_cast<std::ptrdiff_t>(y) * cols;
        std::uint16_t* row_masks = masks + static_cast<std::size_t>(y) * per_row;
        int x = 0;
        for (int r = 0; r < per_row; ++r, x += kRun) {
          unsigned m = 0;
          for (int k = 0; k < kRun; ++k) m |= rule.level_bit[g[x + k]];
          row_masks[r] = static_cast<std::uint16_t>(m);
          for (; m != 0; m &= m - 1) ++count[__builtin_ctz(m)];
        }
        unsigned tail = 0;
        for (; x < cols; ++x) tail |= rule.level_bit[g[x]];
        lists.tails[y] = static_cast<std::uint16_t>(tail);
      }
    }
  });

  // Level by level, block by block: where each block's entries of a level
  // start.
  std::vector<std::array<std::size_t, kMaxLevels>> block_next(static_cast<std::size_t>(blocks));
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    for (int b = 0; b < blocks; ++b) {
      block_next[b][i] = total;
      total += block_count[b][i];
    }
  }
  auto* entries =
      static_cast<std::uint32_t*>(lists.entries_block.acquire(lent, total * sizeof(std::uint32_t)));
  parallel_for(0, blocks, 1, threads, [&](int first, int last) {
    for (int b = first; b < last; ++b) {
      std::array<std::size_t, kMaxLevels> next = block_next[b];
      for (int y = b * kBlockRows; y < std::min(rows, (b + 1) * kBlockRows); ++y) {
        for (int i = 0; i < n; ++i) lists.start[i * stride + y] = next[i];
        const std::uint16_t* row_masks = masks + static_cast<std::size_t>(y) * per_row;
        for (int r = 0; r < per_row; ++r) {
          for (unsigned m = row_masks[r]; m != 0; m &= m - 1) {
            entries[next[__builtin_ctz(m)]++] = static_cast<std::uint32_t>(r);
          }
        }
      }
    }
  });
  // Each level's list ends where the next level's first block starts.
  for (int i = 0; i < n; ++i) {
    lists.start[i * stride + rows] = i + 1 < n && blocks > 0 ? block_next[0][i + 1] : total;
  }
  lists.entries = entries;
}

namespace {

// A byte span as a 16-byte range test: v is inside when
// (v - lowest) mod 256 <= highest - lowest.
struct SpanTest {
  bool empty;
  __m128i lowest;
  __m128i width;
};

SpanTest span_test(const ByteSpan& span) {
  return {span.empty(), _mm_set1_epi8(static_cast<char>(span.lowest)),
          _mm_set1_epi8(static_cast<char>(span.highest - span.lowest))};
}

// 0xff for every byte of g[0..15] inside the span, 0 for the others.
[[gnu::always_inline]] inline __m128i bytes_in_span(__m128i g, const SpanTest& test) {
  if (test.empty) return _mm_setzero_si128();
  const __m128i offset = _mm_sub_epi8(g, test.lowest);
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, test.width), offset);
}

// One bit per byte of g[0..3] inside the span, one byte at a time.
inline unsigned four_in_span(const std::uint8_t* g, const ByteSpan& span) {
  unsigned bits = 0;
  for (int k = 0; k < 4; ++k) bits |= static_cast<unsigned>(span.holds(g[k])) << k;
  return bits;
}

// 4-bit lane mask to byte mask.
constexpr std::uint32_t kLaneBytes[16] = {
    0x00000000, 0x000000ff, 0x0000ff00, 0x0000ffff, 0x00ff0000, 0x00ff00ff, 0x00ffff00, 0x00ffffff,
    0xff000000, 0xff0000ff, 0xff00ff00, 0xff00ffff, 0xffff0000, 0xffff00ff, 0xffffff00, 0xffffffff};

// store_truncated of four lanes as four 32-bit integers: not a number and
// negatives give 0, 255 and above 255, the rest truncate.
[[gnu::always_inline]] inline __m128i truncated_words(const Vec4& value) {
  const Vec4 zero = lanes::splat<4>(0.0);
  const Vec4 top = lanes::splat<4>(255.0);
  Vec4 c = value >= zero ? value : zero;
  c = c >= top ? top : c;
  return reinterpret_cast<__m128i>(__builtin_convertvector(c, Words4));
}

// The same packed into four bytes. The clamped lanes fit 16 bits, so the
// saturating packs only narrow them.
[[gnu::always_inline]] inline std::uint32_t truncated_bytes(const Vec4& value) {
  const __m128i words = truncated_words(value);
  const __m128i halves = _mm_packs_epi32(words, words);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(halves, halves)));
}

// Stores the bytes of `value` where `written` is set, keeping the others.
[[gnu::always_inline]] inline void store_run(std::uint8_t* p, __m128i written, __m128i value) {
  __m128i* out = reinterpret_cast<__m128i*>(p);
  _mm_storel_epi64(out, _mm_or_si128(_mm_andnot_si128(written, _mm_loadl_epi64(out)), value));
}

// B(P) of four lanes, each term as in bilinear().
[[gnu::always_inline]] inline Vec4 bilinear4(const Corners4& c, const RowPair& p) {
  return c.w00 * lanes::splat<4>(p.top[c.i0]) + c.w01 * lanes::splat<4>(p.top[c.i1]) +
         c.w10 * lanes::splat<4>(p.bottom[c.i0]) + c.w11 * lanes::splat<4>(p.bottom[c.i1]);
}

// wp * B(below) + (1 - wp) * B(above) of four lanes, wp = (N + 1) - L per
// lane as level_weight forms it.
[[gnu::always_inline]] inline Vec4 blend4(const LevelRow& row, const Corners4& c,
                                          const ByteRule& rule, int x) {
  const Words4 offset = byte_offsets(row.guide + x, rule.range.min);
  const Vec4 l = __builtin_convertvector(offset, Vec4) * lanes::splat<4>(rule.alpha);
  const Words4 level = __builtin_convertvector(l, Words4);
  const Vec4 wp = __builtin_convertvector(level + 1, Vec4) - l;
  const Vec4 one_minus_wp = lanes::splat<4>(1.0) - wp;
  return wp * bilinear4(c, row.below) + one_minus_wp * bilinear4(c, row.above);
}

// Writes the lanes of columns x .. x + 3 that the level blends (bits of
// `blend`) or rounds (bits of `round`); the other lanes keep their bytes.
// The rounded value is computed only at levels that round some byte
// (`rounds`).
[[gnu::always_inline]] inline void write_four(const LevelRow& row, const Axis& cols,
                                              const ByteRule& rule, bool rounds, int x,
                                              unsigned blend, unsigned round) {
  const Corners4 c = corners(row, cols, x);
  std::uint32_t word = truncated_bytes(blend4(row, c, rule, x)) & kLaneBytes[blend];
  if (rounds) {
    word |= truncated_bytes(bilinear4(c, row.rounded) + lanes::splat<4>(0.5)) & kLaneBytes[round];
  }
  const std::uint32_t keep = ~(kLaneBytes[blend] | kLaneBytes[round]);
  std::uint32_t old;
  std::memcpy(&old, row.out + x, sizeof old);
  old = (old & keep) | word;
  std::memcpy(row.out + x, &old, sizeof old);
}

// Writes the samples of the run of kRun columns from x (a multiple of kRun)
// that the level blends or rounds; c holds the corners of its two groups of
// four. Both groups are computed whatever their bytes and the bytes are
// chosen afterwards: no test depends on the data, so the groups' long
// chains of operations overlap.
[[gnu::always_inline]] inline void write_run(const LevelRow& row, const Corners4 (&c)[2],
                                             const ByteRule& rule, bool rounds,
                                             const SpanTest& blend_test, const SpanTest& round_test,
                                             int x) {
  const __m128i g = load_run(row.guide + x);
  const __m128i blend = bytes_in_span(g, blend_test);
  __m128i words[2];
  for (int k = 0; k < 2; ++k) words[k] = truncated_words(blend4(row, c[k], rule, x + 4 * k));
  __m128i value = _mm_and_si128(pack_words(words), blend);
  __m128i written = blend;
  if (rounds) {
    const __m128i round = bytes_in_span(g, round_test);
    for (int k = 0; k < 2; ++k) {
      words[k] = truncated_words(bilinear4(c[k], row.rounded) + lanes::splat<4>(0.5));
    }
    value = _mm_or_si128(value, _mm_and_si128(pack_words(words), round));
    written = _mm_or_si128(written, round);
  }
  store_run(row.out + x, written, value);
}

// A regular run: group k's corners are X + k and X + k + 1.
[[gnu::always_inline]] inline void write_regular_run(const LevelRow& row, const RowWeights& w,
                                                     const ByteRule& rule, bool rounds,
                                                     const SpanTest& blend_test,
                                                     const SpanTest& round_test, int x) {
  const int X = x / 4;
  const Corners4 c[2] = {{w.w00, w.w01, w.w10, w.w11, X, X + 1},
                         {w.w00, w.w01, w.w10, w.w11, X + 1, X + 2}};
  write_run(row, c, rule, rounds, blend_test, round_test, x);
}

// Any run: the corners of each group from the column tables.
[[gnu::always_inline]] inline void write_any_run(const LevelRow& row, const Axis& cols,
                                                 const ByteRule& rule, bool rounds,
                                                 const SpanTest& blend_test,
                                                 const SpanTest& round_test, int x) {
  const Corners4 c[2] = {corners(row, cols, x), corners(row, cols, x + 4)};
  write_run(row, c, rule, rounds, blend_test, round_test, x);
}

// The eight-lane form of write_regular_run: one vector holds the run's two
// groups of four, so every corner value is a pair of reduced samples spread
// over the two half vectors, taken from one load of reduced samples
// X .. X + 3 (of which X .. X + 2 are used). Each lane still computes the
// doubles of the straightforward walk in its order. B(P) of the run, from samples X .. X + 3 of P's
// top and bottom rows.
[[gnu::always_inline]] DEHAZE_WIDE inline Vec8 bilinear8(const RowWeights8& w, const Vec4& top,
                                                         const Vec4& bottom) {
  const Vec8 top0 = __builtin_shufflevector(top, top, 0, 0, 0, 0, 1, 1, 1, 1);
  const Vec8 top1 = __builtin_shufflevector(top, top, 1, 1, 1, 1, 2, 2, 2, 2);
  const Vec8 bottom0 = __builtin_shufflevector(bottom, bottom, 0, 0, 0, 0, 1, 1, 1, 1);
  const Vec8 bottom1 = __builtin_shufflevector(bottom, bottom, 1, 1, 1, 1, 2, 2, 2, 2);
  return w.w00 * top0 + w.w01 * top1 + w.w10 * bottom0 + w.w11 * bottom1;
}

// The run's blended values, wp = (N + 1) - L per lane as level_weight forms
// it. The integers go through 64-bit lanes: every conversion is then one
// AVX-512 instruction (GCC splits conversions from 32-bit lanes in two).
[[gnu::always_inline]] DEHAZE_WIDE inline Words8 blended_words8(const LevelRow& row,
                                                                const RowWeights8& w,
                                                                const ByteRule& rule,
                                                                const Vec4* below,
                                                                const Vec4* above, int x) {
  typedef std::int64_t Longs8 __attribute__((vector_size(64)));
  // One zero-extending move; GCC builds the generic conversion from eight
  // byte extractions.
  const __m512i bytes = _mm512_maskz_cvtepu8_epi64(0xff, load_run(row.guide + x));
  const Longs8 offset = reinterpret_cast<Longs8>(bytes) - rule.range.min;
  const Vec8 l = __builtin_convertvector(offset, Vec8) * _mm512_set1_pd(rule.alpha);
  const Longs8 level = __builtin_convertvector(l, Longs8);
  const Vec8 wp = __builtin_convertvector(level + 1, Vec8) - l;
  const Vec8 one_minus_wp = _mm512_set1_pd(1.0) - wp;
  return truncated_words8(wp * bilinear8(w, below[0], below[1]) +
                          one_minus_wp * bilinear8(w, above[0], above[1]));
}

[[gnu::always_inline]] DEHAZE_WIDE inline Words8 rounded_words8(const RowWeights8& w,
                                                                const Vec4* rounded) {
  return truncated_words8(bilinear8(w, rounded[0], rounded[1]) + _mm512_set1_pd(0.5));
}

[[gnu::always_inline]] DEHAZE_WIDE inline void write_regular_run8(
    const LevelRow& row, const RowWeights8& w, const ByteRule& rule, bool rounds,
    const SpanTest& blend_test, const SpanTest& round_test, int x) {
  const int X = x / 4;
  const __m128i g = load_run(row.guide + x);
  const __m128i blend = bytes_in_span(g, blend_test);
  const Vec4 below[2] = {_mm256_loadu_pd(row.below.top + X), _mm256_loadu_pd(row.below.bottom + X)};
  const Vec4 above[2] = {_mm256_loadu_pd(row.above.top + X), _mm256_loadu_pd(row.above.bottom + X)};
  __m128i value = _mm_and_si128(pack_words8(blended_words8(row, w, rule, below, above, x)), blend);
  __m128i written = blend;
  if (rounds) {
    const __m128i round = bytes_in_span(g, round_test);
    const Vec4 rounded[2] = {_mm256_loadu_pd(row.rounded.top + X),
                             _mm256_loadu_pd(row.rounded.bottom + X)};
    value = _mm_or_si128(value, _mm_and_si128(pack_words8(rounded_words8(w, rounded)), round));
    written = _mm_or_si128(written, round);
  }
  store_run(row.out + x, written, value);
}

// A row's runs below `wide` from entries[e], in one call compiled for
// AVX-512; returns the first entry left.
DEHAZE_WIDE std::size_t write_wide_runs(const LevelRow& row, const RowWeights& w,
                                        const ByteRule& rule, bool rounds,
                                        const SpanTest& blend_test, const SpanTest& round_test,
                                        const std::uint32_t* entries, std::size_t e,
                                        std::size_t end, std::uint32_t wide) {
  const RowWeights8 w8 = widen(w);
  for (; e < end && entries[e] < wide; ++e) {
    write_regular_run8(row, w8, rule, rounds, blend_test, round_test,
                       static_cast<int>(entries[e]) * kRun);
  }
  return e;
}

// Level i's walk over rows y_first .. y_last - 1: writes the samples whose
// guide byte the level owns, in the runs its list names and in the rows'
// tails. The guide is read as one packed run, after the earlier levels'
// writes.
template <bool kWide>
[[gnu::always_inline]] inline void write_level_kernel(const ConstantTimeBilateralFilter& state,
                                                      const Grid& grid, const ByteRule& rule,
                                                      const LevelRuns& lists, BytePlane output,
                                                      const BytePlane guide, int i, int y_first,
                                                      int y_last) {
  const LevelRule& level = rule.levels[i];
  const RealPlane below = state.level_planes[(i - 1) % 2];
  const RealPlane above = state.level_planes[i % 2];
  const RealPlane rounded = level.rounded_from_below ? below : above;
  const SpanTest blend_test = span_test(level.blended);
  const SpanTest round_test = span_test(level.rounded);
  const std::uint8_t* run = guide[0];
  const int cols = state.cols;
  const int runs_end = lists.runs_per_row * kRun;
  const int fours_end = cols / 4 * 4;
  const unsigned bit = 1u << i;
  const bool rounds = !level.rounded.empty();
  const std::size_t* start = lists.start.data() + static_cast<std::size_t>(i) * (state.rows + 1);
  const std::uint32_t* entries = lists.entries;

  for (int y = y_first; y < y_last; ++y) {
    const bool tail = (lists.tails[y] & bit) != 0;
    if (start[y] == start[y + 1] && !tail) continue;
    const int y0 = grid.rows.i0[y];
    const int y1 = grid.rows.i1[y];
    const LevelRow row{{below[y0], below[y1]},
                       {above[y0], above[y1]},
                       {rounded[y0], rounded[y1]},
                       grid.rows.d[y],
                       grid.rows.one_minus_d[y],
                       run + static_cast<std::ptrdiff_t>(y) * cols,
                       output[y]};
    std::size_t e = start[y];
    const std::size_t end = start[y + 1];
    if (e != end) {
      // The lists are in column order: the regular runs come first.
      const RowWeights w = row_weights(row, grid.cols);
      const std::uint32_t regular = static_cast<std::uint32_t>(grid.regular_runs);
      if constexpr (kWide) {
        e = write_wide_runs(row, w, rule, rounds, blend_test, round_test, entries, e, end,
                            static_cast<std::uint32_t>(grid.wide_runs));
      }
      for (; e < end && entries[e] < regular; ++e) {
        write_regular_run(row, w, rule, rounds, blend_test, round_test,
                          static_cast<int>(entries[e]) * kRun);
      }
      for (; e < end; ++e) {
        write_any_run(row, grid.cols, rule, rounds, blend_test, round_test,
                      static_cast<int>(entries[e]) * kRun);
      }
    }
    if (!tail) continue;
    int x = runs_end;
    for (; x < fours_end; x += 4) {
      const unsigned b = four_in_span(row.guide + x, level.blended);
      const unsigned r4 = four_in_span(row.guide + x, level.rounded);
      if ((b | r4) != 0) write_four(row, grid.cols, rule, rounds, x, b, r4);
    }
    // The last cols % 4 columns, one at a time.
    for (; x < cols; ++x) {
      const int v = row.guide[x];
      if (level.blended.holds(v)) {
        const double wp = level_weight(rule, v);
        row.out[x] = store_truncated(
            wp * interpolate(row.below, grid.cols, x, row.one_minus_dy, row.dy) +
            (1 - wp) * interpolate(row.above, grid.cols, x, row.one_minus_dy, row.dy));
      } else if (level.rounded.holds(v)) {
        row.out[x] =
            store_rounded(interpolate(row.rounded, grid.cols, x, row.one_minus_dy, row.dy));
      }
    }
  }
}

void write_level_baseline(const ConstantTimeBilateralFilter& state, const Grid& grid,
                          const ByteRule& rule, const LevelRuns& lists, BytePlane output,
                          const BytePlane guide, int i, int y_first, int y_last) {
  write_level_kernel<false>(state, grid, rule, lists, output, guide, i, y_first, y_last);
}

__attribute__((target("avx2"))) void write_level_avx2(const ConstantTimeBilateralFilter& state,
                                                      const Grid& grid, const ByteRule& rule,
                                                      const LevelRuns& lists, BytePlane output,
                                                      const BytePlane guide, int i, int y_first,
                                                      int y_last) {
  write_level_kernel<false>(state, grid, rule, lists, output, guide, i, y_first, y_last);
}

__attribute__((target("avx512f,avx512dq"))) void write_level_avx512(
    const ConstantTimeBilateralFilter& state, const Grid& grid, const ByteRule& rule,
    const LevelRuns& lists, BytePlane output, const BytePlane guide, int i, int y_first,
    int y_last) {
  write_level_kernel<true>(state, grid, rule, lists, output, guide, i, y_first, y_last);
}

}  // namespace

void write_level(lanes::Isa isa, const ConstantTimeBilateralFilter& state, const Grid& grid,
                 const ByteRule& rule, const LevelRuns& lists, BytePlane output,
                 const BytePlane guide, int i) {
  // A level writes only the samples it owns, row by row.
  parallel_for(0, state.rows, 16, state.threads, [&](int y_first, int y_last) {
    if (isa == lanes::Isa::avx512) {
      write_level_avx512(state, grid, rule, lists, output, guide, i, y_first, y_last);
    } else if (isa == lanes::Isa::avx2) {
      write_level_avx2(state, grid, rule, lists, output, guide, i, y_first, y_last);
    } else {
      write_level_baseline(state, grid, rule, lists, output, guide, i, y_first, y_last);
    }
  });
}

}  // namespace layered_fast

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
