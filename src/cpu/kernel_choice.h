#pragma once

// The fast kernels are written for x86-64 and built there only; elsewhere
// every stage runs its straightforward version, whatever the choice says.
// Tested where a stage picks its version, as !DEHAZE_FAST_KERNELS || ...,
// so that the compiler drops the call to a fast version even unoptimised.
#if defined(__x86_64__)
#define DEHAZE_FAST_KERNELS 1
#else
#define DEHAZE_FAST_KERNELS 0
#endif

namespace dehaze::detail {

// Instruction-set extensions the fast kernels have variants for. Without
// any of them the baseline kernels run (SSE2 on x86-64).
enum CpuFeature : unsigned {
  kCpuSsse3 = 1u << 0,
  kCpuAvx2 = 1u << 1,    // with FMA-free AVX2 integer and double lanes
  kCpuAvx512 = 1u << 2,  // AVX-512 Foundation and Doubleword/Quadword
};

// The extensions this processor runs, detected once.
unsigned detected_cpu_features();

// Which kernels one call takes. Every stage reads it once per call from the
// record it is given, so that concurrent calls with different choices never
// meet.
struct KernelChoice {
  bool reference = false;  // the straightforward versions throughout
  unsigned features = 0;   // the extensions the fast kernels may use

  bool has(unsigned feature) const { return (features & feature) == feature; }
};

// The choice of a run nobody configured: the detected extensions, capped by
// the environment variable DEHAZE_CPU (baseline, ssse3, avx2 or avx512),
// and the straightforward versions where DEHAZE_REFERENCE is set to
// anything but 0 or where no fast kernels are built. The environment is
// read once, at the first call.
KernelChoice default_kernel_choice();

// The extensions a DEHAZE_CPU value allows, or all of them for an unknown
// or empty value.
unsigned cpu_feature_cap(const char* name);

}  // namespace dehaze::detail
