#pragma once

#include <functional>

#include "cpu/kernel_choice.h"

#include "planes/image.h"
#include "planes/plane.h"

namespace dehaze::detail {

// Per-image record of one haze removal. The driver sets the three sizes and
// leaves the six handles null; run_haze_removal allocates and fills them;
// release_context frees them. The context owns its six buffers, never the
// input image.
struct HazeRemovalContext {
  int height = 0;                      // rows of the input image
  int width = 0;                       // columns of the input image
  int window = 0;                      // median window side
  Image* min_channel_image = nullptr;  // 1 channel, width x height
  BytePlane filtered_min = nullptr;    // height x width
  BytePlane refined_veil = nullptr;    // height x width
  Image* veil_image = nullptr;         // 1 channel, width x height
  RealPlane transmission = nullptr;    // height x width doubles
  Image* output_image = nullptr;       // input's channels, width x height
  // Called with the airlight as soon as it is known, before the later
  // stages run; may be empty.
  std::function<void(int)> on_airlight;
  // The kernels every stage of this run takes.
  KernelChoice kernels = default_kernel_choice();
  // The threads every stage of this run may use, as the public `threads`
  // argument counts them (1: the calling thread only, 0: all cores).
  int threads = 1;
};

}  // namespace dehaze::detail
