// dehaze [IMAGE]: removes haze from one photograph and writes res.bmp.

#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "app/image_file.h"
#include "app/window.h"
#include "pipeline/haze_removal.h"
#include "planes/sample_block.h"

namespace {

constexpr char kDefaultInput[] = "beijing.bmp";
constexpr char kOutput[] = "res.bmp";

int run(const std::string& path) {
  // One image per process: no later run would take a released block, and
  // a kept one would only add to the peak while the result is encoded.
  keep_released_sample_blocks(false);
  std::string error;
  ImageOwner input(load_colour_image(path, error));
  if (input.get() == nullptr) {
    std::fprintf(stderr, "dehaze: cannot read '%s': %s\n", path.c_str(), error.c_str());
    return 1;
  }

  HazeRemovalContext context;
  context.height = input.get()->height;
  context.width = input.get()->width;
  context.window = median_window(context.height, context.width);
  ContextRelease context_release(context);

  const std::clock_t t0 = std::clock();
  run_haze_removal(*input.get(), context);
  const std::clock_t t1 = std::clock();

  const double ticks = static_cast<double>(t1 - t0);
  const float seconds = static_cast<float>(ticks / static_cast<double>(CLOCKS_PER_SEC));
  std::printf("Running time (%s) is: %5.5f Seconds.\n", "", static_cast<double>(seconds));
  std::fflush(stdout);

  if (!save_bmp(kOutput, *context.output_image, error)) {
    std::fprintf(stderr, "dehaze: cannot write '%s': %s\n", kOutput, error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument names the input; none, or more than one, falls
  // back to the built-in name.
  const std::string path = argc == 2 ? argv[1] : kDefaultInput;
  try {
    return run(path);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "dehaze: out of memory while processing '%s'\n", path.c_str());
    return 1;
  }
}
