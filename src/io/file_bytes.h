#pragma once

#include <cstdint>
#include <functional>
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

// Takes the bytes of a file piece by piece, in order; false when they
// could not be written.
using ByteSink = std::function<bool(std::span<const std::uint8_t> piece)>;

// Stores `bytes` at `path` whole or not at all: they go to a temporary file
// beside it, which is renamed over `path` once complete.
bool write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           std::string& error);

// The same for the bytes `produce` hands to its sink, so that a large file
// need not be held in memory whole. `produce` returns false when the sink
// did, or with `error` set for a reason of its own; nothing is left behind.
bool write_file_atomically(
    const std::string& path,
    const std::function<bool(const ByteSink& sink, std::string& error)>& produce,
    std::string& error);

}  // namespace dehaze::io::detail
