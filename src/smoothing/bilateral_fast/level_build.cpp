#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include "smoothing/bilateral_fast/level_build.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "smoothing/simd_lanes.h"

namespace dehaze::detail {

namespace layered_fast {

void prepare_level(LevelBuild& build, double level) {
  const double* table = build.state->range_table;
  for (int g = 0; g < 256; ++g) {
    build.weight_of_guide[g] = table[static_cast<int>(std::fabs(level - g) + 0.5)];
  }
}

namespace {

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
// by one (a gather instruction is slower) and each lane multiplies the same
// two doubles in the same order. The scalar loop takes the columns left
// over. The loads dominate, so the AVX-512 variants take this form too
// rather than one of eight lanes.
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
  const lanes::Isa isa = lanes::isa_for(state.kernels);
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

}  // namespace

void build_and_smooth(LevelBuild& build, const PairQuotient* quotient) {
  ConstantTimeBilateralFilter& state = *build.state;
  const int rows = state.small_rows;
  const int cols = state.small_cols;
  const double sigma = static_cast<double>(rows < cols ? rows : cols) * state.sigma_spatial;
  gaussian_recursive_normalised_pair_fast(
      build.j, nullptr, build.scratch_j != nullptr ? build.scratch_j : state.scratch_plane,
      build.scratch_w != nullptr ? build.scratch_w : state.weight_plane, cols, rows,
      gaussian_coefficients(sigma), build_level_rows, &build, lanes::isa_for(build.state->kernels),
      quotient, build.threads);
}

}  // namespace layered_fast

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
