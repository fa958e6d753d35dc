#include "stream/frame_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace dehaze::stream {
namespace {

// How often a read waiting for input looks at the stop flag.
constexpr int kStopCheckMilliseconds = 50;

// Largest single read or write: the kernel takes at most about 2 GiB at once.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

}  // namespace

ReadResult read_frame(int fd, std::uint8_t* buffer, std::size_t size,
                      const std::atomic<bool>& stop) {
  ReadResult result;
  while (result.bytes < size) {
    if (stop.load(std::memory_order_relaxed)) return result;
    // Wait for input in short steps rather than in read() itself, which
    // nothing would interrupt.
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kStopCheckMilliseconds);
    if (polled < 0 && errno != EINTR) {
      result.error = errno;
      return result;
    }
    if (polled <= 0) continue;
    std::size_t want = size - result.bytes;
    if (want > kMostPerCall) want = kMostPerCall;
    const ssize_t got = ::read(fd, buffer + result.bytes, want);
    if (got > 0) {
      result.bytes += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return result;
    } else if (errno != EINTR && errno != EAGAIN) {
      result.error = errno;
      return result;
    }
  }
  return result;
}

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size > kMostPerCall ? kMostPerCall : size);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno;
      // Standard output was left non-blocking by whoever set it up.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

}  // namespace dehaze::stream
