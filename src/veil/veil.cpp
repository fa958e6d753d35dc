#include "veil/veil.h"

#include <cstdint>
#include <cstdlib>

#include "veil/median_filter.h"

void absolute_difference(const Image& first, const Image& second, Image& result) {
  for (int y = 0; y < first.height; ++y) {
    const std::uint8_t* a = image_row(first, y);
    const std::uint8_t* b = image_row(second, y);
    std::uint8_t* out = image_row(result, y);
    for (int x = 0; x < first.width; ++x) {
      out[x] = static_cast<std::uint8_t>(std::abs(static_cast<int>(a[x]) - static_cast<int>(b[x])));
    }
  }
}

void estimate_veil(HazeRemovalContext& context) {
  ImageOwner deviation(create_image(context.width, context.height, 1));
  ImageOwner deviation_median(create_image(context.width, context.height, 1));
  const Image& w = *context.min_channel_image;
  Image& veil = *context.veil_image;

  SlidingMedianFilter median;
  median.source = &w;
  median.destination = &veil;
  median.window = context.window;
  median_filter(median);                           // veil holds Wm
  absolute_difference(w, veil, *deviation.get());  // D = |W - Wm|

  median.source = deviation.get();
  median.destination = deviation_median.get();
  median_filter(median);                                     // M = median of D
  absolute_difference(veil, *deviation_median.get(), veil);  // B = |Wm - M|

  for (int y = 0; y < context.height; ++y) {
    std::uint8_t* v = image_row(veil, y);
    const std::uint8_t* w_row = image_row(w, y);
    for (int x = 0; x < context.width; ++x) {
      const double scaled = 0.85 * static_cast<double>(v[x]);
      const double bound = static_cast<double>(w_row[x]);
      v[x] = static_cast<std::uint8_t>(static_cast<int>(bound <= scaled ? bound : scaled));
    }
  }
}
