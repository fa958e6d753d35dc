#pragma once

// The level build of the fast layered filters: J and W of a level on the
// reduced grid, built block by block inside one fused smoothing of both
// planes, which also leaves J / W.

#include <cstdint>

#include "planes/plane.h"
#include "smoothing/bilateral_state.h"
#include "smoothing/gaussian_recursive.h"

namespace dehaze::detail {

namespace layered_fast {

// What the level build needs: the planes, the reduced guide and the range
// weight of every guide byte at this level.
struct LevelBuild {
  ConstantTimeBilateralFilter* state;
  RealPlane j;
  BytePlane small_guide;
  bool joint;
  double weight_of_guide[256];
  // The smoothing's two work planes: the state's scratch and weight planes
  // when null.
  RealPlane scratch_j = nullptr;
  RealPlane scratch_w = nullptr;
  // The threads the smoothing may use, as the public argument counts them.
  int threads = 1;
};

// The range weight of every guide byte at `level`, from the state's table.
void prepare_level(LevelBuild& build, double level);

// Builds J and W of the level, smooths both and leaves J / W in J (or in
// `quotient`, when given), in one fused pass over the reduced grid. W is
// built in lines of the pass's own, so the weight plane serves as the
// second work plane beside the scratch plane.
void build_and_smooth(LevelBuild& build, const PairQuotient* quotient);

}  // namespace layered_fast

}  // namespace dehaze::detail
