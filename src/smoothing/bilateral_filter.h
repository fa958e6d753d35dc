#pragma once

#include <cstddef>

#include "planes/plane.h"
#include "smoothing/bilateral_state.h"

namespace dehaze::detail {

// Self-guided constant-time bilateral filter of `input` (packed, rows x cols
// of the state) into `output` with 8 range levels. An override above 1e-6
// replaces sigma_range and refills the range table first.
void filter(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
            double sigma_range_override);

// Guided form: averages `texture` with 16 range levels spanning the
// intensities of `guide` (packed); the result goes to `output`.
void joint_filter(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                  BytePlane guide, double sigma_range_override);

// The work memory the fast versions run best with when it is lent to them
// (state.lent) for an initialised state with its kernels chosen: room for
// the guided filter's sixteen levels side by side, where the variant walks
// them stacked (sixteen reduced planes of doubles, 8 bytes a pixel of the
// image), else for the self-guided filter's eight, which also holds the
// guided filter's level lists of most images.
std::size_t fast_filter_work_bytes(const ConstantTimeBilateralFilter& state);

// The straightforward versions: every level walks every full-resolution
// sample.
void filter_reference(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
                      double sigma_range_override);
void joint_filter_reference(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                            BytePlane guide, double sigma_range_override);

// Bit-identical fast versions.
void filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
                 double sigma_range_override);
void joint_filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                       BytePlane guide, double sigma_range_override);

}  // namespace dehaze::detail
