// Copying an image into a plane and decimating a plane.

#include "planes/plane_ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace dehaze::detail;

namespace {

constexpr std::uint8_t kSentinel = 0xff;

// A value that differs for every sample of planes up to 251 samples and
// never equals the sentinel.
std::uint8_t pattern(int y, int x, int cols) {
  return static_cast<std::uint8_t>((y * cols + x) % 251);
}

struct DecimateCase {
  int rows;
  int cols;
  int shift;
  int out_rows;  // expected destination size
  int out_cols;
};

const DecimateCase kDecimations[] = {
    {13, 18, 2, 3, 4},    // row 12 and columns 16, 17 are dropped
    {5, 7, 0, 5, 7},      // shift 0 copies
    {7, 9, 1, 3, 4},      // odd sizes: the last row and column are dropped
    {8, 8, 3, 1, 1},      // one block: only the top left sample
    {3, 100, 2, 0, 25},   // fewer rows than 2^shift: nothing written
    {100, 3, 2, 25, 0},   // fewer columns than 2^shift: nothing written
    {1, 1, 1, 0, 0},      // a single sample: nothing written
    {517, 9, 2, 129, 2},  // enough rows for several threads to share
};

// The destination is one row and column larger than the result and filled
// with a sentinel, so any write outside the result shows.
TEST(Decimate, KeepsTheTopLeftSampleOfEveryBlock) {
  for (const DecimateCase& c : kDecimations) {
    for (const int threads : {1, 3, 0}) {
      SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " shift " << c.shift << ", "
                                      << threads << " threads");
      BytePlane source = jd_allocu(c.rows, c.cols);
      for (int y = 0; y < c.rows; ++y) {
        for (int x = 0; x < c.cols; ++x) source[y][x] = pattern(y, x, c.cols);
      }
      const int dest_rows = c.out_rows + 1;
      const int dest_cols = c.out_cols + 1;
      BytePlane destination = jd_allocu(dest_rows, dest_cols);
      for (int k = 0; k < dest_rows * dest_cols; ++k) destination[0][k] = kSentinel;

      decimate(c.rows, c.cols, c.shift, destination, source, threads);

      const int step = 1 << c.shift;
      for (int y = 0; y < dest_rows; ++y) {
        for (int x = 0; x < dest_cols; ++x) {
          const bool written = y < c.out_rows && x < c.out_cols;
          const std::uint8_t expected = written ? pattern(y * step, x * step, c.cols) : kSentinel;
          ASSERT_EQ(destination[y][x], expected) << "at y=" << y << " x=" << x;
        }
      }
      release_plane(source);
      release_plane(destination);
    }
  }
}

struct CopyCase {
  int width;
  int height;
  int width_step;
};

const CopyCase kCopies[] = {
    {5, 3, 8},  // padded rows: 3 bytes of padding each
    {7, 2, 7},  // unpadded rows
    {1, 1, 4},  // one sample
    {1, 4, 9},  // one column, wide padding
    {0, 2, 4},  // no columns
    {3, 0, 4},  // no rows
};

// The plane holds the first width bytes of each image row, packed; the
// padding bytes, all set to the sentinel, must not appear in it.
TEST(CopyToPlane, PacksTheRowsWithoutTheirPadding) {
  for (const CopyCase& c : kCopies) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " step " << c.width_step);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(c.width_step) * c.height + 1,
                                   kSentinel);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) data[y * c.width_step + x] = pattern(y, x, c.width);
    }
    Image image;
    image.width = c.width;
    image.height = c.height;
    image.nChannels = 1;
    image.widthStep = c.width_step;
    image.imageData = data.data();

    BytePlane plane = copy_to_plane(image);
    ASSERT_NE(plane, nullptr);
    for (int y = 0; y < c.height; ++y) {
      EXPECT_EQ(plane[y] - plane[0], static_cast<std::ptrdiff_t>(y) * c.width) << "row " << y;
    }
    for (int k = 0; k < c.width * c.height; ++k) {
      ASSERT_EQ(plane[0][k], pattern(k / c.width, k % c.width, c.width)) << "sample " << k;
    }
    release_plane(plane);
  }
}

}  // namespace
