#include "smoothing/simd_lanes.h"

namespace lanes {
namespace {

bool baseline_forced = false;

}  // namespace

bool use_avx2() {
  static const bool cpu_runs_avx2 = __builtin_cpu_supports("avx2");
  return cpu_runs_avx2 && !baseline_forced;
}

void force_baseline(bool baseline) {
  baseline_forced = baseline;
}

}  // namespace lanes
