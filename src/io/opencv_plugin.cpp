#include "io/opencv_plugin.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "io/limits.h"
#include "io/opencv_reader_abi.h"

namespace dehaze::io::detail {

namespace {

struct Plugin {
  DehazeOpencvRead read = nullptr;
  DehazeOpencvFree free = nullptr;
  std::string failure;  // why it could not be loaded
};

// The folder of the executable or shared library this code is linked into.
std::filesystem::path own_folder() {
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(map->l_name, ignored).parent_path();
  }
  // The main program: its link map has no name.
  char buffer[4096];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (size <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(size))).parent_path();
}

// Beside the module (build tree), one folder up (the build tree's tests
// and tools), and the installed place relative to the executable's folder
// or to the library's.
std::vector<std::filesystem::path> candidates() {
  const std::filesystem::path here = own_folder();
  const char* name = DEHAZE_OPENCV_PLUGIN_NAME;
  return {here / name, here.parent_path() / name,
          here / ".." / DEHAZE_INSTALL_LIBDIR / "dehaze" / name, here / "dehaze" / name};
}

Plugin load() {
  Plugin plugin;
  for (const std::filesystem::path& candidate : candidates()) {
    if (::access(candidate.c_str(), R_OK) != 0) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      plugin.failure = std::string("cannot load the OpenCV reader plug-in: ") +
                       (reason != nullptr ? reason : candidate.string());
      return plugin;
    }
    plugin.read = reinterpret_cast<DehazeOpencvRead>(::dlsym(handle, DEHAZE_OPENCV_READ_SYMBOL));
    plugin.free = reinterpret_cast<DehazeOpencvFree>(::dlsym(handle, DEHAZE_OPENCV_FREE_SYMBOL));
    if (plugin.read == nullptr || plugin.free == nullptr) {
      plugin.failure = "the OpenCV reader plug-in " + candidate.string() + " is incomplete";
    }
    return plugin;  // kept loaded for the life of the process
  }
  plugin.failure = "not a format read without OpenCV, and the OpenCV reader plug-in (" +
                   std::string(DEHAZE_OPENCV_PLUGIN_NAME) + ") is not installed";
  return plugin;
}

const Plugin& plugin() {
  static const Plugin loaded = load();
  return loaded;
}

}  // namespace

bool read_through_opencv(const std::string& path, DecodedImage& image, std::string& error) {
  const Plugin& reader = plugin();
  if (reader.read == nullptr) {
    error = reader.failure;
    return false;
  }
  int width = 0, height = 0;
  unsigned char* bgr = nullptr;
  const int status = reader.read(path.c_str(), &width, &height, &bgr);
  switch (status) {
    case DEHAZE_OPENCV_DECODED:
      break;
    case DEHAZE_OPENCV_UNKNOWN_FORMAT:
      error = "not an image in a format the decoder knows";
      return false;
    case DEHAZE_OPENCV_OUT_OF_MEMORY:
      error = kOutOfMemory;
      return false;
    default:
      error = kCorrupt;
      return false;
  }
  try {
    image.pixels.assign(bgr, bgr + static_cast<std::size_t>(width) * height * 3);
  } catch (const std::bad_alloc&) {
    reader.free(bgr);
    error = kOutOfMemory;
    return false;
  }
  reader.free(bgr);
  image.width = width;
  image.height = height;
  image.format = Format::other;
  return true;
}

}  // namespace dehaze::io::detail
