#include "smoothing/simd_lanes.h"

namespace dehaze::detail {

namespace lanes {
namespace {

Isa cap = Isa::avx512;

}  // namespace

Isa cpu_isa() {
  // The 8-lane kernels use AVX-512 Foundation and Doubleword/Quadword
  // instructions.
  static const Isa widest = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
                                ? Isa::avx512
                            : __builtin_cpu_supports("avx2") ? Isa::avx2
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

}  // namespace dehaze::detail
