#include "smoothing/simd_lanes.h"

namespace lanes {
namespace {

Isa cap = Isa::avx512;

}  // namespace

Isa cpu_isa() {
  // The 8-lane kernels use only AVX-512 Foundation instructions.
  static const Isa widest = __builtin_cpu_supports("avx512f") ? Isa::avx512
                            : __builtin_cpu_supports("avx2")  ? Isa::avx2
                                                              : Isa::sse2;
  return widest;
}

Isa isa() {
  const Isa widest = cpu_isa();
  return widest < cap ? widest : cap;
}

void force_isa(Isa widest) {
  cap = widest;
}

}  // namespace lanes
