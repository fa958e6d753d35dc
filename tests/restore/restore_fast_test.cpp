// Internals of the table-driven restoration: the transmission table over
// every veil byte and airlight, and the per-transmission row cache of the
// recovery, which must stay exact for any transmission plane, including ones
// with more distinct values than it holds rows and values that compare equal
// but divide differently.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pipeline/context.h"
#include "planes/image.h"
#include "planes/plane.h"
#include "restore/restore.h"

using namespace dehaze::detail;

namespace {

constexpr std::uint8_t kByteSentinel = 0xa5;

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(TransmissionFast, MatchesEveryVeilByteForEveryAirlight) {
  constexpr int kRows = 3;
  // Every byte in every row, and an odd width, so that the loop's tail
  // after its pairs of samples runs too.
  constexpr int kCols = 257;
  BytePlane veil = jd_allocu(kRows, kCols);
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kCols; ++j) veil[i][j] = static_cast<std::uint8_t>(j * (2 * i + 1) + i);
  }
  HazeRemovalContext reference_context{.height = kRows, .width = kCols};
  HazeRemovalContext fast_context{.height = kRows, .width = kCols};
  reference_context.transmission = jd_allocd(kRows, kCols);
  fast_context.transmission = jd_allocd(kRows, kCols);

  for (int airlight = 0; airlight < 256; ++airlight) {
    transmission_from_veil_reference(veil, reference_context, airlight);
    transmission_from_veil_fast(veil, fast_context, airlight);
    for (int i = 0; i < kRows; ++i) {
      for (int j = 0; j < kCols; ++j) {
        ASSERT_TRUE(
            same_bits(reference_context.transmission[i][j], fast_context.transmission[i][j]))
            << "airlight=" << airlight << " veil=" << int{veil[i][j]} << " reference "
            << reference_context.transmission[i][j] << " fast " << fast_context.transmission[i][j];
      }
    }
  }

  release_plane(veil);
  release_plane(reference_context.transmission);
  release_plane(fast_context.transmission);
}

struct TransmissionCase {
  std::string name;
  // Transmission of pixel (y, x) of a plane `cols` wide, for `airlight`.
  std::function<double(int y, int x, int cols, int airlight)> value;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<TransmissionCase> transmission_cases() {
  return {
      // What the pipeline produces: one value per veil byte, every byte
      // over the plane, the floor included.
      {"from_veil",
       [](int y, int x, int, int airlight) {
         const double t = 1.0 - ((static_cast<double>((3 * x + y) & 255) * 0.95) /
                                 static_cast<double>(airlight));
         return t > 0.1 ? t : 0.1;
       }},
      // Transmissions one step off those of the veil bytes.
      {"near_veil",
       [](int y, int x, int, int airlight) {
         const double t = 1.0 - ((static_cast<double>((5 * x + y) & 255) * 0.95) /
                                 static_cast<double>(airlight));
         return std::nextafter(t > 0.1 ? t : 0.1, (x & 1) ? 2.0 : 0.0);
       }},
      // Every pixel distinct: far more values than the cache holds rows.
      {"all_distinct", [](int y, int x, int cols,
                          int) { return 0.1 + 0.9 * static_cast<double>(y * cols + x) / 8192.0; }},
      // Runs of equal values broken at irregular places.
      {"runs", [](int, int x, int, int) { return 0.25 + 0.125 * ((x / 3 + x / 7) % 4); }},
      // Values that compare equal yet divide differently (+0 and -0), and
      // values outside [0.1, 1] that only an arbitrary plane holds.
      {"specials",
       [](int y, int x, int, int) {
         const double values[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e-310, -0.5, 2.0, 1.0, 0.1};
         return values[(x + 3 * y) % 10];
       }},
  };
}

// An image of width x height x channels whose rows are padded by
// create_image, samples cycling through every byte value.
Image* make_input(int width, int height, int channels) {
  Image* image = create_image(width, height, channels);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image_row(*image, y);
    for (int x = 0; x < width * channels; ++x) {
      row[x] = static_cast<std::uint8_t>(7 * x + 13 * y + (x * y) / 5);
    }
  }
  return image;
}

Image* make_output(int width, int height, int channels) {
  Image* image = create_image(width, height, channels);
  std::memset(image->imageData, kByteSentinel,
              static_cast<std::size_t>(image->widthStep) * image->height);
  return image;
}

TEST(RecoverRadianceFast, MatchesStraightforwardForAnyTransmissionPlane) {
  struct Shape {
    int width, height, channels;
  };
  const Shape shapes[] = {{1, 1, 3}, {67, 41, 3}, {5, 300, 1}, {33, 9, 4}};
  const int airlights[] = {0, 1, 128, 255};

  for (const TransmissionCase& transmission_case : transmission_cases()) {
    for (const Shape& shape : shapes) {
      const int w = shape.width;
      const int h = shape.height;
      Image* input = make_input(w, h, shape.channels);
      RealPlane transmission = jd_allocd(h, w);
      for (const int airlight : airlights) {
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x)
            transmission[y][x] = transmission_case.value(y, x, w, airlight);
        }
        HazeRemovalContext reference_context{.height = h, .width = w};
        HazeRemovalContext fast_context{.height = h, .width = w};
        reference_context.output_image = make_output(w, h, shape.channels);
        fast_context.output_image = make_output(w, h, shape.channels);
        recover_radiance_reference(transmission, reference_context, *input, airlight);
        recover_radiance_fast(transmission, fast_context, *input, airlight);

        const Image& expected = *reference_context.output_image;
        const Image& actual = *fast_context.output_image;
        const int row_bytes = w * shape.channels;
        for (int y = 0; y < h; ++y) {
          for (int b = 0; b < static_cast<int>(actual.widthStep); ++b) {
            const std::uint8_t want = b < row_bytes ? image_row(expected, y)[b] : kByteSentinel;
            ASSERT_EQ(image_row(actual, y)[b], want)
                << transmission_case.name << " " << w << "x" << h << "x" << shape.channels
                << " airlight=" << airlight << " y=" << y << " byte=" << b
                << " t=" << transmission[y][b / shape.channels]
                << " input=" << int{image_row(*input, y)[b < row_bytes ? b : 0]};
          }
        }
        release_image(reference_context.output_image);
        release_image(fast_context.output_image);
      }
      release_plane(transmission);
      release_image(input);
    }
  }
}

// The fused last stage against the two straightforward operations in
// turn: the same transmission plane and the same output bytes, for veils
// over every byte and the channel counts a run can have.
TEST(RestoreFromVeilFast, MatchesTransmissionThenRecovery) {
  struct Shape {
    int width, height, channels;
  };
  const Shape shapes[] = {{1, 1, 3}, {256, 3, 3}, {7, 40, 1}, {33, 9, 4}};
  for (const Shape& shape : shapes) {
    const int w = shape.width;
    const int h = shape.height;
    Image* input = make_input(w, h, shape.channels);
    BytePlane veil = jd_allocu(h, w);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) veil[y][x] = static_cast<std::uint8_t>(x * (2 * y + 1) + 7 * y);
    }
    for (const int airlight : {0, 1, 128, 237, 255}) {
      HazeRemovalContext expected{.height = h, .width = w};
      HazeRemovalContext actual{.height = h, .width = w};
      for (HazeRemovalContext* c : {&expected, &actual}) {
        c->transmission = jd_allocd(h, w);
        c->output_image = make_output(w, h, shape.channels);
      }
      transmission_from_veil_reference(veil, expected, airlight);
      recover_radiance_reference(expected.transmission, expected, *input, airlight);
      restore_from_veil_fast(veil, actual, *input, airlight);

      const std::string what = std::to_string(w) + "x" + std::to_string(h) + "x" +
                               std::to_string(shape.channels) +
                               " airlight=" + std::to_string(airlight);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          ASSERT_TRUE(same_bits(expected.transmission[y][x], actual.transmission[y][x]))
              << what << " y=" << y << " x=" << x;
        }
        const Image& e = *expected.output_image;
        ASSERT_EQ(0, std::memcmp(image_row(e, y), image_row(*actual.output_image, y),
                                 static_cast<std::size_t>(e.widthStep)))
            << what << " y=" << y;
      }
      for (HazeRemovalContext* c : {&expected, &actual}) {
        release_plane(c->transmission);
        release_image(c->output_image);
      }
    }
    release_plane(veil);
    release_image(input);
  }
}

}  // namespace
