#pragma once

#include "cpu/kernel_choice.h"
#include "pipeline/context.h"
#include "planes/image.h"
#include "planes/sample_block.h"

namespace dehaze::detail {

// result(y, x) = |first(y, x) - second(y, x)| over first's size; result may
// be the same image as first or second.
void absolute_difference(const Image& first, const Image& second, Image& result,
                         const KernelChoice& kernels);

// Fills context.veil_image with V = min(trunc(0.85 * |Wm - M|), W), where W
// is the minimum channel, Wm its median and M the median of |W - Wm|.
void estimate_veil(HazeRemovalContext& context);
// The same, with its two scratch images in `lent`, or where it has no room
// left in `more`, where they fit there.
void estimate_veil(HazeRemovalContext& context, LentMemory lent, LentMemory more = {});

// Straightforward versions: one sample at a time, the bound in doubles.
void absolute_difference_reference(const Image& first, const Image& second, Image& result);
// veil(y, x) = trunc(min(0.85 * veil(y, x), W(y, x))) over bound's size, W
// being `bound`.
void bound_veil_reference(const Image& bound, Image& veil);

// Bit-identical fast versions.
void absolute_difference_fast(const Image& first, const Image& second, Image& result);
// The last difference and the bound in one pass:
// veil(y, x) = min(trunc(0.85 * |veil(y, x) - deviation(y, x)|), W(y, x))
// over bound's size, W being `bound`; the same bytes as
// absolute_difference(veil, deviation, veil) followed by bound_veil_reference.
void bound_difference_fast(const Image& bound, const Image& deviation, Image& veil);

}  // namespace dehaze::detail
