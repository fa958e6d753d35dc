#include "pipeline/fast_paths.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace dehaze::detail {

namespace {

bool reference_from_environment() {
  const char* value = std::getenv("DEHAZE_REFERENCE");
  // Unset, empty and exactly "0" give false; any other text, even "00" or "no", gives true.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::atomic<bool>& reference_flag() {
  static std::atomic<bool> flag(reference_from_environment());
  return flag;
}

}  // namespace

bool use_reference_paths() {
  return reference_flag().load(std::memory_order_relaxed);
}

void set_reference_paths(bool reference) {
  reference_flag().store(reference, std::memory_order_relaxed);
}

}  // namespace dehaze::detail
