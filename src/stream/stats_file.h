#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dehaze::stream {

// The per-frame statistics: one CSV line per frame written, "index,airlight,
// seconds". A regular file (or a new one) is written under a temporary name
// beside it and renamed into place by finish(), so that it appears whole or
// not at all; anything else (a pipe, /dev/stderr) is written line by line.
class StatsFile {
 public:
  StatsFile() = default;
  ~StatsFile();
  StatsFile(const StatsFile&) = delete;
  StatsFile& operator=(const StatsFile&) = delete;

  // Creates the file; false with `error` set (the system's reason) when it
  // cannot be.
  bool open(const std::string& path, std::string& error);

  // One frame's line; false once writing has failed.
  bool add(std::uint64_t index, int airlight, double seconds);

  // Flushes, closes and renames into place; false with `error` set when any
  // of it, or an earlier add, failed (the temporary file is then removed).
  bool finish(std::string& error);

 private:
  void discard();

  std::string path_;
  std::string temporary_;  // empty when writing to path_ itself
  std::FILE* file_ = nullptr;
  int write_error_ = 0;
};

}  // namespace dehaze::stream
