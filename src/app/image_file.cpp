#include "app/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace dehaze::app {

namespace {

// OpenCV reports decoder trouble through its own log on standard error; the
// tool reports every failure itself, in one line.
void silence_opencv() {
  static const bool silenced = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)silenced;
}

// Why `path` cannot be read as a file, or an empty string when it can.
std::string unreadable_reason(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  if (S_ISREG(info.st_mode) && info.st_size == 0) return "file is empty";
  return "";
}

// Keeps standard error closed to the decoder libraries for one scope: some
// of them print their own warnings (a truncated file, a bad chunk), and the
// tool reports every failure itself, in one line. (Sanitizer runs send
// their reports to log files, which this leaves alone.)
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 2);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

bool write_all(int fd, const unsigned char* data, std::size_t size) {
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

}  // namespace

bool load_colour_image(const std::string& path, dehaze::Image& image, std::string& error) {
  silence_opencv();
  error = unreadable_reason(path);
  if (!error.empty()) return false;

  cv::Mat decoded;
  try {
    const QuietStderr quiet;
    decoded = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    decoded.release();
    if (e.code == cv::Error::StsNoMem) {
      error = "out of memory while decoding";
      return false;
    }
  } catch (const std::bad_alloc&) {
    error = "out of memory while decoding";
    return false;
  }
  if (decoded.empty() || decoded.type() != CV_8UC3) {
    error = cv::haveImageReader(path) ? "cannot decode image data (corrupt, truncated or too large)"
                                      : "not an image in a format the decoder knows";
    return false;
  }

  try {
    image = dehaze::Image(decoded.cols, decoded.rows, 3);
  } catch (const std::bad_alloc&) {
    error = "out of memory while decoding";
    return false;
  }
  for (int y = 0; y < decoded.rows; ++y) {
    std::memcpy(image.row(y), decoded.ptr(y), static_cast<std::size_t>(decoded.cols) * 3);
  }
  return true;
}

bool save_bmp(const std::string& path, dehaze::ImageView image, std::string& error) {
  silence_opencv();
  std::vector<unsigned char> encoded;
  try {
    const cv::Mat view(image.height, image.width, CV_8UC(image.channels),
                       const_cast<std::uint8_t*>(image.data), static_cast<std::size_t>(image.stride));
    if (!cv::imencode(".bmp", view, encoded)) {
      error = "the image cannot be encoded as BMP";
      return false;
    }
  } catch (const cv::Exception& e) {
    error = "the image cannot be encoded as BMP";
    return false;
  }

  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner only; give it the permissions a
  // plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);

  const bool written = write_all(fd, encoded.data(), encoded.size());
  const int write_errno = errno;
  if (::close(fd) != 0 || !written) {
    error = std::strerror(written ? errno : write_errno);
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

}  // namespace dehaze::app
