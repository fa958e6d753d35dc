#pragma once

// For the project's tests, benchmarks and fuzzers only: the kernel variants
// the fast stages have, so that each can be run against the straightforward
// version.

#include "cpu/kernel_choice.h"

namespace dehaze::detail {

struct KernelVariant {
  const char* name;   // as DEHAZE_CPU spells it
  unsigned features;  // the extensions the variant's kernels use
};

// Narrowest first; every fast stage has a kernel for each of them or runs
// its next narrower one.
inline constexpr KernelVariant kKernelVariants[] = {
    {"baseline", 0},
    {"ssse3", kCpuSsse3},
    {"avx2", kCpuSsse3 | kCpuAvx2},
    {"avx512", kCpuSsse3 | kCpuAvx2 | kCpuAvx512},
};

// The variants a fast stage may take here: those the processor runs,
// capped by DEHAZE_CPU.
inline bool variant_available(const KernelVariant& variant) {
  const unsigned allowed = default_kernel_choice().features;
  return (allowed & variant.features) == variant.features;
}

// The choice of the fast kernels of one variant.
inline KernelChoice fast_kernels(const KernelVariant& variant) {
  return KernelChoice{.reference = false, .features = variant.features};
}

// The choice of the straightforward versions throughout.
inline KernelChoice reference_kernels() {
  return KernelChoice{.reference = true, .features = 0};
}

// The name of the variant a fast choice runs: its widest extension.
inline const char* variant_name(const KernelChoice& kernels) {
  if (kernels.reference) return "reference";
  const char* name = kKernelVariants[0].name;
  for (const KernelVariant& variant : kKernelVariants) {
    if (kernels.has(variant.features)) name = variant.name;
  }
  return name;
}

}  // namespace dehaze::detail
