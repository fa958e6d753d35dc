// Internals of the table-driven restoration: the transmission table over
// every veil byte and airlight, and the per-transmission row cache of the
// recovery, which must stay exact for any transmission plane, including ones
// with more distinct values than it holds rows and values that compare equal
// but divide differently.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/variant_check.h"

using namespace dehaze::detail;

namespace {

constexpr std::uint8_t kByteSentinel = 0xa5;

// The transmission plane of a run, row by row.
std::vector<double> samples_of(const RealPlane plane, int rows, int cols) {
  std::vector<double> samples;
  for (int i = 0; i < rows; ++i) samples.insert(samples.end(), plane[i], plane[i] + cols);
  return samples;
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
  HazeRemovalContext context{.height = kRows, .width = kCols};
  context.transmission = jd_allocd(kRows, kCols);
  for (int airlight = 0; airlight < 256; ++airlight) {
    SCOPED_TRACE("airlight " + std::to_string(airlight));
    const auto run = [&](auto transmission_with) {
      transmission_with(veil, context, airlight);
      return samples_of(context.transmission, kRows, kCols);
    };
    check_variants([&] { return run(transmission_from_veil_reference); },
                   [&] { return run(transmission_from_veil_fast); });
  }
  release_plane(veil);
  release_plane(context.transmission);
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
        SCOPED_TRACE(transmission_case.name + ", " + std::to_string(w) + "x" + std::to_string(h) +
                     "x" + std::to_string(shape.channels) + ", airlight " +
                     std::to_string(airlight));
        // Every byte of the output, the row padding included, which must
        // keep its sentinel.
        const auto run = [&](auto recover_with) {
          HazeRemovalContext context{.height = h, .width = w};
          context.output_image = make_output(w, h, shape.channels);
          recover_with(transmission, context, *input, airlight);
          const Image& output = *context.output_image;
          std::vector<std::uint8_t> bytes(output.imageData,
                                          output.imageData + output.widthStep * h);
          for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = image_row(output, y);
            EXPECT_TRUE(std::all_of(row + w * shape.channels, row + output.widthStep,
                                    [](std::uint8_t b) { return b == kByteSentinel; }));
          }
          release_image(context.output_image);
          return bytes;
        };
        check_variants([&] { return run(recover_radiance_reference); },
                       [&] { return run(recover_radiance_fast); });
      }
      release_plane(transmission);
      release_image(input);
    }
  }
}

// What the last stage leaves: the transmission plane and every byte of the
// output image.
struct Restored {
  std::vector<double> transmission;
  std::vector<std::uint8_t> output;
};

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
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + "x" +
                   std::to_string(shape.channels) + ", airlight " + std::to_string(airlight));
      const auto run = [&](auto restore_with) {
        HazeRemovalContext context{.height = h, .width = w};
        context.transmission = jd_allocd(h, w);
        context.output_image = make_output(w, h, shape.channels);
        restore_with(context);
        const Image& output = *context.output_image;
        Restored restored{samples_of(context.transmission, h, w),
                          {output.imageData, output.imageData + output.widthStep * h}};
        release_plane(context.transmission);
        release_image(context.output_image);
        return restored;
      };
      check_variants(
          [&] {
            return run([&](HazeRemovalContext& context) {
              transmission_from_veil_reference(veil, context, airlight);
              recover_radiance_reference(context.transmission, context, *input, airlight);
            });
          },
          [&] {
            return run([&](HazeRemovalContext& context) {
              restore_from_veil_fast(veil, context, *input, airlight);
            });
          },
          [](const Restored& expected, const Restored& actual) {
            const std::string transmission =
                first_difference(expected.transmission, actual.transmission);
            if (!transmission.empty()) return "transmission: " + transmission;
            const std::string output = first_difference(expected.output, actual.output);
            return output.empty() ? output : "output: " + output;
          });
    }
    release_plane(veil);
    release_image(input);
  }
}

}  // namespace
