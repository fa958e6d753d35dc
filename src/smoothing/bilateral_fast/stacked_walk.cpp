#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include "smoothing/bilateral_fast/stacked_walk.h"

#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace layered_fast {

DEHAZE_WIDE void LevelStack::interleave_wide(int y, double* out) const {
  const double* row = samples_ + static_cast<std::ptrdiff_t>(y) * row_stride();
  const int full = cols_ / 8;
  for (int b = 0; b < full; ++b) {
    const double* block = row + static_cast<std::ptrdiff_t>(b) * levels_ * 8;
    for (int h = 0; h < levels_; h += 8) {
      Vec8 lines[8];
      for (int k = 0; k < 8; ++k) lines[k] = _mm512_loadu_pd(block + (h + k) * 8);
      lanes::transpose8(lines);
      for (int o = 0; o < 8; ++o) {
        _mm512_storeu_pd(out + static_cast<std::ptrdiff_t>(8 * b + o) * levels_ + h, lines[o]);
      }
    }
  }
  interleave_tail(row, out);
}

__attribute__((target("avx2"))) void LevelStack::interleave_four(int y, double* out) const {
  const double* row = samples_ + static_cast<std::ptrdiff_t>(y) * row_stride();
  const int full = cols_ / 8;
  for (int b = 0; b < full; ++b) {
    const double* block = row + static_cast<std::ptrdiff_t>(b) * levels_ * 8;
    for (int h = 0; h < levels_; h += 4) {
      for (int half = 0; half < 8; half += 4) {
        __m256d lines[4];
        for (int k = 0; k < 4; ++k) lines[k] = _mm256_loadu_pd(block + (h + k) * 8 + half);
        const __m256d t0 = _mm256_unpacklo_pd(lines[0], lines[1]);
        const __m256d t1 = _mm256_unpackhi_pd(lines[0], lines[1]);
        const __m256d t2 = _mm256_unpacklo_pd(lines[2], lines[3]);
        const __m256d t3 = _mm256_unpackhi_pd(lines[2], lines[3]);
        lines[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        lines[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        lines[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        lines[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
        for (int o = 0; o < 4; ++o) {
          _mm256_storeu_pd(out + static_cast<std::ptrdiff_t>(8 * b + half + o) * levels_ + h,
                           lines[o]);
        }
      }
    }
  }
  interleave_tail(row, out);
}

void LevelStack::interleave_tail(const double* row, double* out) const {
  const double* tail = row + tail_offset();
  const int width = cols_ % 8;
  for (int x = cols_ / 8 * 8; x < cols_; ++x) {
    for (int i = 0; i < levels_; ++i) out[x * levels_ + i] = tail[i * width + x % 8];
  }
}

namespace {

// The two interleaved reduced rows of the full-resolution row being walked;
// consecutive rows share them, so each is laid out once.
class InterleavedRows {
 public:
  explicit InterleavedRows(const LevelStack& stack) : stack_(stack) {
    for (std::vector<double>& buffer : buffers_) {
      buffer.resize(static_cast<std::size_t>(stack.cols()) * stack.levels());
    }
  }

  // Reduced rows y0 and y1 (y0 or y0 + 1).
  void get(int y0, int y1, const double*& top, const double*& bottom) {
    const int s0 = slot(y0, -1);
    const int s1 = y1 == y0 ? s0 : slot(y1, s0);
    top = buffers_[s0].data();
    bottom = buffers_[s1].data();
  }

 private:
  // The slot holding row y, laid out into a slot other than `keep` (the
  // one holding the lower row when either may go) if no slot holds it.
  int slot(int y, int keep) {
    for (int s = 0; s < 2; ++s) {
      if (held_[s] == y) return s;
    }
    const int s = keep >= 0 ? 1 - keep : (held_[0] <= held_[1] ? 0 : 1);
    stack_.interleave(y, buffers_[s].data());
    held_[s] = y;
    return s;
  }

  const LevelStack& stack_;
  std::vector<double> buffers_[2];
  int held_[2] = {-1, -1};
};

// One sample from the interleaved rows, with the straightforward walk's
// rules: blended from levels N and N + 1 when 0 <= N <= n - 2, else rounded
// from level 0 (positions at or below -1) or n - 1 (at or above n - 1).
inline std::uint8_t stacked_sample(const double* top, const double* bottom, int n, const Axis& cols,
                                   int x, double one_minus_dy, double dy, const ByteRule& rule,
                                   int v) {
  const double l = static_cast<double>(v - rule.range.min) * rule.alpha;
  const int level = static_cast<int>(l);
  const int lo = level < 0 ? 0 : (level > n - 1 ? n - 1 : level);
  const int c0 = cols.i0[x] * n;
  const int c1 = cols.i1[x] * n;
  const double w00 = one_minus_dy * cols.one_minus_d[x];
  const double w01 = one_minus_dy * cols.d[x];
  const double w10 = dy * cols.one_minus_d[x];
  const double w11 = dy * cols.d[x];
  const auto at = [&](int i) {
    return w00 * top[c0 + i] + w01 * top[c1 + i] + w10 * bottom[c0 + i] + w11 * bottom[c1 + i];
  };
  if (level >= 0 && level <= n - 2) {
    const double wp = static_cast<double>(level + 1) - l;
    return store_truncated(wp * at(lo) + (1 - wp) * at(lo + 1));
  }
  return store_rounded(at(lo));
}

// Corners X0 (X for lanes 0..3, X + 1 for lanes 4..7) and X1 (one column
// further) of one interleaved reduced row at each lane's level `index`.
// Eight levels: two columns' levels make one 16-entry table, and lanes 4..7
// take theirs from the second column. Sixteen: each column's levels are one
// table, and lanes 4..7 blend in the next column's.
template <int kLevels>
[[gnu::always_inline]] DEHAZE_WIDE inline void stacked_corners(const double* row, int X,
                                                               __m512i index, Vec8& x0, Vec8& x1) {
  if constexpr (kLevels == 8) {
    const __m512i in_table = _mm512_add_epi64(index, _mm512_set_epi64(8, 8, 8, 8, 0, 0, 0, 0));
    const __m512d c0 = _mm512_loadu_pd(row + X * 8);
    const __m512d c1 = _mm512_loadu_pd(row + (X + 1) * 8);
    const __m512d c2 = _mm512_loadu_pd(row + (X + 2) * 8);
    x0 = _mm512_permutex2var_pd(c0, in_table, c1);
    x1 = _mm512_permutex2var_pd(c1, in_table, c2);
  } else {
    static_assert(kLevels == 16);
    const double* column = row + X * 16;
    const __m512d c0 =
        _mm512_permutex2var_pd(_mm512_loadu_pd(column), index, _mm512_loadu_pd(column + 8));
    const __m512d c1 =
        _mm512_permutex2var_pd(_mm512_loadu_pd(column + 16), index, _mm512_loadu_pd(column + 24));
    const __m512d c2 =
        _mm512_permutex2var_pd(_mm512_loadu_pd(column + 32), index, _mm512_loadu_pd(column + 40));
    x0 = _mm512_mask_blend_pd(0xf0, c0, c1);
    x1 = _mm512_mask_blend_pd(0xf0, c1, c2);
  }
}

// kRuns regular runs of eight samples from column x on, every lane with its
// own levels and each lane's doubles formed as in stacked_sample. Each step
// is taken for every run before the next step: one run's chain from guide
// byte to stored byte is some 60 cycles long, and with one run at a time
// the next barely started before the last was stored. Four runs side by
// side: on the bench photographs `filter` 4.38 against 4.78 ms at 0.5 MP
// and 149 against 157 ms at 12 MP, `joint_filter` 8.33 against 8.79 and
// 296 against 315 ms (medians of 40 and 8 alternating calls).
template <int kLevels, int kRuns>
[[gnu::always_inline]] DEHAZE_WIDE inline void write_stacked_runs(
    const double* top, const double* bottom, const RowWeights8& w, const ByteRule& rule,
    const std::uint8_t* guide, std::uint8_t* out, int x) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i top_level = _mm512_set1_epi64(kLevels - 1);
  Vec8 l[kRuns], wp[kRuns];
  __m512i lo[kRuns], hi[kRuns];
  __mmask8 blended[kRuns];
  for (int r = 0; r < kRuns; ++r) {
    const __m512i bytes = _mm512_maskz_cvtepu8_epi64(0xff, load_run(guide + x + r * kRun));
    const __m512i offset = _mm512_sub_epi64(bytes, _mm512_set1_epi64(rule.range.min));
    l[r] = _mm512_cvtepi64_pd(offset) * _mm512_set1_pd(rule.alpha);
  }
  for (int r = 0; r < kRuns; ++r) {
    const __m512i level = _mm512_cvttpd_epi64(l[r]);
    wp[r] = _mm512_cvtepi64_pd(_mm512_add_epi64(level, one)) - l[r];
    // The zero-masking forms, all lanes set: GCC 12 warns about the
    // undefined merge source of the plain ones.
    lo[r] = _mm512_maskz_min_epi64(0xff, _mm512_maskz_max_epi64(0xff, level, zero), top_level);
    hi[r] = _mm512_maskz_min_epi64(0xff, _mm512_add_epi64(lo[r], one), top_level);
    blended[r] = _mm512_cmpge_epi64_mask(level, zero) & _mm512_cmplt_epi64_mask(level, top_level);
  }
  Vec8 b_below[kRuns], b_above[kRuns];
  for (int r = 0; r < kRuns; ++r) {
    const int X = (x + r * kRun) / 4;
    Vec8 below[4], above[4];
    stacked_corners<kLevels>(top, X, lo[r], below[0], below[1]);
    stacked_corners<kLevels>(bottom, X, lo[r], below[2], below[3]);
    stacked_corners<kLevels>(top, X, hi[r], above[0], above[1]);
    stacked_corners<kLevels>(bottom, X, hi[r], above[2], above[3]);
    b_below[r] = w.w00 * below[0] + w.w01 * below[1] + w.w10 * below[2] + w.w11 * below[3];
    b_above[r] = w.w00 * above[0] + w.w01 * above[1] + w.w10 * above[2] + w.w11 * above[3];
  }
  for (int r = 0; r < kRuns; ++r) {
    const Vec8 blend = wp[r] * b_below[r] + (_mm512_set1_pd(1.0) - wp[r]) * b_above[r];
    const Vec8 rounded = b_below[r] + _mm512_set1_pd(0.5);
    const Vec8 value = _mm512_mask_blend_pd(blended[r], rounded, blend);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x + r * kRun),
                     pack_words8(truncated_words8(value)));
  }
}

// Regular runs the walk takes side by side.
constexpr int kSideBySide = 4;

// The walk over the full-resolution rows y0 .. y1 - 1, after the last level:
// `regular` writes a row's regular runs, the samples after them go one at
// a time.
template <int kLevels, typename Regular>
[[gnu::always_inline]] inline void walk_stacked_rows(const ConstantTimeBilateralFilter& state,
                                                     const Grid& grid, const ByteRule& rule,
                                                     const LevelStack& stack, BytePlane output,
                                                     const BytePlane guide, int y0, int y1,
                                                     Regular regular) {
  InterleavedRows rows(stack);
  const int cols = state.cols;
  const int regular_end = grid.regular_runs * kRun;
  for (int y = y0; y < y1; ++y) {
    const double* top;
    const double* bottom;
    rows.get(grid.rows.i0[y], grid.rows.i1[y], top, bottom);
    const LevelRow row{{},
                       {},
                       {},
                       grid.rows.d[y],
                       grid.rows.one_minus_d[y],
                       guide[0] + static_cast<std::ptrdiff_t>(y) * cols,
                       output[y]};
    regular(top, bottom, row_weights(row, grid.cols), row, regular_end);
    for (int x = regular_end; x < cols; ++x) {
      row.out[x] = stacked_sample(top, bottom, kLevels, grid.cols, x, row.one_minus_dy, row.dy,
                                  rule, row.guide[x]);
    }
  }
}

// A row's regular runs, eight lanes per run (a call per row: the row loop
// above has no target of its own to inline it into).
template <int kLevels>
struct WideRuns {
  const ByteRule& rule;
  DEHAZE_WIDE void operator()(const double* top, const double* bottom, const RowWeights& weights,
                              const LevelRow& row, int end) const {
    const RowWeights8 w = widen(weights);
    int x = 0;
    for (; x + kSideBySide * kRun <= end; x += kSideBySide * kRun) {
      write_stacked_runs<kLevels, kSideBySide>(top, bottom, w, rule, row.guide, row.out, x);
    }
    for (; x < end; x += kRun) {
      write_stacked_runs<kLevels, 1>(top, bottom, w, rule, row.guide, row.out, x);
    }
  }
};

template <int kLevels>
DEHAZE_WIDE void walk_stacked_levels(const ConstantTimeBilateralFilter& state, const Grid& grid,
                                     const ByteRule& rule, const LevelStack& stack,
                                     BytePlane output, const BytePlane guide, int y0, int y1) {
  walk_stacked_rows<kLevels>(state, grid, rule, stack, output, guide, y0, y1,
                             WideRuns<kLevels>{rule});
}

void walk_stacked_wide(const ConstantTimeBilateralFilter& state, const Grid& grid,
                       const ByteRule& rule, const LevelStack& stack, BytePlane output,
                       const BytePlane guide, int y0, int y1) {
  if (stack.levels() == 8) {
    walk_stacked_levels<8>(state, grid, rule, stack, output, guide, y0, y1);
  } else {
    walk_stacked_levels<16>(state, grid, rule, stack, output, guide, y0, y1);
  }
}

// The four-lane walk over the same stack (the AVX2 variants): a group of
// four columns from x (a multiple of 4, within the regular runs) between
// reduced columns X = x / 4 and X + 1. Each lane loads the pair of levels
// (b, b + 1) it may need at each corner, b = its level clamped to
// 0 .. n - 2: a blended sample takes both, a rounded one the first (level 0)
// or the second (level n - 1). Four pairs make the lanes' vectors of both
// levels with one insert and two unpacks.
#define DEHAZE_FOUR __attribute__((target("avx2")))

struct StackedPairs {
  Vec4 low, high;
};

// Lane k's pair of levels at row + base[k], for four lanes.
[[gnu::always_inline]] DEHAZE_FOUR inline StackedPairs stacked_pairs(const double* row,
                                                                     const int* base) {
  const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row + base[0])),
                                            _mm_loadu_pd(row + base[2]), 1);
  const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(row + base[1])),
                                           _mm_loadu_pd(row + base[3]), 1);
  return {_mm256_unpacklo_pd(even, odd), _mm256_unpackhi_pd(even, odd)};
}

// kGroups groups of four from x on, each lane's doubles formed as in
// stacked_sample; every step is taken for all groups before the next, so
// that their long chains overlap. Constants come from intrinsics: clang
// refuses calls to generic helpers returning 32-byte vectors across the
// target boundary. So do the conversions, which GCC splits into halves
// when written generically; the walk is short of instruction slots, not
// of latency (more groups side by side gain nothing).
template <int kLevels, int kGroups>
[[gnu::always_inline]] DEHAZE_FOUR inline void write_stacked_groups(
    const double* top, const double* bottom, const RowWeights& w, const ByteRule& rule,
    const std::uint8_t* guide, std::uint8_t* out, int x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i last_pair = _mm_set1_epi32(kLevels - 2);
  Vec4 l[kGroups], wp[kGroups];
  __m128i blended[kGroups], from_high[kGroups];
  alignas(16) int base[kGroups][4];
  for (int g = 0; g < kGroups; ++g) {
    const Words4 offset = byte_offsets(guide + x + 4 * g, rule.range.min);
    l[g] = Vec4(_mm256_cvtepi32_pd(reinterpret_cast<__m128i>(offset))) *
           Vec4(_mm256_set1_pd(rule.alpha));
    const Words4 level = __builtin_convertvector(l[g], Words4);
    wp[g] = Vec4(_mm256_cvtepi32_pd(reinterpret_cast<__m128i>(level + 1))) - l[g];
    const __m128i lv = reinterpret_cast<__m128i>(level);
    const __m128i b = _mm_min_epi32(_mm_max_epi32(lv, zero), last_pair);
    from_high[g] = _mm_cmpgt_epi32(lv, last_pair);
    blended[g] =
        _mm_andnot_si128(_mm_or_si128(_mm_cmplt_epi32(lv, zero), from_high[g]), _mm_set1_epi32(-1));
    const int X = (x + 4 * g) / 4;
    _mm_store_si128(reinterpret_cast<__m128i*>(base[g]),
                    _mm_add_epi32(b, _mm_set1_epi32(X * kLevels)));
  }
  Vec4 b_low[kGroups], b_high[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    int next[4];
    for (int k = 0; k < 4; ++k) next[k] = base[g][k] + kLevels;
    const StackedPairs t0 = stacked_pairs(top, base[g]);
    const StackedPairs t1 = stacked_pairs(top, next);
    const StackedPairs u0 = stacked_pairs(bottom, base[g]);
    const StackedPairs u1 = stacked_pairs(bottom, next);
    b_low[g] = w.w00 * t0.low + w.w01 * t1.low + w.w10 * u0.low + w.w11 * u1.low;
    b_high[g] = w.w00 * t0.high + w.w01 * t1.high + w.w10 * u0.high + w.w11 * u1.high;
  }
  __m128i words[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    const Vec4 blend = wp[g] * b_low[g] + (Vec4(_mm256_set1_pd(1.0)) - wp[g]) * b_high[g];
    const __m256d high = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(from_high[g]));
    const Vec4 rounded =
        Vec4(_mm256_blendv_pd(b_low[g], b_high[g], high)) + Vec4(_mm256_set1_pd(0.5));
    const __m256d use_blend = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(blended[g]));
    // truncated_words by max and min, fewer instructions than GCC makes
    // of the comparisons there: a lane that is not a number takes max's
    // second operand, 0, as it does there.
    const __m256d value = _mm256_blendv_pd(rounded, blend, use_blend);
    words[g] = _mm256_cvttpd_epi32(
        _mm256_min_pd(_mm256_max_pd(value, _mm256_setzero_pd()), _mm256_set1_pd(255.0)));
  }
  if constexpr (kGroups == 1) {
    const __m128i halves = _mm_packs_epi32(words[0], words[0]);
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(halves, halves)));
    std::memcpy(out + x, &bytes, sizeof bytes);
  } else {
    static_assert(kGroups % 2 == 0);
    for (int g = 0; g < kGroups; g += 2) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x + 4 * g), pack_words(words + g));
    }
  }
}

// Groups of four the four-lane walk takes side by side.
constexpr int kGroupsSideBySide = 4;

// A row's regular runs, four lanes per group.
template <int kLevels>
struct FourLaneRuns {
  const ByteRule& rule;
  DEHAZE_FOUR void operator()(const double* top, const double* bottom, const RowWeights& w,
                              const LevelRow& row, int end) const {
    int x = 0;
    for (; x + 4 * kGroupsSideBySide <= end; x += 4 * kGroupsSideBySide) {
      write_stacked_groups<kLevels, kGroupsSideBySide>(top, bottom, w, rule, row.guide, row.out, x);
    }
    for (; x < end; x += 4)
      write_stacked_groups<kLevels, 1>(top, bottom, w, rule, row.guide, row.out, x);
  }
};

template <int kLevels>
DEHAZE_FOUR void walk_stacked_levels_four(const ConstantTimeBilateralFilter& state,
                                          const Grid& grid, const ByteRule& rule,
                                          const LevelStack& stack, BytePlane output,
                                          const BytePlane guide, int y0, int y1) {
  walk_stacked_rows<kLevels>(state, grid, rule, stack, output, guide, y0, y1,
                             FourLaneRuns<kLevels>{rule});
}

void walk_stacked_four(const ConstantTimeBilateralFilter& state, const Grid& grid,
                       const ByteRule& rule, const LevelStack& stack, BytePlane output,
                       const BytePlane guide, int y0, int y1) {
  if (stack.levels() == 8) {
    walk_stacked_levels_four<8>(state, grid, rule, stack, output, guide, y0, y1);
  } else {
    walk_stacked_levels_four<16>(state, grid, rule, stack, output, guide, y0, y1);
  }
}

}  // namespace

void walk_stacked(lanes::Isa isa, const ConstantTimeBilateralFilter& state, const Grid& grid,
                  const ByteRule& rule, const LevelStack& stack, BytePlane output,
                  const BytePlane guide) {
  // Rows are independent; each piece lays out the reduced rows it needs.
  parallel_for(0, state.rows, 16, state.threads, [&](int y0, int y1) {
    if (isa == lanes::Isa::avx512) {
      walk_stacked_wide(state, grid, rule, stack, output, guide, y0, y1);
    } else {
      walk_stacked_four(state, grid, rule, stack, output, guide, y0, y1);
    }
  });
}

}  // namespace layered_fast

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
