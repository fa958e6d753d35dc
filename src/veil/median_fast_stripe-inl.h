// The stripe kernel of the fast median filter. median_filter_fast.cpp
// includes this file twice, inside two namespaces: once in a region compiled
// for AVX2 with MEDIAN_FAST_AVX2 defined as 1, once for the x86-64 baseline
// with it defined as 0, so that every function here, templates included, is
// compiled for the instruction set of its copy. Hence no include guard. It
// relies on Frame, window_count, kBins, kLevels, Bins, load, store and
// kLevelSteps, declared
// before the inclusion.

// The bin of the first level whose cumulative count exceeds `limit`: the
// first bin whose count exceeds it, or the last bin when none of the others
// does (the reference stops at level 255). The counts never decrease from
// bin to bin, so the bins above the limit are a suffix and the answer is the
// position of the first set bit. x86 compares signed lanes only, so both
// sides get their top bit flipped, which keeps the unsigned order.
// kSigned: every count is below 2^15, so that signed lanes order them
// without the flip.
#if MEDIAN_FAST_AVX2
// The limit as lanes_above compares it.
template <bool kSigned>
[[gnu::always_inline]] inline __m256i lane_bound(std::uint16_t limit) {
  const std::uint16_t flip = kSigned ? 0 : 0x8000u;
  return _mm256_set1_epi16(static_cast<std::int16_t>(limit ^ flip));
}

// Two mask bits for every 16-bit lane of `cumulative` above the limit `bound`
// (from lane_bound).
template <bool kSigned>
[[gnu::always_inline]] inline unsigned lanes_above(const Bins<std::uint16_t>& cumulative,
                                                   __m256i bound) {
  __m256i counts;
  __builtin_memcpy(&counts, &cumulative, sizeof counts);
  if constexpr (!kSigned) counts = _mm256_xor_si256(counts, _mm256_set1_epi16(-0x8000));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(counts, bound)));
}

template <bool kSigned>
[[gnu::always_inline]] inline int first_above(const Bins<std::uint16_t>& cumulative,
                                              std::uint16_t limit) {
  const unsigned bits = lanes_above<kSigned>(cumulative, lane_bound<kSigned>(limit));
  return static_cast<int>(__builtin_ctz(bits | (1u << (2 * kBins - 1))) >> 1);
}

// Lane `lane` of v in every lane, by a dword permute and a byte shuffle;
// zero in every lane when lane < 0. The two controls depend on the lane
// alone, so a loop that spreads one lane builds them once.
struct LaneSpread {
  __m256i dword;
  __m256i bytes;
  explicit LaneSpread(int lane)
      : dword(_mm256_set1_epi32(lane < 0 ? 0 : lane >> 1)),
        bytes(lane < 0 ? _mm256_set1_epi8(static_cast<char>(0x80))
                       : _mm256_set1_epi16((lane & 1) != 0 ? 0x0302 : 0x0100)) {}
  [[gnu::always_inline]] Bins<std::uint16_t> operator()(const Bins<std::uint16_t>& v) const {
    __m256i lanes;
    __builtin_memcpy(&lanes, &v, sizeof lanes);
    lanes = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(lanes, dword), bytes);
    Bins<std::uint16_t> spread;
    __builtin_memcpy(&spread, &lanes, sizeof spread);
    return spread;
  }
};

template <bool kSigned>
[[gnu::always_inline]] inline int first_above(const Bins<std::uint32_t>& cumulative,
                                              std::uint32_t limit) {
  __m256i halves[2];
  __builtin_memcpy(halves, &cumulative, sizeof halves);
  const __m256i top = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m256i bound = _mm256_set1_epi32(static_cast<std::int32_t>(limit ^ 0x80000000u));
  const __m256i low = _mm256_cmpgt_epi32(_mm256_xor_si256(halves[0], top), bound);
  const __m256i high = _mm256_cmpgt_epi32(_mm256_xor_si256(halves[1], top), bound);
  const unsigned bits =
      static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(low))) |
      (static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(high))) << (kBins / 2));
  return __builtin_ctz(bits | (1u << (kBins - 1)));
}
#else
// On 128-bit halves: GCC splits a comparison of wider generic vectors into
// scalar compares when it targets SSE2 alone.
template <bool kSigned>
[[gnu::always_inline]] inline int first_above(const Bins<std::uint16_t>& cumulative,
                                              std::uint16_t limit) {
  __m128i halves[2];
  __builtin_memcpy(halves, &cumulative, sizeof halves);
  const std::uint16_t flip = kSigned ? 0 : 0x8000u;
  const __m128i top = _mm_set1_epi16(static_cast<std::int16_t>(flip));
  const __m128i bound = _mm_set1_epi16(static_cast<std::int16_t>(limit ^ flip));
  const __m128i low = _mm_cmpgt_epi16(kSigned ? halves[0] : _mm_xor_si128(halves[0], top), bound);
  const __m128i high = _mm_cmpgt_epi16(kSigned ? halves[1] : _mm_xor_si128(halves[1], top), bound);
  const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
  return __builtin_ctz(above | (1u << (kBins - 1)));
}

template <bool kSigned>
[[gnu::always_inline]] inline int first_above(const Bins<std::uint32_t>& cumulative,
                                              std::uint32_t limit) {
  __m128i quarters[4];
  __builtin_memcpy(quarters, &cumulative, sizeof quarters);
  const __m128i top = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m128i bound = _mm_set1_epi32(static_cast<std::int32_t>(limit ^ 0x80000000u));
  __m128i above[4];
  for (int i = 0; i < 4; ++i) above[i] = _mm_cmpgt_epi32(_mm_xor_si128(quarters[i], top), bound);
  const __m128i packed =
      _mm_packs_epi16(_mm_packs_epi32(above[0], above[1]), _mm_packs_epi32(above[2], above[3]));
  const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(packed));
  return __builtin_ctz(bits | (1u << (kBins - 1)));
}
#endif

// Sixteen 8-bit counters at p as 16-bit ones. GCC splits the generic
// conversion into halves; the instruction does it in one.
[[gnu::always_inline]] inline Bins<std::uint16_t> widen_bytes(const std::uint8_t* p) {
  __m128i bytes;
  __builtin_memcpy(&bytes, p, sizeof bytes);
#if MEDIAN_FAST_AVX2
  const __m256i words = _mm256_cvtepu8_epi16(bytes);
#else
  const __m128i words[2] = {_mm_unpacklo_epi8(bytes, _mm_setzero_si128()),
                            _mm_unpackhi_epi8(bytes, _mm_setzero_si128())};
#endif
  Bins<std::uint16_t> v;
  __builtin_memcpy(&v, &words, sizeof v);
  return v;
}

// Filters the output columns x0 .. x1 - 1 of a frame, every row. Column
// histograms keep their coarse counters as wide as the window's (Count), so
// that the window adds them as they are, and their fine counters in Cell,
// wide enough for one column's samples. `coarse` holds 16 counters and
// `fine` 256 counters for each histogram column max(0, x0 - r) ..
// min(width, x1 + r) - 1, the fine ones grouped by coarse bin so that one
// coarse bin's fine counters of neighbouring columns are adjacent. Counters
// may wrap while a column is added before another is subtracted; unsigned
// arithmetic brings them back to the exact count, which the caller has
// checked fits. kSigned: the window holds under 2^15 samples.
template <typename Count, typename Cell, bool kSigned>
struct Stripe {
  using Vector = Bins<Count>;
  static constexpr int kNever = std::numeric_limits<int>::min();

  const Frame& frame;
  int x0;
  int x1;
  int first_column;
  int columns;
  Count* coarse;
  Cell* fine;

  // The 16 fine counters at `cells` as window counters.
  [[gnu::always_inline]] static Vector widen(const Cell* cells) {
    if constexpr (std::is_same_v<Count, Cell>) {
      return load(cells);
    } else if constexpr (std::is_same_v<Count, std::uint16_t>) {
      return widen_bytes(cells);
    } else {
      return __builtin_convertvector(load(cells), Vector);
    }
  }
  // Coarse and fine counters of histogram column u (counted from
  // first_column), the fine ones of coarse bin k.
  Count* coarse_of(int u) const { return coarse + static_cast<std::ptrdiff_t>(u) * kBins; }
  Cell* fine_of(int k, int u) const {
    return fine + (static_cast<std::ptrdiff_t>(k) * columns + u) * kBins;
  }
  // Sample of histogram column 0 in row y.
  const std::uint8_t* samples(int y) const {
    return frame.source + y * frame.source_row + first_column * frame.source_column;
  }

  // Everything one sample of a level changes in its column, in one entry:
  // the cumulative coarse and fine histograms it adds (kLevelSteps) and
  // where the fine counters of its coarse bin start, from those of bin 0 of
  // the same column. One shift of the level addresses all three.
  struct alignas(64) LevelEntry {
    Count coarse[kBins];
    Cell fine[kBins];
    std::ptrdiff_t bin_offset;
  };

  // Moves every column histogram from the rows around y - 1 to those around
  // y: row y - r - 1 leaves (kLeave) and row y + r enters (kEnter). Row 0's
  // histograms are built by entering rows alone. `levels` has an entry for
  // each level.
  template <bool kLeave, bool kEnter>
  [[gnu::always_inline]] void move_rows(int leaving_row, int entering_row,
                                        const LevelEntry* levels) const {
    // Every value the loop needs lives in a local: the byte stores below may
    // alias anything, which would make the compiler reload members.
    const std::uint8_t* leaving = samples(kLeave ? leaving_row : entering_row);
    const std::uint8_t* entering = samples(kEnter ? entering_row : leaving_row);
    const std::ptrdiff_t along = frame.source_column;
    const int count = columns;
    Count* column = coarse;
    Cell* cells = fine;
    for (int j = 0; j < count; ++j, column += kBins, cells += kBins) {
      const LevelEntry& out = levels[leaving[j * along]];
      const LevelEntry& in = levels[entering[j * along]];
      if constexpr (kLeave && kEnter) {
        store(column, load(column) + (load(in.coarse) - load(out.coarse)));
      } else if constexpr (kLeave) {
        store(column, load(column) - load(out.coarse));
      } else {
        store(column, load(column) + load(in.coarse));
      }
      if constexpr (kLeave) {
        Cell* bins = cells + out.bin_offset;
        store(bins, load(bins) - load(out.fine));
      }
      if constexpr (kEnter) {
        Cell* bins = cells + in.bin_offset;
        store(bins, load(bins) + load(in.fine));
      }
    }
  }

  // Per-row state besides the two vectors in registers: the window's
  // cumulative coarse histogram in lanes 1..16 of `below`, after a zero, so
  // that below[k] counts the samples under coarse bin k; and the fine
  // histograms of the coarse bins the median has left, each valid at column
  // valid_at[k].
  struct RowState {
    alignas(64) Count below[2 * kBins] = {};
    alignas(64) Count saved[kBins][kBins];
    int valid_at[kBins];
  };

  // The fine counters of n adjacent histogram columns from `cells` on,
  // summed as window counters.
  static Vector sum_columns(const Cell* cells, int n) {
#if MEDIAN_FAST_AVX2
    if constexpr (std::is_same_v<Count, std::uint16_t> && std::is_same_v<Cell, std::uint8_t>) {
      // Two columns per 32-byte load. Each 16-bit lane holds an even
      // counter in its low byte and the next odd one in its high byte; they
      // are summed apart and interleaved at the end. Widening the bytes
      // instead takes the one port the shuffles use, at one column a cycle.
      const __m256i low_bytes = _mm256_set1_epi16(0x00ff);
      __m256i even = _mm256_setzero_si256();
      __m256i odd = _mm256_setzero_si256();
      int c = 0;
      for (; c + 4 <= n; c += 4) {
        const auto* pairs =
            reinterpret_cast<const __m256i*>(cells + static_cast<std::ptrdiff_t>(c) * kBins);
        const __m256i first = _mm256_loadu_si256(pairs);
        const __m256i second = _mm256_loadu_si256(pairs + 1);
        even = _mm256_add_epi16(even, _mm256_and_si256(first, low_bytes));
        odd = _mm256_add_epi16(odd, _mm256_srli_epi16(first, 8));
        even = _mm256_add_epi16(even, _mm256_and_si256(second, low_bytes));
        odd = _mm256_add_epi16(odd, _mm256_srli_epi16(second, 8));
      }
      __m128i e = _mm_add_epi16(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
      __m128i o = _mm_add_epi16(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
      for (; c < n; ++c) {
        __m128i column;
        __builtin_memcpy(&column, cells + static_cast<std::ptrdiff_t>(c) * kBins, sizeof column);
        e = _mm_add_epi16(e, _mm_and_si128(column, _mm256_castsi256_si128(low_bytes)));
        o = _mm_add_epi16(o, _mm_srli_epi16(column, 8));
      }
      const __m256i sum = _mm256_set_m128i(_mm_unpackhi_epi16(e, o), _mm_unpacklo_epi16(e, o));
      Vector result;
      __builtin_memcpy(&result, &sum, sizeof result);
      return result;
    }
#endif
    Vector sum{};
    for (int c = 0; c < n; ++c) sum += widen(cells + static_cast<std::ptrdiff_t>(c) * kBins);
    return sum;
  }

  // The fine histogram of coarse bin k for the window at column x, from the
  // one last valid for it: stepping costs two columns per position,
  // recounting every column of the window, and both give the exact counts.
  Vector catch_up(const RowState& state, int k, int x) const {
    const int r = frame.radius;
    const int low = std::max(0, x - r);
    const int high = std::min(frame.width - 1, x + r);
    const int from = state.valid_at[k];
    Vector sum;
    if (from == kNever || 2LL * (x - from) > high - low + 1) {
      sum = sum_columns(fine_of(k, low - first_column), high - low + 1);
    } else {
      sum = load(state.saved[k]);
      for (int c = from + 1; c <= x; ++c) {
        if (c + r < frame.width) sum += widen(fine_of(k, c + r - first_column));
        if (c - r - 1 >= 0) sum -= widen(fine_of(k, c - r - 1 - first_column));
      }
    }
    return sum;
  }

#if MEDIAN_FAST_AVX2
  // Writes the medians of columns x, x + 1, .. below `to` of a full window
  // (kInside, a column entering and one leaving at each) for as long as they
  // stay in coarse bin k, which held the median of column x - 1. While the
  // bin holds, the fine histogram is carried with the window's count below
  // bin k added to every lane: it then compares with the same half as the
  // coarse histogram, and the count below never goes through memory. That
  // count is lane k - 1 of the coarse histogram, so it moves by lane k - 1
  // of each column step. Returns the first column whose median lies in
  // another bin, with `window` and `current` as they were before it.
  [[gnu::always_inline]] int hold_bin(Vector& window, Vector& current, int k, int x, int to,
                                      Count half, const Count* coarse_at, const Cell* fine_at,
                                      std::uint8_t* target) const {
    static_assert(std::is_same_v<Count, std::uint16_t>);
    const std::ptrdiff_t enter = static_cast<std::ptrdiff_t>(frame.radius) * kBins;
    const std::ptrdiff_t leave = -static_cast<std::ptrdiff_t>(frame.radius + 1) * kBins;
    const Count* coarse_in = coarse_at + enter;
    const Count* coarse_out = coarse_at + leave;
    const Cell* fine_in = fine_at + enter;
    const Cell* fine_out = fine_at + leave;
    const std::ptrdiff_t out_step = frame.destination_column;
    const __m256i bound = lane_bound<kSigned>(half);
    const LaneSpread below(k - 1);
    // first_above gives bin k for exactly these mask bits; lane 15's pair
    // is set for every bin but the last, whose lanes below are all clear.
    const unsigned held = (~0u << (2 * k)) | 0xC0000000u;
    const int level = k * kBins;
    Vector coarse_sum = window;
    Vector fine_sum = current + below(coarse_sum);
    const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(to - x) * kBins;
    std::ptrdiff_t i = 0;
    for (; i < end; i += kBins, target += out_step) {
      const Vector step = load(coarse_in + i) - load(coarse_out + i);
      const Vector moved = coarse_sum + step;
      if ((lanes_above<kSigned>(moved, bound) | 0xC0000000u) != held) break;
      coarse_sum = moved;
      fine_sum += (widen(fine_in + i) - widen(fine_out + i)) + below(step);
      const unsigned bits = lanes_above<kSigned>(fine_sum, bound) | (1u << (2 * kBins - 1));
      *target = static_cast<std::uint8_t>(level + (__builtin_ctz(bits) >> 1));
    }
    window = coarse_sum;
    current = fine_sum - below(coarse_sum);
    return x + static_cast<int>(i / kBins);
  }
#endif

  // Writes the medians of columns from .. to - 1. Moving to column x, column
  // x + r enters (kEnter) and column x - r - 1 leaves (kLeave) the window's
  // coarse histogram `window`; `current` is the fine histogram of coarse bin
  // `bin` (none when negative). kInside: every x has a full window along the
  // row, so the sample count is the same for all.
  template <bool kLeave, bool kEnter, bool kInside>
  [[gnu::always_inline]] void slide(RowState& state, Vector& window, Vector& current, int& bin,
                                    int from, int to, long long rows, std::uint8_t* out) const {
    // Locals only, as in move_rows: the byte store of each result may alias
    // anything.
    const int r = frame.radius;
    const int width = frame.width;
    const int side = frame.window;
    const Count inside_half = static_cast<Count>(side * rows / 2);
    const std::ptrdiff_t out_step = frame.destination_column;
    const std::ptrdiff_t bin_stride = static_cast<std::ptrdiff_t>(columns) * kBins;
    const Cell* const fine_base = fine;
    Count* const below = state.below;
    Vector coarse_sum = window;
    Vector fine_sum = current;
    int k_held = bin;
    // Entering and leaving columns as offsets from column x - first_column;
    // only dereferenced where they lie inside the stripe.
    const std::ptrdiff_t enter = static_cast<std::ptrdiff_t>(r) * kBins;
    const std::ptrdiff_t leave = -static_cast<std::ptrdiff_t>(r + 1) * kBins;
    const Count* coarse_at =
        coarse_of(0) + static_cast<std::ptrdiff_t>(from - first_column) * kBins;
    const Cell* fine_at =
        fine_base + std::max(0, k_held) * bin_stride + (from - first_column) * kBins;
    std::uint8_t* target = out + from * out_step;
    for (int x = from; x < to; ++x, coarse_at += kBins, fine_at += kBins, target += out_step) {
#if MEDIAN_FAST_AVX2
      if constexpr (kLeave && kEnter && kInside && std::is_same_v<Count, std::uint16_t>) {
        if (k_held >= 0) {
          const int stop = hold_bin(coarse_sum, fine_sum, k_held, x, to, inside_half, coarse_at,
                                    fine_at, target);
          const std::ptrdiff_t done = stop - x;
          coarse_at += done * kBins;
          fine_at += done * kBins;
          target += done * out_step;
          x = stop;
          if (x == to) break;
        }
      }
#endif
      if constexpr (kEnter) coarse_sum += load(coarse_at + enter);
      if constexpr (kLeave) coarse_sum -= load(coarse_at + leave);
      const Count half =
          kInside ? inside_half : static_cast<Count>(window_count(x, r, side, width) * rows / 2);
      const int k = first_above<kSigned>(coarse_sum, half);
      if (k == k_held) [[likely]] {
        if constexpr (kEnter) fine_sum += widen(fine_at + enter);
        if constexpr (kLeave) fine_sum -= widen(fine_at + leave);
      } else {
        if (k_held >= 0) {
          store(state.saved[k_held], fine_sum);
          state.valid_at[k_held] = x - 1;
        }
        fine_sum = catch_up(state, k, x);
        fine_at += (k - std::max(0, k_held)) * bin_stride;
        k_held = k;
      }
      store(below + 1, coarse_sum);
      const int f = first_above<kSigned>(fine_sum, static_cast<Count>(half - below[k]));
      *target = static_cast<std::uint8_t>(k * kBins + f);
    }
    window = coarse_sum;
    current = fine_sum;
    bin = k_held;
  }

  void filter_row(int y) const {
    const int r = frame.radius;
    const int width = frame.width;
    RowState state;
    std::fill(std::begin(state.valid_at), std::end(state.valid_at), kNever);
    std::uint8_t* out = frame.destination + y * frame.destination_row;
    const long long rows = window_count(y, r, frame.window, frame.height);

    Vector window = {};
    Vector current = {};
    int bin = -1;
    for (int x = std::max(0, x0 - r); x <= std::min(width - 1, x0 + r); ++x) {
      window += load(coarse_of(x - first_column));
    }
    slide<false, false, false>(state, window, current, bin, x0, x0 + 1, rows, out);
    // Column x + r enters while x < width - r; column x - r - 1 leaves once
    // x > r. Between those bounds the flags are fixed, and where both hold
    // the window spans its full width.
    for (int x = x0 + 1; x < x1;) {
      const bool enters = x < width - r;
      const bool leaves = x >= r + 1;
      int to = x1;
      if (enters) to = std::min(to, width - r);
      if (!leaves) to = std::min(to, r + 1);
      if (leaves && enters) {
        slide<true, true, true>(state, window, current, bin, x, to, rows, out);
      } else if (leaves) {
        slide<true, false, false>(state, window, current, bin, x, to, rows, out);
      } else if (enters) {
        slide<false, true, false>(state, window, current, bin, x, to, rows, out);
      } else {
        slide<false, false, false>(state, window, current, bin, x, to, rows, out);
      }
      x = to;
    }
  }

  // Rows y0 .. y1 - 1 of the stripe's output columns.
  void run(int y0, int y1) const {
    const int r = frame.radius;
    const int height = frame.height;
    std::fill(coarse, coarse + static_cast<std::ptrdiff_t>(columns) * kBins, Count{0});
    std::fill(fine, fine + static_cast<std::ptrdiff_t>(columns) * kBins * kBins, Cell{0});
    LevelEntry levels[kLevels];
    for (int v = 0; v < kLevels; ++v) {
      std::copy_n(kLevelSteps<Count>.coarse[v], kBins, levels[v].coarse);
      std::copy_n(kLevelSteps<Cell>.fine[v], kBins, levels[v].fine);
      levels[v].bin_offset = fine_of(v >> 4, 0) - fine;
    }
    for (int y = std::max(0, y0 - r); y <= std::min(y0 + r, height - 1); ++y) {
      move_rows<false, true>(0, y, levels);
    }
    for (int y = y0; y < y1; ++y) {
      if (y > y0) {
        const bool leaves = y - r - 1 >= 0;
        const bool enters = y + r < height;
        if (leaves && enters) {
          move_rows<true, true>(y - r - 1, y + r, levels);
        } else if (leaves) {
          move_rows<true, false>(y - r - 1, 0, levels);
        } else if (enters) {
          move_rows<false, true>(0, y + r, levels);
        }
      }
      filter_row(y);
    }
  }
};

template <typename Count, bool kSigned, typename Cell>
void filter_stripe(const Frame& frame, int x0, int x1, int y0, int y1, Count* coarse, Cell* fine) {
  const int first_column = std::max(0, x0 - frame.radius);
  const int columns = std::min(frame.width, x1 + frame.radius) - first_column;
  Stripe<Count, Cell, kSigned>{frame, x0, x1, first_column, columns, coarse, fine}.run(y0, y1);
}
