#include "veil/median_filter.h"

#include <algorithm>
#include <iterator>

#include <cstdint>
#include "cpu/kernel_choice.h"
#include "parallel/parallel_for.h"

namespace dehaze::detail {

namespace {

// Samples of the window along one axis at coordinate c (extent n, radius r,
// nominal side w). Where the window overhangs the start it counts the
// in-image samples, even when it overhangs the end too; inside the image it
// counts w itself, one less than the 2r + 1 samples it spans when w is even.
int window_count(int c, int r, int w, int n) {
  if (c - r < 0) return std::min(c + r, n - 1) + 1;
  if (c + r < n) return w;
  return n - c + r;
}

// The first level whose cumulative count exceeds half the window's count.
std::uint8_t select_median(const int* histogram, int count) {
  const int half = count / 2;
  int level = 0;
  int sum = histogram[0];
  while (sum <= half && level < 255) {
    ++level;
    sum += histogram[level];
  }
  return static_cast<std::uint8_t>(level);
}

struct Walk {
  const Image& source;
  const Image& destination;
  int* histogram;
  int radius;
  int window;

  int width() const { return source.width; }
  int height() const { return source.height; }

  // Adds `delta` for the samples of row y over the clipped columns around x.
  void row_line(int y, int x, int delta) const {
    if (y < 0 || y >= height()) return;
    const std::uint8_t* row = image_row(source, y);
    const int first = std::max(x - radius, 0);
    const int last = std::min(x + radius, width() - 1);
    for (int i = first; i <= last; ++i) histogram[row[i]] += delta;
  }

  // Adds `delta` for the samples of column x over the clipped rows around y.
  void column_line(int x, int y, int delta) const {
    if (x < 0 || x >= width()) return;
    const int first = std::max(y - radius, 0);
    const int last = std::min(y + radius, height() - 1);
    for (int i = first; i <= last; ++i) histogram[image_row(source, i)[x]] += delta;
  }

  void write(int x, int y) const {
    const int count =
        window_count(x, radius, window, width()) * window_count(y, radius, window, height());
    image_row(destination, y)[x] = select_median(histogram, count);
  }
};

// The serpentine walk over the output columns x0 .. x1 - 1, on `histogram`
// (256 counters, any content).
void walk_columns(const Image& source, const Image& destination, int window, int* histogram, int x0,
                  int x1) {
  std::fill(histogram, histogram + 256, 0);
  const Walk walk{source, destination, histogram, window / 2, window};
  const int r = walk.radius;

  for (int y = 0; y <= std::min(r, source.height - 1); ++y) walk.row_line(y, x0, +1);
  walk.write(x0, 0);

  // Serpentine walk: down even columns, up odd ones. Every move removes the
  // leaving line before it adds the entering one, so the histogram always
  // holds exactly the in-image samples of the current window.
  int x = x0;
  int y = 0;
  bool down = true;
  for (;;) {
    if (source.height > 1) {
      if (down) {
        walk.row_line(y - r, x, -1);
        ++y;
        walk.row_line(y + r, x, +1);
      } else {
        walk.row_line(y + r, x, -1);
        --y;
        walk.row_line(y - r, x, +1);
      }
      walk.write(x, y);
    }
    if (y != 0 && y != source.height - 1) continue;
    if (x == x1 - 1) return;
    walk.column_line(x - r, y, -1);
    ++x;
    walk.column_line(x + r, y, +1);
    walk.write(x, y);
    down = !down;
  }
}

}  // namespace

// One walk on one thread; on several, one walk per stripe of columns, each
// on a histogram of its own. Every median depends only on its window, so
// the stripes give the same bytes.
void median_filter_reference(SlidingMedianFilter& filter) {
  const Image& source = *filter.source;
  if (source.width <= 0 || source.height <= 0) return;
  if (worker_count(filter.threads) == 1) {
    walk_columns(source, *filter.destination, filter.window, filter.histogram, 0, source.width);
    return;
  }
  parallel_for(0, source.width, 16, filter.threads, [&](int first, int last) {
    int histogram[256];
    walk_columns(source, *filter.destination, filter.window, histogram, first, last);
  });
}

void median_filter(SlidingMedianFilter& filter) {
  if (!DEHAZE_FAST_KERNELS || filter.kernels.reference) {
    median_filter_reference(filter);
  } else {
    median_filter_fast(filter);
  }
}

}  // namespace dehaze::detail
