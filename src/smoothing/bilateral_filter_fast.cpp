#include "smoothing/bilateral_filter.h"

// Placeholders until the fast versions land.
void filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane input,
                 double sigma_range_override) {
  filter_reference(state, output, input, sigma_range_override);
}

void joint_filter_fast(ConstantTimeBilateralFilter& state, BytePlane output, BytePlane texture,
                       BytePlane guide, double sigma_range_override) {
  joint_filter_reference(state, output, texture, guide, sigma_range_override);
}
