#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dehaze::io::detail {

// Reads the whole file at `path`. Returns false and sets `error` to the
// system's reason, "is a directory" or "file is empty" when it cannot.
// With `limit`, reads at most that many bytes; `complete` tells whether
// that was the whole file.
bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);
bool read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
               bool& complete, std::string& error);

// Stores `bytes` at `path` whole or not at all: they go to a temporary file
// beside it, which is renamed over `path` once complete.
bool write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           std::string& error);

}  // namespace dehaze::io::detail
