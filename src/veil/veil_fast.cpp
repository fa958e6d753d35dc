#include "cpu/kernel_choice.h"

// Built for x86-64 only; other processors run the straightforward versions.
#if DEHAZE_FAST_KERNELS

#include <emmintrin.h>

#include <cstdint>

#include "veil/veil.h"

namespace dehaze::detail {

namespace {

// trunc(0.85 * b) for a byte b without doubles: 17 * b / 20 by a 16-bit
// multiply-high. The vector loop uses the same formula lane by lane.
constexpr int scaled_veil(int b) {
  return (17 * b * 3277) >> 16;
}

// The formula gives the truncated double product for every byte, checked
// here with the straightforward expression.
constexpr bool scaled_veil_is_exact() {
  for (int b = 0; b < 256; ++b) {
    if (scaled_veil(b) != static_cast<int>(0.85 * static_cast<double>(b))) return false;
  }
  return true;
}
static_assert(scaled_veil_is_exact());

inline __m128i absolute_difference_16(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// scaled_veil of 8 bytes held in 16-bit lanes.
inline __m128i scaled_veil_8(__m128i words) {
  return _mm_mulhi_epu16(_mm_mullo_epi16(words, _mm_set1_epi16(17)), _mm_set1_epi16(3277));
}

}  // namespace

// 16 samples at a time with saturating byte subtractions; each block is read
// before it is written, so result may be first or second.
void absolute_difference_fast(const Image& first, const Image& second, Image& result) {
  for (int y = 0; y < first.height; ++y) {
    const std::uint8_t* a = image_row(first, y);
    const std::uint8_t* b = image_row(second, y);
    std::uint8_t* out = image_row(result, y);
    int x = 0;
    for (; x + 16 <= first.width; x += 16) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), absolute_difference_16(va, vb));
    }
    for (; x < first.width; ++x) {
      out[x] = static_cast<std::uint8_t>(a[x] > b[x] ? a[x] - b[x] : b[x] - a[x]);
    }
  }
}

// min(trunc(0.85 * B), W) equals trunc(min(0.85 * B, W)) because W is a
// whole number, so the bound is a byte minimum after the exact integer
// scaling. With the first difference, 9 ms against 61-96 ms for the three
// straightforward passes at 4032 x 3024 (Xeon @ 2.00GHz, shared machine).
void bound_difference_fast(const Image& bound, const Image& deviation, Image& veil) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < bound.height; ++y) {
    const std::uint8_t* w = image_row(bound, y);
    const std::uint8_t* m = image_row(deviation, y);
    std::uint8_t* v = image_row(veil, y);
    int x = 0;
    for (; x + 16 <= bound.width; x += 16) {
      const __m128i b =
          absolute_difference_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x)));
      const __m128i low = scaled_veil_8(_mm_unpacklo_epi8(b, zero));
      const __m128i high = scaled_veil_8(_mm_unpackhi_epi8(b, zero));
      const __m128i scaled = _mm_packus_epi16(low, high);
      const __m128i limit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm_min_epu8(scaled, limit));
    }
    for (; x < bound.width; ++x) {
      const int b = v[x] > m[x] ? v[x] - m[x] : m[x] - v[x];
      const int scaled = scaled_veil(b);
      v[x] = static_cast<std::uint8_t>(scaled < w[x] ? scaled : w[x]);
    }
  }
}

}  // namespace dehaze::detail

#endif  // DEHAZE_FAST_KERNELS
