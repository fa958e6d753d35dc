#include "cpu/kernel_choice.h"

#include <cstdlib>
#include <cstring>

namespace dehaze::detail {

unsigned detected_cpu_features() {
#if DEHAZE_FAST_KERNELS
  static const unsigned features = [] {
    unsigned found = 0;
    if (__builtin_cpu_supports("ssse3")) found |= kCpuSsse3;
    if (__builtin_cpu_supports("avx2")) found |= kCpuAvx2;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
      found |= kCpuAvx512;
    }
    return found;
  }();
  return features;
#else
  return 0;
#endif
}

unsigned cpu_feature_cap(const char* name) {
  if (name == nullptr) return ~0u;
  if (std::strcmp(name, "baseline") == 0) return 0;
  if (std::strcmp(name, "ssse3") == 0) return kCpuSsse3;
  if (std::strcmp(name, "avx2") == 0) return kCpuSsse3 | kCpuAvx2;
  return ~0u;
}

KernelChoice default_kernel_choice() {
  static const KernelChoice choice = [] {
    KernelChoice made;
    const char* reference = std::getenv("DEHAZE_REFERENCE");
    made.reference = !DEHAZE_FAST_KERNELS || (reference != nullptr && *reference != '\0' &&
                                              std::strcmp(reference, "0") != 0);
    made.features = detected_cpu_features() & cpu_feature_cap(std::getenv("DEHAZE_CPU"));
    return made;
  }();
  return choice;
}

}  // namespace dehaze::detail
