#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dehaze::batch {

// "800M", "4G", "1.5G", "65536": a number of bytes with an optional binary
// suffix K, M, G or T (upper or lower case, optionally followed by "B" or
// "iB"). Empty when the text is not such a size or the size is zero.
std::optional<std::uint64_t> parse_memory_size(const std::string& text);

// Half of the machine's physical memory.
std::uint64_t default_memory_budget();

// The most memory that one image of width x height pixels takes while it is
// decoded, processed and encoded, with headroom.
std::uint64_t estimated_peak_bytes(int width, int height);

}  // namespace dehaze::batch
