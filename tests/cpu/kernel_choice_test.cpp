// The kernel choice a run starts from: the names DEHAZE_CPU takes, and that
// the environment this process was started with is what the stages get.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cpu/kernel_choice_testing.h"

using namespace dehaze::detail;

namespace {

constexpr unsigned kAllFeatures = kCpuSsse3 | kCpuAvx2 | kCpuAvx512;

TEST(KernelChoice, EachVariantNameCapsAtItsOwnFeatures) {
  for (const KernelVariant& variant : kKernelVariants) {
    SCOPED_TRACE(variant.name);
    EXPECT_EQ(cpu_feature_cap(variant.name) & kAllFeatures, variant.features);
    EXPECT_STREQ(variant_name(fast_kernels(variant)), variant.name);
  }
  // Unset, empty or unknown: no cap.
  for (const char* name : {static_cast<const char*>(nullptr), "", "AVX2", "neon"}) {
    EXPECT_EQ(cpu_feature_cap(name), ~0u) << (name == nullptr ? "unset" : name);
  }
  EXPECT_STREQ(variant_name(reference_kernels()), "reference");
}

// Run by CI with DEHAZE_CPU=baseline as well as without it.
TEST(KernelChoice, DefaultFollowsTheEnvironment) {
  const KernelChoice choice = default_kernel_choice();
  // Only what the processor runs, whatever the cap.
  EXPECT_EQ(choice.features & ~detected_cpu_features(), 0u);
  const char* cap = std::getenv("DEHAZE_CPU");
  if (cap == nullptr) {
    EXPECT_EQ(choice.features, detected_cpu_features());
  } else if (std::strcmp(cap, "baseline") == 0) {
    EXPECT_EQ(choice.features, 0u);
  }
  const char* reference = std::getenv("DEHAZE_REFERENCE");
  if (reference != nullptr && std::strcmp(reference, "1") == 0) {
    EXPECT_TRUE(choice.reference);
  }
  if (reference == nullptr) {
    EXPECT_EQ(choice.reference, !DEHAZE_FAST_KERNELS);
  }
}

}  // namespace
