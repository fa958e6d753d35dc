#pragma once

#include "cpu/kernel_choice.h"

namespace dehaze::detail {

// Portable vectors of doubles (GCC vector extensions) for the fast smoothing
// kernels. Every operation is the IEEE operation of each lane, so a lane
// computes exactly what the scalar expression computes. The helpers are
// always inlined into kernels compiled for a given instruction set, so no
// vector ever crosses a call.

// GCC notes that 32-byte vectors change the calling convention; no vector
// crosses a call here (the helpers are always inlined), so the note is
// silenced for the files that use these helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes {

// The instruction sets the kernels have variants for, narrowest first.
enum class Isa { sse2, avx2, avx512 };

// The widest variant a call with these kernels takes.
inline Isa isa_for(const KernelChoice& kernels) {
  if (kernels.has(kCpuAvx512)) return Isa::avx512;
  if (kernels.has(kCpuAvx2)) return Isa::avx2;
  return Isa::sse2;
}

template <int N>
struct Of {
  typedef double type __attribute__((vector_size(8 * N)));
  typedef int words __attribute__((vector_size(4 * N)));
  // The same vector at any double's address.
  typedef double unaligned __attribute__((vector_size(8 * N), aligned(8), may_alias));
};

template <int N>
using Vec = typename Of<N>::type;

// N 32-bit integers, the truncated lanes of a Vec<N>.
template <int N>
using Words = typename Of<N>::words;

// Every lane s. Written as a shuffle of lane 0, which GCC turns into one
// broadcast also inside functions compiled with a target attribute (a brace
// list of four copies does not).
template <int N>
[[gnu::always_inline]] inline Vec<N> splat(double s) {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8, "1, 2, 4 or 8 lanes");
  const Vec<N> first = {s};
  if constexpr (N == 1) {
    return first;
  } else if constexpr (N == 2) {
    return __builtin_shufflevector(first, first, 0, 0);
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(first, first, 0, 0, 0, 0);
  } else {
    return __builtin_shufflevector(first, first, 0, 0, 0, 0, 0, 0, 0, 0);
  }
}

// Through a vector type rather than memcpy: GCC copied a vector that had
// gone to the stack into its destination 16 bytes at a time, memory to
// memory, where a vector store is one instruction.
template <int N>
[[gnu::always_inline]] inline Vec<N> load(const double* p) {
  return *reinterpret_cast<const typename Of<N>::unaligned*>(p);
}

template <int N>
[[gnu::always_inline]] inline void store(double* p, const Vec<N>& v) {
  *reinterpret_cast<typename Of<N>::unaligned*>(p) = v;
}

// In-place transpose of an 8 x 8 block held as eight row vectors.
[[gnu::always_inline]] inline void transpose8(Vec<8>* r) {
  Vec<8> t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = __builtin_shufflevector(t[k], t[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 1] = __builtin_shufflevector(t[k + 1], t[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[k + 2] = __builtin_shufflevector(t[k], t[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[k + 3] = __builtin_shufflevector(t[k + 1], t[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

}  // namespace lanes

}  // namespace dehaze::detail
