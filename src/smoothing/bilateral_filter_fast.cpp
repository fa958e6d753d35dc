#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "planes/fatal.h"
#include "planes/plane_ops.h"
#include "planes/sample_block.h"
#include "smoothing/bilateral_filter.h"
#include "smoothing/gaussian_recursive.h"
#include "smoothing/layered_common.h"
#include "smoothing/simd_lanes.h"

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
// to 2.4): runs that straddle two levels are computed at both. Measured on
// an Intel Xeon @ 2.00GHz (a shared KVM guest, best of repeated runs), on a
// synthetic 800 x 600 image: filter and joint_filter about 13 and 21 ms
// when every level tested every run's mask, 8 and 12 ms with the lists
// and the AVX-512 variants (10 and 15 ms with AVX2); at 4000 x 3000 about
// 300 and 500 ms before, 180 and 320 ms after.
//
// The AVX-512 variants keep every level instead and walk once at the end
// (LevelStack below): the self-guided filter (eight levels) on the bench
// photographs 4.6 against 5.9 ms at 0.5 MP and 167 against 210 ms at
// 12 MP (best of alternating runs); the guided one (sixteen) when its
// levels fit in the memory lent, as a run's transmission plane always
// holds them: in the stage benchmark 9.0 against 12.1 ms at 0.5 MP and
// 346 against 446 ms at 12 MP for the per-level walks with their lists in
// memory of their own (best of six alternating runs), the tool's
// printed time 40.6 against 43.8 ms on the 0.5 MP photograph (median of
// 60 alternating runs) and the same at 12 MP. The AVX2 variants walk the
// same stack four lanes at a time: on an AMD EPYC (Zen 3, no AVX-512, a
// KVM guest), stage benchmark, medians of five alternating runs, filter
// 4.0 against 5.7 ms at 0.5 MP and 129 against 174 ms at 12 MP,
// joint_filter 6.6 against 8.6 and 266 against 334 ms.

namespace {

using layered::Range;
using layered::store_rounded;
using layered::store_truncated;
using Vec4 = lanes::Vec<4>;
using Words4 = lanes::Words<4>;

constexpr int kMaxLevels = 16;
constexpr int kRun = 8;  // guide bytes per level mask: two groups of four

// An interval of guide bytes; empty when lowest > highest.
struct ByteSpan {
  int lowest = 256;
  int highest = -1;
  void add(int v) {
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
  }
  bool empty() const { return lowest > highest; }
  bool holds(int v) const { return v >= lowest && v <= highest; }
};

// The bytes a level blends from its two planes, and those it rounds from one.
struct LevelRule {
  ByteSpan blended;
  ByteSpan rounded;
  bool rounded_from_below = false;  // rounded from level i - 1 (bytes below the range)
};

struct ByteRule {
  Range range;
  double alpha;
  std::uint16_t level_bit[256];  // 1 << the level that writes the byte
  LevelRule levels[kMaxLevels];
};

// The straightforward walk's decision for every guide byte, with its tests
// in its order.
void build_byte_rule(ByteRule& rule, Range range, double alpha, int n) {
  rule.range = range;
  rule.alpha = alpha;
  for (int v = 0; v < 256; ++v) {
    const double l = static_cast<double>(v - range.min) * alpha;
    const int level = static_cast<int>(l);
    rule.level_bit[v] = 0;
    for (int i = 1; i < n; ++i) {
      LevelRule& owner = rule.levels[i];
      bool written = true;
      if (level == i - 1) {
        owner.blended.add(v);
      } else if (level == i && i == n - 1) {
        owner.rounded.add(v);
      } else if (i == 1 && l <= -1.0) {
        owner.rounded.add(v);
        owner.rounded_from_below = true;
      } else if (i == n - 1 && l >= n) {
        owner.rounded.add(v);
      } else {
        written = false;
      }
      if (written) {
        rule.level_bit[v] = static_cast<std::uint16_t>(1u << i);
        break;
      }
    }
  }
}

// The weight wp = (N + 1) - L of level i - 1 for guide byte v.
inline double level_weight(const ByteRule& rule, int v) {
  const double l = static_cast<double>(v - rule.range.min) * rule.alpha;
  return static_cast<double>(static_cast<int>(l) + 1) - l;
}

// Reduced-grid indices and one-dimensional weights of every full-resolution
// row or column, as grid_point forms them; padded to a multiple of four so
// that four lanes can always be loaded.
struct Axis {
  std::vector<int> i0, i1;
  std::vector<double> d, one_minus_d;
};

Axis build_axis(int length, int small_length, int scale_shift) {
  const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
  Axis axis{std::vector<int>(padded), std::vector<int>(padded), std::vector<double>(padded),
            std::vector<double>(padded)};
  const double q = 1.0 / static_cast<double>(1 << scale_shift);
  const double last = static_cast<double>(small_length - 1);
  for (int t = 0; t < length; ++t) {
    const double c = std::fmin(t * q, last);
    const int i0 = static_cast<int>(c);
    axis.i0[t] = i0;
    axis.i1[t] = i0 + 1 < small_length ? i0 + 1 : small_length - 1;
    axis.d[t] = c - i0;
    axis.one_minus_d[t] = 1 - axis.d[t];
  }
  return axis;
}

struct Grid {
  Axis rows;
  Axis cols;
  int regular_runs;
  int wide_runs;  // the regular runs whose reduced samples X .. X + 3 exist
};

// The runs of kRun columns (from multiples of kRun) whose groups of four sit
// between reduced columns X + k and X + k + 1 (X = x / 4, k = 0, 1) with
// the column weights of columns 0..3: all but the runs that reach the last
// reduced column. Within them the bilinear weights of a row are the same
// for every group.
int count_regular_runs(const Axis& cols, int length) {
  int runs = 0;
  for (int x = 0; x + kRun <= length; x += kRun, ++runs) {
    for (int j = 0; j < kRun; ++j) {
      const int expected = (x + j) / 4;
      if (cols.i0[x + j] != expected || cols.i1[x + j] != expected + 1 ||
          cols.d[x + j] != cols.d[j % 4] || cols.one_minus_d[x + j] != cols.one_minus_d[j % 4]) {
        return runs;
      }
    }
  }
  return runs;
}

// Work memory of one call: a stretch of lent memory when it fits there,
// else a block of its own, freed with the holder.
class WorkBlock {
 public:
  void* acquire(LentMemory& lent, std::size_t bytes, const char* what) {
    void* data = take_lent(lent, bytes);
    if (data == nullptr) {
      // One byte at least, so that an empty block is not taken for a
      // failed one.
      owned_ = allocate_samples<unsigned char>(bytes > 0 ? bytes : 1);
      if (!owned_) fail_out_of_memory(what);
      data = owned_.get();
    }
    return data;
  }

 private:
  SampleBlockOwner<unsigned char> owned_;
};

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

void build_level_runs(LevelRuns& lists, const ByteRule& rule, const std::uint8_t* guide, int rows,
                      int cols, int n, LentMemory& lent) {
  const int per_row = cols / kRun;
  lists.runs_per_row = per_row;
  const std::size_t stride = static_cast<std::size_t>(rows) + 1;
  lists.start.resize(static_cast<std::size_t>(n) * stride);
  lists.tails.resize(static_cast<std::size_t>(rows));

  // Every run's mask of levels, and how many runs each level has.
  const std::size_t runs = static_cast<std::size_t>(rows) * static_cast<std::size_t>(per_row);
  auto* masks = static_cast<std::uint16_t*>(
      lists.masks_block.acquire(lent, runs * sizeof(std::uint16_t), "layered filter run masks"));
  std::size_t count[kMaxLevels] = {};
  for (int y = 0; y < rows; ++y) {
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

  std::size_t next[kMaxLevels];
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    next[i] = total;
    total += count[i];
  }
  auto* entries = static_cast<std::uint32_t*>(
      lists.entries_block.acquire(lent, total * sizeof(std::uint32_t), "layered filter runs"));
  for (int y = 0; y < rows; ++y) {
    for (int i = 0; i < n; ++i) lists.start[i * stride + y] = next[i];
    const std::uint16_t* row_masks = masks + static_cast<std::size_t>(y) * per_row;
    for (int r = 0; r < per_row; ++r) {
      for (unsigned m = row_masks[r]; m != 0; m &= m - 1) {
        entries[next[__builtin_ctz(m)]++] = static_cast<std::uint32_t>(r);
      }
    }
  }
  for (int i = 0; i < n; ++i) lists.start[i * stride + rows] = next[i];
  lists.entries = entries;
}

// One full-resolution row's view of a level plane: its two reduced rows.
struct RowPair {
  const double* top;
  const double* bottom;
};

// B(P) at column x of a row with weights (1 - dy, dy), as bilinear() forms it.
inline double interpolate(const RowPair& p, const Axis& cols, int x, double one_minus_dy,
                          double dy) {
  const double w00 = one_minus_dy * cols.one_minus_d[x];
  const double w01 = one_minus_dy * cols.d[x];
  const double w10 = dy * cols.one_minus_d[x];
  const double w11 = dy * cols.d[x];
  return w00 * p.top[cols.i0[x]] + w01 * p.top[cols.i1[x]] + w10 * p.bottom[cols.i0[x]] +
         w11 * p.bottom[cols.i1[x]];
}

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

// One level's walk over one full-resolution row.
struct LevelRow {
  RowPair below, above, rounded;
  double dy, one_minus_dy;
  const std::uint8_t* guide;
  std::uint8_t* out;
};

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

// Four sets of clamped words, as sixteen bytes in lane order.
// Two sets of clamped words, as eight bytes in lane order (the low half).
[[gnu::always_inline]] inline __m128i pack_words(const __m128i* words) {
  return _mm_packus_epi16(_mm_packs_epi32(words[0], words[1]), _mm_setzero_si128());
}

// The kRun guide bytes of a run, in the low half.
[[gnu::always_inline]] inline __m128i load_run(const std::uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Stores the bytes of `value` where `written` is set, keeping the others.
[[gnu::always_inline]] inline void store_run(std::uint8_t* p, __m128i written, __m128i value) {
  __m128i* out = reinterpret_cast<__m128i*>(p);
  _mm_storel_epi64(out, _mm_or_si128(_mm_andnot_si128(written, _mm_loadl_epi64(out)), value));
}

// Guide bytes g[0..3] less `min`, as four 32-bit lanes.
[[gnu::always_inline]] inline Words4 byte_offsets(const std::uint8_t* g, int min) {
  std::int32_t four;
  std::memcpy(&four, g, sizeof four);
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_cvtsi32_si128(four);
  const __m128i words = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
  return reinterpret_cast<Words4>(_mm_sub_epi32(words, _mm_set1_epi32(min)));
}

// The bilinear weights of four adjacent columns and their shared reduced
// columns.
struct Corners4 {
  Vec4 w00, w01, w10, w11;
  int i0, i1;
};

// x is a multiple of 4, so the four columns share their reduced columns:
// before the clamp they lie between X and X + 1, after it all sit on the
// last reduced column. Only the column weights differ by lane.
[[gnu::always_inline]] inline Corners4 corners(const LevelRow& row, const Axis& cols, int x) {
  const Vec4 dx = lanes::load<4>(cols.d.data() + x);
  const Vec4 one_minus_dx = lanes::load<4>(cols.one_minus_d.data() + x);
  const Vec4 dy = lanes::splat<4>(row.dy);
  const Vec4 one_minus_dy = lanes::splat<4>(row.one_minus_dy);
  return {one_minus_dy * one_minus_dx,
          one_minus_dy * dx,
          dy * one_minus_dx,
          dy * dx,
          cols.i0[x],
          cols.i1[x]};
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

// The bilinear weights shared by the groups of a row's regular runs.
struct RowWeights {
  Vec4 w00, w01, w10, w11;
};

[[gnu::always_inline]] inline RowWeights row_weights(const LevelRow& row, const Axis& cols) {
  const Corners4 c = corners(row, cols, 0);
  return {c.w00, c.w01, c.w10, c.w11};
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
// doubles of the straightforward walk in its order.
//
// The eight-lane helpers are compiled for AVX-512 (F and DQ) alone, and
// reach wide vectors through AVX-512 intrinsics only: clang refuses calls
// to generic helpers returning them across the target boundary.
#define DEHAZE_WIDE __attribute__((target("avx512f,avx512dq")))

using Vec8 = lanes::Vec<8>;
using Words8 = lanes::Words<8>;

struct RowWeights8 {
  Vec8 w00, w01, w10, w11;
};

[[gnu::always_inline]] DEHAZE_WIDE inline Vec8 twice(const Vec4& v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3, 0, 1, 2, 3);
}

[[gnu::always_inline]] DEHAZE_WIDE inline RowWeights8 widen(const RowWeights& w) {
  return {twice(w.w00), twice(w.w01), twice(w.w10), twice(w.w11)};
}

// B(P) of the run, from samples X .. X + 3 of P's top and bottom rows.
[[gnu::always_inline]] DEHAZE_WIDE inline Vec8 bilinear8(const RowWeights8& w, const Vec4& top,
                                                         const Vec4& bottom) {
  const Vec8 top0 = __builtin_shufflevector(top, top, 0, 0, 0, 0, 1, 1, 1, 1);
  const Vec8 top1 = __builtin_shufflevector(top, top, 1, 1, 1, 1, 2, 2, 2, 2);
  const Vec8 bottom0 = __builtin_shufflevector(bottom, bottom, 0, 0, 0, 0, 1, 1, 1, 1);
  const Vec8 bottom1 = __builtin_shufflevector(bottom, bottom, 1, 1, 1, 1, 2, 2, 2, 2);
  return w.w00 * top0 + w.w01 * top1 + w.w10 * bottom0 + w.w11 * bottom1;
}

[[gnu::always_inline]] DEHAZE_WIDE inline Words8 truncated_words8(const Vec8& value) {
  const Vec8 zero = _mm512_set1_pd(0.0);
  const Vec8 top = _mm512_set1_pd(255.0);
  Vec8 c = value >= zero ? value : zero;
  c = c >= top ? top : c;
  return __builtin_convertvector(c, Words8);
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

[[gnu::always_inline]] DEHAZE_WIDE inline __m128i pack_words8(const Words8& words) {
  const __m128i halves[2] = {
      reinterpret_cast<__m128i>(__builtin_shufflevector(words, words, 0, 1, 2, 3)),
      reinterpret_cast<__m128i>(__builtin_shufflevector(words, words, 4, 5, 6, 7))};
  return pack_words(halves);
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

// Level i's walk: writes the samples whose guide byte the level owns, in
// the runs its list names and in the rows' tails. The guide is read as one
// packed run, after the earlier levels' writes.
template <bool kWide>
[[gnu::always_inline]] inline void write_level_kernel(const ConstantTimeBilateralFilter& state,
                                                      const Grid& grid, const ByteRule& rule,
                                                      const LevelRuns& lists, BytePlane output,
                                                      const BytePlane guide, int i) {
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

  for (int y = 0; y < state.rows; ++y) {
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
                          const BytePlane guide, int i) {
  write_level_kernel<false>(state, grid, rule, lists, output, guide, i);
}

__attribute__((target("avx2"))) void write_level_avx2(const ConstantTimeBilateralFilter& state,
                                                      const Grid& grid, const ByteRule& rule,
                                                      const LevelRuns& lists, BytePlane output,
                                                      const BytePlane guide, int i) {
  write_level_kernel<false>(state, grid, rule, lists, output, guide, i);
}

__attribute__((target("avx512f,avx512dq"))) void write_level_avx512(
    const ConstantTimeBilateralFilter& state, const Grid& grid, const ByteRule& rule,
    const LevelRuns& lists, BytePlane output, const BytePlane guide, int i) {
  write_level_kernel<true>(state, grid, rule, lists, output, guide, i);
}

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
  LevelStack(int rows, int cols, int levels, LentMemory& lent)
      : cols_(cols), levels_(levels), blocks_(cols / 8) {
    samples_ = static_cast<double*>(
        block_.acquire(lent, bytes(rows, cols, levels), "layered filter levels"));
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
    if (lanes::isa() == lanes::Isa::avx512) {
      interleave_wide(y, out);
    } else {
      interleave_four(y, out);
    }
  }

 private:
  DEHAZE_WIDE void interleave_wide(int y, double* out) const {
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

  // The same with 4 x 4 transposes, for the AVX2 variants.
  __attribute__((target("avx2"))) void interleave_four(int y, double* out) const {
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

  // The cols % 8 columns after the last whole block.
  void interleave_tail(const double* row, double* out) const {
    const double* tail = row + tail_offset();
    const int width = cols_ % 8;
    for (int x = cols_ / 8 * 8; x < cols_; ++x) {
      for (int i = 0; i < levels_; ++i) out[x * levels_ + i] = tail[i * width + x % 8];
    }
  }

  std::ptrdiff_t row_stride() const { return static_cast<std::ptrdiff_t>(cols_) * levels_; }
  std::ptrdiff_t tail_offset() const { return static_cast<std::ptrdiff_t>(blocks_) * levels_ * 8; }

  int cols_;
  int levels_;
  int blocks_;
  WorkBlock block_;
  double* samples_ = nullptr;
};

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

// The walk over every full-resolution sample once, after the last level:
// `regular` writes a row's regular runs, the samples after them go one at
// a time.
template <int kLevels, typename Regular>
[[gnu::always_inline]] inline void walk_stacked_rows(const ConstantTimeBilateralFilter& state,
                                                     const Grid& grid, const ByteRule& rule,
                                                     const LevelStack& stack, BytePlane output,
                                                     const BytePlane guide, Regular regular) {
  InterleavedRows rows(stack);
  const int cols = state.cols;
  const int regular_end = grid.regular_runs * kRun;
  for (int y = 0; y < state.rows; ++y) {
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
                                     BytePlane output, const BytePlane guide) {
  walk_stacked_rows<kLevels>(state, grid, rule, stack, output, guide, WideRuns<kLevels>{rule});
}

void walk_stacked(const ConstantTimeBilateralFilter& state, const Grid& grid, const ByteRule& rule,
                  const LevelStack& stack, BytePlane output, const BytePlane guide) {
  if (stack.levels() == 8) {
    walk_stacked_levels<8>(state, grid, rule, stack, output, guide);
  } else {
    walk_stacked_levels<16>(state, grid, rule, stack, output, guide);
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
                                          const BytePlane guide) {
  walk_stacked_rows<kLevels>(state, grid, rule, stack, output, guide, FourLaneRuns<kLevels>{rule});
}

void walk_stacked_four(const ConstantTimeBilateralFilter& state, const Grid& grid,
                       const ByteRule& rule, const LevelStack& stack, BytePlane output,
                       const BytePlane guide) {
  if (stack.levels() == 8) {
    walk_stacked_levels_four<8>(state, grid, rule, stack, output, guide);
  } else {
    walk_stacked_levels_four<16>(state, grid, rule, stack, output, guide);
  }
}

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

// What the level build needs: the planes, the reduced guide and the range
// weight of every guide byte at this level.
struct LevelBuild {
  ConstantTimeBilateralFilter* state;
  RealPlane j;
  BytePlane small_guide;
  bool joint;
  double weight_of_guide[256];
};

void prepare_level(LevelBuild& build, double level) {
  const double* table = build.state->range_table;
  for (int g = 0; g < 256; ++g) {
    build.weight_of_guide[g] = table[static_cast<int>(std::fabs(level - g) + 0.5)];
  }
}

// J and W of one reduced row from column `from` on, with the build's
// expressions: W = range weight of the texture-guide difference times the
// guide's weight at this level (the guide's weight alone for the
// self-guided filter), J = t * W. The rows are marked unaliased, so that the
// loop keeps its tables and the weight in registers instead of reloading
// them after every store (the joint fill took about a third less time).
[[gnu::always_inline]] inline void fill_row(const LevelBuild& build, const std::uint8_t* t_row,
                                            const std::uint8_t* g_row, double* __restrict j_row,
                                            double* __restrict w_row, int from, int cols) {
  const double* table = build.state->range_table;
  const double* weight_of_guide = build.weight_of_guide;
  if (build.joint) {
    for (int x = from; x < cols; ++x) {
      const int t = t_row[x];
      const int g = g_row[x];
      const int k1 = t > g ? t - g : g - t;
      const double w = table[k1] * weight_of_guide[g];
      w_row[x] = w;
      j_row[x] = t * w;
    }
  } else {
    for (int x = from; x < cols; ++x) {
      const int t = t_row[x];
      w_row[x] = weight_of_guide[t];
      j_row[x] = t * weight_of_guide[t];
    }
  }
}

// table[i[0]] .. table[i[3]] in one vector, from scalar loads.
__attribute__((target("avx2"))) inline __m256d lookup4(const double* table, const std::uint8_t* i) {
  const __m128d a = _mm_loadh_pd(_mm_load_sd(table + i[0]), table + i[1]);
  const __m128d b = _mm_loadh_pd(_mm_load_sd(table + i[2]), table + i[3]);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
}

// The same row four samples at a time: the table entries are loaded one
// by one (a gather instruction was slower on the machine measured) and
// each lane multiplies the same two doubles in the same order. The scalar
// loop takes the columns left over. An eight-lane form of it took the
// build's share of the guided filter's time from about 8 to 6 % on an
// AVX-512 machine; the loads dominate, so the AVX-512 variants take this
// one too. On an AVX2 machine the guided filter took about a tenth less
// time at 12 MP (234 against 261 ms, medians of six alternating runs).
__attribute__((target("avx2"))) void fill_row_avx2(const LevelBuild& build,
                                                   const std::uint8_t* t_row,
                                                   const std::uint8_t* g_row, double* j_row,
                                                   double* w_row, int cols) {
  const double* table = build.state->range_table;
  const double* weight_of_guide = build.weight_of_guide;
  int x = 0;
  for (; x + 4 <= cols; x += 4) {
    std::int32_t four;
    std::memcpy(&four, t_row + x, sizeof four);
    const __m128i t4 = _mm_cvtsi32_si128(four);
    __m256d w;
    if (build.joint) {
      std::memcpy(&four, g_row + x, sizeof four);
      const __m128i g4 = _mm_cvtsi32_si128(four);
      alignas(16) std::uint8_t k1[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(k1),
                      _mm_or_si128(_mm_subs_epu8(t4, g4), _mm_subs_epu8(g4, t4)));
      w = _mm256_mul_pd(lookup4(table, k1), lookup4(weight_of_guide, g_row + x));
    } else {
      w = lookup4(weight_of_guide, t_row + x);
    }
    _mm256_storeu_pd(w_row + x, w);
    const __m256d t = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(t4));
    _mm256_storeu_pd(j_row + x, _mm256_mul_pd(t, w));
  }
  fill_row(build, t_row, g_row, j_row, w_row, x, cols);
}

// Weighted values J and weights W of rows first .. first + count - 1 of the
// reduced grid (a PairRowFill).
void build_level_rows(void* context, int first, int count, double* const* j_rows,
                      double* const* w_rows) {
  const LevelBuild& build = *static_cast<const LevelBuild*>(context);
  const ConstantTimeBilateralFilter& state = *build.state;
  const int cols = state.small_cols;
  const lanes::Isa isa = lanes::isa();
  for (int y = first; y < first + count; ++y) {
    const std::uint8_t* t_row = state.small_plane[y];
    const std::uint8_t* g_row = build.joint ? build.small_guide[y] : nullptr;
    double* j_row = j_rows[y - first];
    double* w_row = w_rows[y - first];
    if (isa >= lanes::Isa::avx2) {
      fill_row_avx2(build, t_row, g_row, j_row, w_row, cols);
    } else {
      fill_row(build, t_row, g_row, j_row, w_row, 0, cols);
    }
  }
}

// Builds J and W of the level, smooths both and leaves J / W in J, in one
// fused pass over the reduced grid. W is built in lines of the pass's own,
// so the weight plane serves as the second work plane beside the scratch
// plane.
void build_and_smooth(LevelBuild& build, const PairQuotient* quotient) {
  ConstantTimeBilateralFilter& state = *build.state;
  const int rows = state.small_rows;
  const int cols = state.small_cols;
  const double sigma = static_cast<double>(rows < cols ? rows : cols) * state.sigma_spatial;
  gaussian_recursive_normalised_pair_fast(build.j, nullptr, state.scratch_plane, state.weight_plane,
                                          cols, rows, gaussian_coefficients(sigma),
                                          build_level_rows, &build, quotient);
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
  const lanes::Isa isa = lanes::isa();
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
    stack = std::make_unique<LevelStack>(state.small_rows, state.small_cols, n, lent);
  } else if (!flat) {
    LentMemory lent = state.lent;
    build_level_runs(lists, rule, guide[0], state.rows, state.cols, n, lent);
  }
  LevelBuild build{&state, nullptr, small_guide, joint, {}};

  for (int i = 0; i < n; ++i) {
    build.j = state.level_planes[i % 2];
    prepare_level(build, state.level_values[i]);
    const PairQuotient quotient = stacked ? stack->level(i) : PairQuotient{};
    build_and_smooth(build, stacked ? &quotient : nullptr);
    if (flat) {
      write_flat(state, grid, output);
      return;
    }
    if (i == 0 || stacked) continue;
    if (isa == lanes::Isa::avx512) {
      write_level_avx512(state, grid, rule, lists, output, guide, i);
    } else if (isa == lanes::Isa::avx2) {
      write_level_avx2(state, grid, rule, lists, output, guide, i);
    } else {
      write_level_baseline(state, grid, rule, lists, output, guide, i);
    }
  }
  if (stacked && isa == lanes::Isa::avx512) {
    walk_stacked(state, grid, rule, *stack, output, guide);
  } else if (stacked) {
    walk_stacked_four(state, grid, rule, *stack, output, guide);
  }
}

}  // namespace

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
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, input);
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
  BytePlane small_guide = jd_allocu(state.small_rows, state.small_cols);
  decimate(state.rows, state.cols, state.scale_shift, state.small_plane, texture);
  decimate(state.rows, state.cols, state.scale_shift, small_guide, guide);
  layered_filter_fast(state, output, guide, small_guide, kLevels);
  release_plane(small_guide);
}
