#include "veil/veil.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"
#include "veil/median_filter.h"

namespace dehaze::detail {

void absolute_difference_reference(const Image& first, const Image& second, Image& result) {
  for (int y = 0; y < first.height; ++y) {
    const std::uint8_t* a = image_row(first, y);
    const std::uint8_t* b = image_row(second, y);
    std::uint8_t* out = image_row(result, y);
    for (int x = 0; x < first.width; ++x) {
      out[x] = static_cast<std::uint8_t>(std::abs(static_cast<int>(a[x]) - static_cast<int>(b[x])));
    }
  }
}

void bound_veil_reference(const Image& bound, Image& veil) {
  for (int y = 0; y < bound.height; ++y) {
    std::uint8_t* v = image_row(veil, y);
    const std::uint8_t* w_row = image_row(bound, y);
    for (int x = 0; x < bound.width; ++x) {
      const double scaled = 0.85 * static_cast<double>(v[x]);
      const double limit = static_cast<double>(w_row[x]);
      // The cast drops the fraction: v = 101 scales to 85.85, stored as 85 under a limit of 200,
      // while a limit of 80 gives 80.
      v[x] = static_cast<std::uint8_t>(static_cast<int>(limit <= scaled ? limit : scaled));
    }
  }
}

void absolute_difference(const Image& first, const Image& second, Image& result,
                         const KernelChoice& kernels) {
  if (!DEHAZE_FAST_KERNELS || kernels.reference) {
    absolute_difference_reference(first, second, result);
  } else {
    absolute_difference_fast(first, second, result);
  }
}

namespace {

// A one-channel scratch image of the context's size: in the first of the
// lent stretches where it fits, rows padded to four bytes or else packed
// (the view owns nothing), else made and owned here.
class ScratchImage {
 public:
  ScratchImage(const HazeRemovalContext& context, LentMemory& lent, LentMemory& more) {
    const std::ptrdiff_t width = context.width;
    const std::size_t rows = static_cast<std::size_t>(std::max(context.height, 0));
    for (LentMemory* stretch : {&lent, &more}) {
      for (const std::ptrdiff_t step : {(width + 3) / 4 * 4, width}) {
        if (image_ != nullptr || width <= 0 || rows == 0) break;
        void* data = take_lent(*stretch, static_cast<std::size_t>(step) * rows);
        if (data != nullptr) {
          view_ = Image{context.width, context.height, 1, step, static_cast<std::uint8_t*>(data)};
          image_ = &view_;
        }
      }
    }
    if (image_ == nullptr) {
      owned_ = create_image(context.width, context.height, 1);
      image_ = owned_;
    }
  }
  ~ScratchImage() { release_image(owned_); }
  ScratchImage(const ScratchImage&) = delete;
  ScratchImage& operator=(const ScratchImage&) = delete;
  Image& get() const { return *image_; }

 private:
  Image view_;
  Image* owned_ = nullptr;
  Image* image_ = nullptr;
};

// Rows first .. last - 1 of `image`, as an image of their own.
Image rows_of(const Image& image, int first, int last) {
  return Image{image.width, last - first, image.nChannels, image.widthStep,
               image.imageData + static_cast<std::ptrdiff_t>(first) * image.widthStep};
}

// Rows a piece of a per-sample pass takes at least.
constexpr int kRowGrain = 64;

}  // namespace

void estimate_veil(HazeRemovalContext& context) {
  estimate_veil(context, LentMemory{}, LentMemory{});
}

void estimate_veil(HazeRemovalContext& context, LentMemory lent, LentMemory more) {
  const bool reference = !DEHAZE_FAST_KERNELS || context.kernels.reference;
  ScratchImage deviation(context, lent, more);
  ScratchImage deviation_median(context, lent, more);
  const Image& w = *context.min_channel_image;
  Image& veil = *context.veil_image;

  SlidingMedianFilter median;
  median.source = &w;
  median.destination = &veil;
  median.window = context.window;
  median.kernels = context.kernels;
  median.threads = context.threads;
  median_filter(median);  // veil holds Wm
  // D = |W - Wm|, row by row.
  parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
    Image d = rows_of(deviation.get(), first, last);
    absolute_difference(rows_of(w, first, last), rows_of(veil, first, last), d, context.kernels);
  });

  median.source = &deviation.get();
  median.destination = &deviation_median.get();
  median_filter(median);  // M = median of D
  if (reference) {
    parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
      Image v = rows_of(veil, first, last);
      absolute_difference_reference(v, rows_of(deviation_median.get(), first, last),
                                    v);                  // B = |Wm - M|
      bound_veil_reference(rows_of(w, first, last), v);  // V = min(trunc(0.85 * B), W)
    });
  } else {
    parallel_for(0, context.height, kRowGrain, context.threads, [&](int first, int last) {
      Image v = rows_of(veil, first, last);
      bound_difference_fast(rows_of(w, first, last), rows_of(deviation_median.get(), first, last),
                            v);
    });
  }
}

}  // namespace dehaze::detail
