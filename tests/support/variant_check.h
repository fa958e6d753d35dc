#pragma once

// Runs every fast variant of a stage against its straightforward version,
// as a checkasm-style pair: call_ref runs the straightforward version once,
// call_new runs the fast one with the kernels of one variant, and each
// fast result must equal the straightforward one exactly. A failure names
// the variant and the first difference.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu/kernel_choice_testing.h"

namespace dehaze::detail {

// Runs body(kernels) once for every variant this processor runs (within the
// DEHAZE_CPU cap), narrowest first, each under a trace naming it.
template <typename Body>
void for_each_fast_variant(Body&& body) {
  for (const KernelVariant& variant : kKernelVariants) {
    if (!variant_available(variant)) continue;
    SCOPED_TRACE(std::string("kernels ") + variant.name);
    body(fast_kernels(variant));
  }
}

// Empty when equal; otherwise both values. Doubles compare by their bits,
// so that -0 against +0 and differing NaNs count.
template <typename T>
requires std::is_arithmetic_v<T> std::string first_difference(T expected, T actual) {
  if (std::memcmp(&expected, &actual, sizeof(T)) == 0) return "";
  std::ostringstream out;
  out << +actual << ", expected " << +expected;
  return out.str();
}

// Empty when equal; otherwise where the two differ, element by element as
// above.
template <typename T>
std::string first_difference(const std::vector<T>& expected, const std::vector<T>& actual) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (expected.size() != actual.size()) {
    std::ostringstream out;
    out << actual.size() << " elements, expected " << expected.size();
    return out.str();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::memcmp(&expected[i], &actual[i], sizeof(T)) != 0) {
      std::ostringstream out;
      out << "element " << i << " is " << +actual[i] << ", expected " << +expected[i];
      return out.str();
    }
  }
  return "";
}

// call_ref() once and call_new(kernels) for every fast variant; every
// result must equal the straightforward one by difference(expected,
// actual), which returns "" for equal results. A call_new that takes no
// kernels is a stage with one fast version, run once.
template <typename CallRef, typename CallNew, typename Difference>
void check_variants(CallRef&& call_ref, CallNew&& call_new, Difference&& difference) {
  const auto expected = call_ref();
  if constexpr (std::is_invocable_v<CallNew&, const KernelChoice&>) {
    for_each_fast_variant([&](const KernelChoice& kernels) {
      const std::string where = difference(expected, call_new(kernels));
      EXPECT_EQ(where, "");
    });
  } else {
    EXPECT_EQ(difference(expected, call_new()), "");
  }
}

// The same with first_difference: for numbers, vectors of them and the
// test images.
template <typename CallRef, typename CallNew>
void check_variants(CallRef&& call_ref, CallNew&& call_new) {
  check_variants(call_ref, call_new, [](const auto& expected, const auto& actual) {
    return first_difference(expected, actual);
  });
}

}  // namespace dehaze::detail
