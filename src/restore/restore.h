#pragma once

#include "pipeline/context.h"
#include "planes/image.h"
#include "planes/plane.h"

namespace dehaze::detail {

// transmission[i][j] = max(1 - (V * 0.95) / A, 0.1) over the context's size;
// a quotient that is not a number also gives 0.1.
void transmission_from_veil(BytePlane refined_veil, HazeRemovalContext& context, int airlight);

// output(y, x, c) = trunc(clamp((I - A) / t + A, 0, 255)) for every sample of
// the input, into context.output_image.
void recover_radiance(RealPlane transmission, HazeRemovalContext& context, const Image& input,
                      int airlight);

// transmission_from_veil, then recover_radiance from the plane it filled:
// the last stage of a run.
void restore_from_veil(BytePlane refined_veil, HazeRemovalContext& context, const Image& input,
                       int airlight);

// Straightforward versions, one division per sample.
void transmission_from_veil_reference(BytePlane refined_veil, HazeRemovalContext& context,
                                      int airlight);
void recover_radiance_reference(RealPlane transmission, HazeRemovalContext& context,
                                const Image& input, int airlight);

// Bit-identical fast versions.
void transmission_from_veil_fast(BytePlane refined_veil, HazeRemovalContext& context, int airlight);
void recover_radiance_fast(RealPlane transmission, HazeRemovalContext& context, const Image& input,
                           int airlight);
// Both in one pass over the pixels.
void restore_from_veil_fast(BytePlane refined_veil, HazeRemovalContext& context, const Image& input,
                            int airlight);

}  // namespace dehaze::detail
