#pragma once

#include "pipeline/context.h"
#include "planes/image.h"

// Writes W(y, x), the smallest channel sample of every input pixel, into
// context.min_channel_image (rows and columns from the context).
void min_channel(const Image& input, HazeRemovalContext& context);

// The airlight: the (K + 1)-th smallest sample of the minimum-channel
// image, K = trunc(0.99 * width * height). Always 0..255.
int estimate_airlight(const HazeRemovalContext& context);
