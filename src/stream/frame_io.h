#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dehaze::stream {

// How a read of one frame ended: `bytes` were read; `error` is an errno
// value when a read failed, 0 otherwise. bytes < the frame's size with no
// error means the input ended (or `stop` was raised).
struct ReadResult {
  std::size_t bytes = 0;
  int error = 0;
};

// Reads `size` bytes from `fd` into `buffer`, waiting as long as the input
// takes, but giving up soon after `stop` turns true, so that a stalled
// input cannot hold up the end of the stream.
ReadResult read_frame(int fd, std::uint8_t* buffer, std::size_t size,
                      const std::atomic<bool>& stop);

// Writes all `size` bytes to `fd`; 0, or the errno value of the write that
// failed.
int write_all(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace dehaze::stream
