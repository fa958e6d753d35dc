#include "batch/memory_budget.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace dehaze::batch {

namespace {

// The library's working planes at their peak, per pixel, with headroom
// over what it measures (see bench/README.md, "Batch").
constexpr std::uint64_t kLibraryBytesPerPixel = 20;
// The decoded BGR samples, processed in place, and an encoder's buffer of
// up to the same size.
constexpr std::uint64_t kBufferBytesPerPixel = 2 * 3;
// Codec state, row buffers and the task's own bookkeeping.
constexpr std::uint64_t kFixedBytesPerImage = 4ull << 20;

}  // namespace

std::optional<std::uint64_t> parse_memory_size(const std::string& text) {
  const char* begin = text.c_str();
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double number = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(number)) return std::nullopt;
  std::string suffix(end);
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 1;
  if (!suffix.empty() && suffix != "B") {
    const std::string units = "KMGT";
    const auto power = units.find(suffix[0]);
    const std::string rest = suffix.substr(1);
    if (power == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
      return std::nullopt;
    }
    scale = std::ldexp(1.0, 10 * static_cast<int>(power + 1));
  }
  const double bytes = number * scale;
  if (bytes < 1 || bytes >= 0x1p63) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 1ull << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

std::uint64_t estimated_peak_bytes(int width, int height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width > 0 ? width : 0) *
                               static_cast<std::uint64_t>(height > 0 ? height : 0);
  return pixels * (kLibraryBytesPerPixel + kBufferBytesPerPixel) + kFixedBytesPerImage;
}

}  // namespace dehaze::batch
