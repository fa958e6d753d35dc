#include "stream/stats_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dehaze::stream {

StatsFile::~StatsFile() {
  discard();
}

bool StatsFile::open(const std::string& path, std::string& error) {
  path_ = path;
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    error = "is a directory";
    return false;
  }
  if (exists && !S_ISREG(info.st_mode)) {
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
      error = std::strerror(errno);
      return false;
    }
    std::setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
  }
  temporary_ = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary_.data());
  if (fd < 0) {
    error = std::strerror(errno);
    temporary_.clear();
    return false;
  }
  // mkstemp creates the file for its owner only; give it the permissions a
  // plain creation would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    error = std::strerror(errno);
    ::close(fd);
    discard();
    return false;
  }
  return true;
}

bool StatsFile::add(std::uint64_t index, int airlight, double seconds) {
  if (write_error_ != 0) return false;
  if (std::fprintf(file_, "%llu,%d,%.6f\n", static_cast<unsigned long long>(index), airlight,
                   seconds) < 0 ||
      std::ferror(file_)) {
    write_error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool StatsFile::finish(std::string& error) {
  if (file_ == nullptr) return true;
  if (std::fflush(file_) != 0 && write_error_ == 0) write_error_ = errno;
  if (std::fclose(file_) != 0 && write_error_ == 0) write_error_ = errno;
  file_ = nullptr;
  if (write_error_ == 0 && !temporary_.empty() &&
      ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    write_error_ = errno;
  }
  if (write_error_ != 0) {
    error = std::strerror(write_error_);
    discard();
    return false;
  }
  temporary_.clear();
  return true;
}

void StatsFile::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace dehaze::stream
