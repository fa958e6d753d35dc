#pragma once

#include <cstdint>

#include "pipeline/context.h"
#include "planes/image.h"

namespace dehaze::detail {

// Writes W(y, x), the smallest channel sample of every input pixel, into
// context.min_channel_image (rows and columns from the context).
void min_channel(const Image& input, HazeRemovalContext& context);

// The airlight: the (K + 1)-th smallest sample of the minimum-channel
// image, K = trunc(0.99 * width * height). Always 0..255.
int estimate_airlight(const HazeRemovalContext& context);

// Straightforward versions, one sample at a time.
void min_channel_reference(const Image& input, HazeRemovalContext& context);
int estimate_airlight_reference(const HazeRemovalContext& context);

// Bit-identical fast versions.
void min_channel_fast(const Image& input, HazeRemovalContext& context);
int estimate_airlight_fast(const HazeRemovalContext& context);

// The airlight from the 256-level histogram of a width x height minimum
// channel: the first level whose cumulative count exceeds
// K = trunc(0.99 * width * height).
int airlight_from_histogram(const std::int64_t histogram[256], int width, int height);

// min_channel_fast runs an SSSE3 kernel for three-channel input where
// context.kernels allows it and a portable one elsewhere; both give the same
// bytes.

}  // namespace dehaze::detail
