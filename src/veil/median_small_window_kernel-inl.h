// The row kernels of the small-window median. median_small_window.cpp
// includes this file twice, inside two namespaces: once in a region compiled
// for AVX2 with SMALL_WINDOW_AVX2 defined as 1 (32 samples a vector), once
// for the x86-64 baseline with it defined as 0 (16 samples), so that every
// function here is compiled for the instruction set of its copy. Hence no
// include guard. It relies on Network, kNetwork and RowPlan, declared before
// the inclusion.

#if SMALL_WINDOW_AVX2
using Vec = __m256i;
constexpr int kLanes = 32;
[[gnu::always_inline]] inline Vec load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::always_inline]] inline void store(std::uint8_t* p, Vec v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
[[gnu::always_inline]] inline Vec lower(Vec a, Vec b) {
  return _mm256_min_epu8(a, b);
}
[[gnu::always_inline]] inline Vec upper(Vec a, Vec b) {
  return _mm256_max_epu8(a, b);
}
[[gnu::always_inline]] inline Vec splat(std::uint8_t v) {
  return _mm256_set1_epi8(static_cast<char>(v));
}
#else
using Vec = __m128i;
constexpr int kLanes = 16;
[[gnu::always_inline]] inline Vec load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
[[gnu::always_inline]] inline void store(std::uint8_t* p, Vec v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
[[gnu::always_inline]] inline Vec lower(Vec a, Vec b) {
  return _mm_min_epu8(a, b);
}
[[gnu::always_inline]] inline Vec upper(Vec a, Vec b) {
  return _mm_max_epu8(a, b);
}
[[gnu::always_inline]] inline Vec splat(std::uint8_t v) {
  return _mm_set1_epi8(static_cast<char>(v));
}
#endif

// One compare-exchange of the network, or the half of it that the result
// needs.
template <int kLow, int kHigh, int kKeep>
[[gnu::always_inline]] inline void exchange(Vec* v) {
  const Vec a = v[kLow];
  const Vec b = v[kHigh];
  if constexpr ((kKeep & kKeepLow) != 0) v[kLow] = lower(a, b);
  if constexpr ((kKeep & kKeepHigh) != 0) v[kHigh] = upper(a, b);
}

// Every operation of the network, unrolled: the indices are constants, so
// the values stay in registers (or the compiler's own spill slots).
template <const Network& kNet, std::size_t... I>
[[gnu::always_inline]] inline void run_network(Vec* v, std::index_sequence<I...>) {
  (exchange<kNet.ops[I].low, kNet.ops[I].high, kNet.ops[I].keep>(v), ...);
}

// Input I of a full window: row I / kSide, column offset I % kSide - r.
template <int kSide, std::size_t... I>
[[gnu::always_inline]] inline void load_window(Vec* v, const std::uint8_t* const* rows, int x,
                                               std::index_sequence<I...>) {
  ((v[I] = load(rows[I / kSide] + x + static_cast<int>(I % kSide) - kSide / 2)), ...);
}

// Medians of the interior columns of row y, kLanes at a time; the last
// vector is moved back to end at the last interior column, writing some
// medians twice with the same bytes. `window` loads a vector's inputs for
// column x.
template <int kRadius, int kRank, typename Window,
          int kInputs = (2 * kRadius + 1) * (2 * kRadius + 1)>
[[gnu::always_inline]] inline void filter_row(const SmallWindowPlanes& planes, int y,
                                              Window window) {
  std::uint8_t* out = planes.destination + y * planes.destination_row;
  const int last = planes.width - kRadius - kLanes;
  for (int x = kRadius;; x = std::min(x + kLanes, last)) {
    Vec v[kInputs];
    window(v, x);
    run_network<kNetwork<kInputs, kRank>>(
        v, std::make_index_sequence<kNetwork<kInputs, kRank>.size>());
    store(out + x, v[kNetwork<kInputs, kRank>.result]);
    if (x == last) break;
  }
}

// Every row: those whose window the top or the bottom cuts take the plan's
// padding in place of their missing samples.
template <int kRadius, int kRank, int kInputs = (2 * kRadius + 1) * (2 * kRadius + 1)>
void filter_rows(const SmallWindowPlanes& planes, const RowPlan* plans) {
  constexpr int kSide = 2 * kRadius + 1;
  const Vec zero = splat(0);
  const Vec full = splat(255);
  for (int y = 0; y < planes.height; ++y) {
    const RowPlan& plan = plans[y];
    const std::uint8_t* rows[kSide];
    for (int i = 0; i < plan.present; ++i) {
      rows[i] = planes.source + (plan.first + i) * planes.source_row;
    }
    if (plan.present == kSide) {
      filter_row<kRadius, kRank>(
          planes, y, [&rows](Vec * v, int x) __attribute__((always_inline)) {
            load_window<2 * kRadius + 1>(v, rows, x, std::make_index_sequence<kInputs>());
          });
    } else {
      filter_row<kRadius, kRank>(
          planes, y, [&](Vec * v, int x) __attribute__((always_inline)) {
            int i = 0;
            for (int r = 0; r < plan.present; ++r) {
              for (int c = 0; c < kSide; ++c) v[i++] = load(rows[r] + x + c - kRadius);
            }
            for (int z = 0; z < plan.zeros; ++z) v[i++] = zero;
            while (i < kInputs) v[i++] = full;
          });
    }
  }
}
