#include "ppm.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace dehaze::cross {

namespace {

// The next header number, after whitespace and # comments; -1 when there
// is none.
long long header_number(std::istream& in) {
  for (;;) {
    const int c = in.peek();
    if (c == '#') {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in.get();
    } else {
      break;
    }
  }
  long long value = -1;
  if (!(in >> value)) return -1;
  return value;
}

}  // namespace

bool read_ppm(const std::string& path, PpmImage& image, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  char magic[2] = {};
  in.read(magic, 2);
  if (!in || magic[0] != 'P' || magic[1] != '6') {
    error = "not a binary PPM (P6)";
    return false;
  }
  const long long width = header_number(in);
  const long long height = header_number(in);
  const long long maximum = header_number(in);
  // One whitespace byte ends the header.
  if (width < 1 || height < 1 || width > 65535 || height > 65535 || maximum != 255 ||
      !std::isspace(in.get())) {
    error = "unsupported PPM header (sizes 1..65535, maximum value 255)";
    return false;
  }
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.samples.resize(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(image.samples.data()),
          static_cast<std::streamsize>(image.samples.size()));
  if (!in) {
    error = "truncated pixel data";
    return false;
  }
  return true;
}

bool write_ppm(const std::string& path, const PpmImage& image, std::string& error) {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.samples.data()),
              static_cast<std::streamsize>(image.samples.size()));
    out.close();
    if (!out) {
      error = "cannot write the file";
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace dehaze::cross
