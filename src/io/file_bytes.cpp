#include "io/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "io/limits.h"

namespace dehaze::io::detail {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result; the destructor then does nothing.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The process's file mode mask, read without changing it (umask() would, for
// every thread at once).
mode_t process_umask() {
  const FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t got = status.get() >= 0 ? ::read(status.get(), text, sizeof text - 1) : -1;
  if (got <= 0) return 022;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return 022;
  return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8));
}

}  // namespace

bool read_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  bool complete = false;
  return read_file(path, SIZE_MAX, bytes, complete, error);
}

bool read_file(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes,
               bool& complete, std::string& error) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "is a directory";
    return false;
  }
  bytes.clear();
  try {
    if (S_ISREG(info.st_mode)) {
      bytes.reserve(std::min(limit, static_cast<std::size_t>(info.st_size)));
    }
    std::uint8_t chunk[65536];
    complete = false;
    while (bytes.size() < limit) {
      const ssize_t got = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - bytes.size()));
      if (got < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
      }
      if (got == 0) {
        complete = true;
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // A file of exactly `limit` bytes reads as incomplete: the caller then
    // reads it whole.
  } catch (const std::bad_alloc&) {
    error = kOutOfMemory;
    return false;
  }
  if (bytes.empty()) {
    error = "file is empty";
    return false;
  }
  return true;
}

bool write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes,
                           std::string& error) {
  return write_file_atomically(
      path, [&](const ByteSink& sink, std::string&) { return sink(bytes); }, error);
}

bool write_file_atomically(
    const std::string& path,
    const std::function<bool(const ByteSink& sink, std::string& error)>& produce,
    std::string& error) {
  std::string temporary = path + ".XXXXXX";
  FileDescriptor fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) {
    error = std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner only; give it the permissions a
  // plain create would.
  ::fchmod(fd.get(), 0666 & ~process_umask());

  int write_errno = 0;
  const ByteSink sink = [&](std::span<const std::uint8_t> piece) {
    if (write_all(fd.get(), piece.data(), piece.size())) return true;
    write_errno = errno;
    return false;
  };
  std::string produce_error;
  const bool written = produce(sink, produce_error);
  const bool closed = fd.close();
  if (!written || !closed) {
    if (written) {
      error = std::strerror(errno);
    } else {
      error = write_errno != 0 ? std::strerror(write_errno) : produce_error;
    }
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace dehaze::io::detail
