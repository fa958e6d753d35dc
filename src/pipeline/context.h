#pragma once

#include <functional>

#include "cpu/kernel_choice.h"

#include "planes/image.h"
#include "planes/plane.h"

namespace dehaze::detail {

// Per-image record of one haze removal. The driver sets the three sizes and
// leaves the six handles null; run_haze_removal allocates and fills them
// (all but those that `destination` and `keep_transmission` make needless);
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
  // Where the restored image goes instead of output_image, which the run
  // then leaves null: the caller's image of the input's size and channels,
  // which may be the input itself (the same rows), else apart from it. Not
  // owned.
  const Image* destination = nullptr;
  // False: the fast run keeps no transmission plane (8 bytes a pixel that
  // only the project's own checks read) and leaves `transmission` null; the
  // straightforward run always fills it.
  bool keep_transmission = true;
  // Called with the airlight as soon as it is known, before the later
  // stages run; may be empty.
  std::function<void(int)> on_airlight;
  // The kernels every stage of this run takes.
  KernelChoice kernels = default_kernel_choice();
  // The threads every stage of this run may use, as the public `threads`
  // argument counts them (1: the calling thread only, 0: all cores).
  int threads = 1;
};

// The image the restoration writes: the destination when there is one.
inline const Image& restored_image(const HazeRemovalContext& context) {
  return context.destination != nullptr ? *context.destination : *context.output_image;
}

}  // namespace dehaze::detail
