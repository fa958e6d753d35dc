// Transmission from the veil and radiance recovery: exact values at the
// corners of the haze model, the untouched row padding, and the fast
// versions against the straightforward ones over every (airlight, veil,
// input) byte combination.

#include "restore/restore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "pipeline/haze_removal.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

struct RestorePaths {
  const char* name;
  void (*transmission)(BytePlane, HazeRemovalContext&, int);
  void (*recover)(RealPlane, HazeRemovalContext&, const Image&, int);
};

const RestorePaths kReference{"reference", transmission_from_veil_reference,
                              recover_radiance_reference};
const RestorePaths kFast{"fast", transmission_from_veil_fast, recover_radiance_fast};

void PrintTo(const RestorePaths& paths, std::ostream* out) {
  *out << paths.name;
}

constexpr std::uint8_t kSentinel = 0xA5;

// A context with the three buffers this stage touches: veil, transmission
// and a row-padded output image, all pre-filled with sentinels. The input
// is packed, so its row step differs from the output's whenever the output
// rows are padded.
struct Restoration {
  Restoration(int height, int width, int channels) : context(), release(context) {
    context.height = height;
    context.width = width;
    context.refined_veil = jd_allocu(height, width);
    context.transmission = jd_allocd(height, width);
    context.output_image = create_image(width, height, channels);
    std::memset(context.refined_veil[0], 0, static_cast<std::size_t>(height) * width);
    // Builds with the plane guard keep their own sentinel in the spare
    // samples and check it at release; elsewhere the test sets one.
    const std::size_t samples =
        static_cast<std::size_t>(height) * width + (plane_guard_enabled() ? 0 : kSpareSamples);
    std::fill(context.transmission[0], context.transmission[0] + samples, -7.0);
    std::memset(context.output_image->imageData, kSentinel,
                static_cast<std::size_t>(height) * context.output_image->widthStep);
    input.width = width;
    input.height = height;
    input.channels = channels;
    input.pixels.assign(static_cast<std::size_t>(height) * width * channels, 0);
  }

  void run(const RestorePaths& paths, int airlight) {
    paths.transmission(context.refined_veil, context, airlight);
    const Image view = input.view();
    paths.recover(context.transmission, context, view, airlight);
  }

  std::uint8_t& veil(int y, int x) { return context.refined_veil[y][x]; }
  double transmission(int y, int x) const { return context.transmission[y][x]; }
  std::uint8_t output(int y, int x, int c) const {
    return image_row(*context.output_image, y)[x * context.output_image->nChannels + c];
  }

  HazeRemovalContext context;
  ContextRelease release;
  TestImage input;
};

class Restore : public testing::TestWithParam<RestorePaths> {};

TEST_P(Restore, TransmissionValues) {
  const struct {
    int veil, airlight;
    double expected;
  } cases[] = {
      {0, 1, 1.0},     {0, 128, 1.0}, {0, 255, 1.0},  // no veil: the scene is seen whole
      {100, 190, 0.5},                                // 95 / 190, exact in doubles
      {255, 255, 0.1},                                // 1 - 0.95 is below the floor
      {242, 255, 0.1},                                // 0.098: just below the floor
      {0, 0, 0.1},                                    // 0 / 0 is not a number, held at the floor
      {1, 0, 0.1},     {255, 0, 0.1},                 // infinite quotient
  };
  for (const auto& c : cases) {
    Restoration r(1, 1, 3);
    r.veil(0, 0) = static_cast<std::uint8_t>(c.veil);
    r.run(GetParam(), c.airlight);
    EXPECT_EQ(r.transmission(0, 0), c.expected) << "veil=" << c.veil << " airlight=" << c.airlight;
  }

  // Just above the floor the computed value is kept, not floored.
  Restoration r(1, 1, 3);
  r.veil(0, 0) = 241;
  r.run(GetParam(), 255);
  EXPECT_GT(r.transmission(0, 0), 0.1021);
  EXPECT_LT(r.transmission(0, 0), 0.1022);
}

// Each pixel uses its own veil and writes its own transmission: a 3 x 5
// plane with one marked pixel shows a transposed or shifted index.
TEST_P(Restore, TransmissionFollowsPixelPosition) {
  Restoration r(3, 5, 3);
  r.veil(2, 1) = 100;
  r.run(GetParam(), 190);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(r.transmission(y, x), y == 2 && x == 1 ? 0.5 : 1.0) << "y=" << y << " x=" << x;
    }
  }
  // The spare samples after the plane are never written (with the plane
  // guard, release checks them).
  for (int k = 0; k < (plane_guard_enabled() ? 0 : kSpareSamples); ++k) {
    EXPECT_EQ(r.context.transmission[0][15 + k], -7.0) << "spare sample " << k;
  }
}

TEST_P(Restore, RecoveredSamples) {
  const struct {
    int veil, airlight, input, expected;
  } cases[] = {
      {255, 255, 250, 205},                    // t = 0.1: ten times the distance from the airlight
      {0, 0, 20, 200},                         // airlight 0 gives t = 0.1 everywhere
      {0, 0, 26, 255},                         // 260 clamped
      {0, 0, 0, 0},         {100, 190, 0, 0},  // 190 - 380 clamped to 0
      {100, 190, 250, 255},                    // 190 + 120 clamped to 255
      {100, 190, 200, 210},                    // 190 + 20
      {20, 37, 143, 254},                      // 254.89 is cut, not rounded
      {10, 15, 103, 254},  // 254.99999999999997: 255 in exact arithmetic, not in doubles
  };
  for (const auto& c : cases) {
    Restoration r(1, 1, 3);
    r.veil(0, 0) = static_cast<std::uint8_t>(c.veil);
    r.input.at(0, 0, 1) = static_cast<std::uint8_t>(c.input);
    r.run(GetParam(), c.airlight);
    EXPECT_EQ(r.output(0, 0, 1), c.expected)
        << "veil=" << c.veil << " airlight=" << c.airlight << " input=" << c.input;
  }
}

// A = 100 and t = 0.5 set directly: below 0 and above 255 before the clamp.
TEST_P(Restore, RecoveryClampsBeforeTruncation) {
  Restoration r(1, 2, 3);
  r.context.transmission[0][0] = 0.5;
  r.context.transmission[0][1] = 0.5;
  r.input.at(0, 0, 0) = 10;   // 100 - 180 = -80
  r.input.at(0, 1, 2) = 200;  // 100 + 200 = 300
  const Image view = r.input.view();
  GetParam().recover(r.context.transmission, r.context, view, 100);
  EXPECT_EQ(r.output(0, 0, 0), 0);
  EXPECT_EQ(r.output(0, 1, 2), 255);
}

// Where the veil is 0 the input comes back unchanged; where the input equals
// the airlight it stays the airlight, whatever the transmission.
TEST_P(Restore, FixedPointsOfTheModel) {
  for (int airlight = 1; airlight < 256; airlight += 17) {
    Restoration r(1, 256, 3);
    for (int x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c) r.input.at(0, x, c) = static_cast<std::uint8_t>(x ^ (c * 85));
    }
    r.run(GetParam(), airlight);
    for (int x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(r.output(0, x, c), r.input.at(0, x, c))
            << "airlight=" << airlight << " x=" << x << " c=" << c;
      }
    }
  }
  for (int airlight = 0; airlight < 256; ++airlight) {
    Restoration r(1, 256, 3);
    for (int x = 0; x < 256; ++x) {
      r.veil(0, x) = static_cast<std::uint8_t>(x);
      for (int c = 0; c < 3; ++c) r.input.at(0, x, c) = static_cast<std::uint8_t>(airlight);
    }
    r.run(GetParam(), airlight);
    for (int x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(r.output(0, x, c), airlight) << "airlight=" << airlight << " veil=" << x;
      }
    }
  }
}

// Widths whose rows need 1, 2 or 3 bytes of alignment: the padding keeps
// its sentinel, and the input's different row step is honoured.
TEST_P(Restore, RowPaddingUntouched) {
  for (const int width : {1, 2, 3, 5, 7}) {
    Restoration r(4, width, 3);
    const Image& output = *r.context.output_image;
    ASSERT_GT(output.widthStep, width * 3) << "width=" << width;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < width; ++x) {
        r.veil(y, x) = static_cast<std::uint8_t>(60 * y + x);
        for (int c = 0; c < 3; ++c) r.input.at(y, x, c) = static_cast<std::uint8_t>(40 * c + y);
      }
    }
    r.run(GetParam(), 200);
    Restoration expected(4, width, 3);
    std::memcpy(expected.context.refined_veil[0], r.context.refined_veil[0], 4 * width);
    expected.input = r.input;
    expected.run(kReference, 200);
    for (int y = 0; y < 4; ++y) {
      const std::uint8_t* row = image_row(output, y);
      for (int b = width * 3; b < output.widthStep; ++b) {
        EXPECT_EQ(row[b], kSentinel) << "width=" << width << " y=" << y << " byte=" << b;
      }
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_EQ(r.output(y, x, c), expected.output(y, x, c))
              << "width=" << width << " y=" << y << " x=" << x << " c=" << c;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Restore, testing::Values(kReference, kFast),
                         [](const testing::TestParamInfo<RestorePaths>& info) {
                           return std::string(info.param.name);
                         });

// The first byte position where two output images differ, or an empty string.
std::string output_difference(const Restoration& a, const Restoration& b) {
  const Image& x = *a.context.output_image;
  const Image& y = *b.context.output_image;
  for (int row = 0; row < x.height; ++row) {
    if (std::memcmp(image_row(x, row), image_row(y, row), x.widthStep) != 0) {
      for (std::ptrdiff_t i = 0; i < x.widthStep; ++i) {
        if (image_row(x, row)[i] != image_row(y, row)[i]) {
          return "row " + std::to_string(row) + " byte " + std::to_string(i) + ": " +
                 std::to_string(image_row(x, row)[i]) + " vs " +
                 std::to_string(image_row(y, row)[i]);
        }
      }
    }
  }
  return "";
}

// Every airlight, every veil byte in every row, every input byte along the
// row (forwards, backwards and scrambled across the channels): 256^3
// combinations, fast and straightforward equal to the last bit.
TEST(RestoreFast, MatchesReferenceOnEveryByteCombination) {
  Restoration fast(256, 256, 3);
  Restoration reference(256, 256, 3);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      fast.veil(y, x) = reference.veil(y, x) = static_cast<std::uint8_t>(y);
      const std::uint8_t samples[3] = {static_cast<std::uint8_t>(x),
                                       static_cast<std::uint8_t>(255 - x),
                                       static_cast<std::uint8_t>(x * 73 + y)};
      for (int c = 0; c < 3; ++c) fast.input.at(y, x, c) = reference.input.at(y, x, c) = samples[c];
    }
  }
  const std::size_t plane_bytes = sizeof(double) * 256 * 256;
  for (int airlight = 0; airlight < 256; ++airlight) {
    fast.run(kFast, airlight);
    reference.run(kReference, airlight);
    ASSERT_EQ(
        std::memcmp(fast.context.transmission[0], reference.context.transmission[0], plane_bytes),
        0)
        << "transmission differs, airlight=" << airlight;
    const std::string difference = output_difference(fast, reference);
    ASSERT_EQ(difference, "") << "airlight=" << airlight;
  }
}

// Random contents over awkward sizes and channel counts, for vector bodies
// and their tails; the whole row step is compared, padding included.
TEST(RestoreFast, MatchesReferenceOnRandomImages) {
  const struct {
    int height, width, channels;
  } sizes[] = {{1, 1, 3},   {1, 17, 3}, {17, 1, 3}, {7, 13, 3},
               {3, 257, 3}, {5, 31, 1}, {4, 9, 4},  {2, 1000, 3}};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& s : sizes) {
    for (int round = 0; round < 8; ++round) {
      const int airlight = byte(random);
      Restoration fast(s.height, s.width, s.channels);
      Restoration reference(s.height, s.width, s.channels);
      for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
          fast.veil(y, x) = reference.veil(y, x) = static_cast<std::uint8_t>(byte(random));
        }
      }
      for (auto& sample : fast.input.pixels) sample = static_cast<std::uint8_t>(byte(random));
      reference.input = fast.input;
      fast.run(kFast, airlight);
      reference.run(kReference, airlight);
      const auto trace = testing::Message() << s.height << "x" << s.width << "x" << s.channels
                                            << " airlight=" << airlight;
      for (int y = 0; y < s.height; ++y) {
        ASSERT_EQ(std::memcmp(fast.context.transmission[y], reference.context.transmission[y],
                              sizeof(double) * s.width),
                  0)
            << trace << " transmission row " << y;
      }
      ASSERT_EQ(output_difference(fast, reference), "") << trace;
    }
  }
}

// Recovery alone over a transmission plane that holds far more distinct
// values than there are veil bytes, as a plane set by hand can.
TEST(RestoreFast, RecoveryMatchesReferenceOnArbitraryTransmission) {
  std::mt19937 random(977);
  std::uniform_real_distribution<double> transmission(0.1, 1.0);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int airlight : {0, 1, 128, 254, 255}) {
    Restoration fast(40, 50, 3);
    Restoration reference(40, 50, 3);
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 50; ++x) {
        fast.context.transmission[y][x] = reference.context.transmission[y][x] =
            transmission(random);
      }
    }
    for (auto& sample : fast.input.pixels) sample = static_cast<std::uint8_t>(byte(random));
    reference.input = fast.input;
    const Image fast_view = fast.input.view();
    const Image reference_view = reference.input.view();
    recover_radiance_fast(fast.context.transmission, fast.context, fast_view, airlight);
    recover_radiance_reference(reference.context.transmission, reference.context, reference_view,
                               airlight);
    ASSERT_EQ(output_difference(fast, reference), "") << "airlight=" << airlight;
  }
}

}  // namespace
