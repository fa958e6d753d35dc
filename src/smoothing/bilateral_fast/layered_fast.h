#pragma once

// Pieces the fast layered filters' walks share: which level writes each
// guide byte, the reduced-grid positions of the full-resolution rows and
// columns, and the lane helpers that form a sample's doubles exactly as the
// straightforward walk does and store them as it does.

#include <immintrin.h>
#include <new>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "planes/sample_block.h"
#include "smoothing/bilateral_state.h"
#include "smoothing/layered_common.h"
#include "smoothing/simd_lanes.h"

namespace dehaze::detail {

namespace layered_fast {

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
void build_byte_rule(ByteRule& rule, Range range, double alpha, int n);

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

Axis build_axis(int length, int small_length, int scale_shift);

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
int count_regular_runs(const Axis& cols, int length);

// Work memory of one call: a stretch of lent memory when it fits there,
// else a block of its own, freed with the holder.
class WorkBlock {
 public:
  void* acquire(LentMemory& lent, std::size_t bytes) {
    void* data = take_lent(lent, bytes);
    if (data == nullptr) {
      // One byte at least, so that an empty block is not taken for a
      // failed one.
      owned_ = allocate_samples<unsigned char>(bytes > 0 ? bytes : 1);
      if (!owned_) throw std::bad_alloc();
      data = owned_.get();
    }
    return data;
  }

 private:
  SampleBlockOwner<unsigned char> owned_;
};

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

// One level's walk over one full-resolution row.
struct LevelRow {
  RowPair below, above, rounded;
  double dy, one_minus_dy;
  const std::uint8_t* guide;
  std::uint8_t* out;
};

// Two sets of clamped words, as eight bytes in lane order (the low half).
[[gnu::always_inline]] inline __m128i pack_words(const __m128i* words) {
  return _mm_packus_epi16(_mm_packs_epi32(words[0], words[1]), _mm_setzero_si128());
}

// The kRun guide bytes of a run, in the low half.
[[gnu::always_inline]] inline __m128i load_run(const std::uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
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

// The bilinear weights shared by the groups of a row's regular runs.
struct RowWeights {
  Vec4 w00, w01, w10, w11;
};

[[gnu::always_inline]] inline RowWeights row_weights(const LevelRow& row, const Axis& cols) {
  const Corners4 c = corners(row, cols, 0);
  return {c.w00, c.w01, c.w10, c.w11};
}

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

// store_truncated of eight lanes as eight 32-bit integers, as
// truncated_words does four.
[[gnu::always_inline]] DEHAZE_WIDE inline Words8 truncated_words8(const Vec8& value) {
  const Vec8 zero = _mm512_set1_pd(0.0);
  const Vec8 top = _mm512_set1_pd(255.0);
  Vec8 c = value >= zero ? value : zero;
  c = c >= top ? top : c;
  return __builtin_convertvector(c, Words8);
}

// The same packed into eight bytes, in lane order.
[[gnu::always_inline]] DEHAZE_WIDE inline __m128i pack_words8(const Words8& words) {
  const __m128i halves[2] = {
      reinterpret_cast<__m128i>(__builtin_shufflevector(words, words, 0, 1, 2, 3)),
      reinterpret_cast<__m128i>(__builtin_shufflevector(words, words, 4, 5, 6, 7))};
  return pack_words(halves);
}

}  // namespace layered_fast

}  // namespace dehaze::detail
