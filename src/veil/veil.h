#pragma once

#include "pipeline/context.h"
#include "planes/image.h"

// result(y, x) = |first(y, x) - second(y, x)| over first's size; result may
// be the same image as first or second.
void absolute_difference(const Image& first, const Image& second, Image& result);

// Fills context.veil_image with V = min(trunc(0.85 * |Wm - M|), W), where W
// is the minimum channel, Wm its median and M the median of |W - Wm|.
void estimate_veil(HazeRemovalContext& context);
