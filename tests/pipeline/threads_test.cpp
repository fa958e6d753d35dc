// One image on several threads: every stage's bytes, and the airlight, are
// those of the calling thread alone, on both paths, over a table of sizes
// and thread counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parallel/parallel_for.h"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "support/sanitizer.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

// A hazy scene with texture at several scales, so that the medians, the
// levels of the layered filters and the restoration all see varied data:
// a bright veil over the upper part, a noise field and ramps.
TestImage scene(int width, int height) {
  TestImage image{width, height, 3, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t h =
          static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 12;
      const int veil = y < height / 2 ? 120 - 120 * y / (height / 2 + 1) : 0;
      const int ramp = (x * 97 / (width + 1) + y * 61 / (height + 1)) % 128;
      for (int c = 0; c < 3; ++c) {
        const int noise = static_cast<int>((h >> (8 * c)) & 63);
        const int value = veil + ramp + noise + 20 * c;
        image.at(y, x, c) = static_cast<std::uint8_t>(value > 255 ? 255 : value);
      }
    }
  }
  return image;
}

// What one run leaves: the airlight and every stage's bytes.
struct RunResult {
  int airlight = -1;
  std::vector<TestImage> stages;  // minimum, veil, filtered minimum, refined veil, output
};

// The kernels of a run: the straightforward ones, the fast ones this
// machine runs, or the fast ones without any extension (whose layered
// filters walk level by level).
enum class Path { straightforward, fast, fast_baseline };

const char* path_name(Path path) {
  switch (path) {
    case Path::straightforward:
      return "straightforward";
    case Path::fast:
      return "fast";
    case Path::fast_baseline:
      return "fast baseline";
  }
  return "";
}

RunResult run(const TestImage& input, Path path, int threads) {
  HazeRemovalContext context;
  context.height = input.height;
  context.width = input.width;
  context.window = median_window(input.height, input.width);
  context.kernels.reference = path == Path::straightforward;
  if (path == Path::fast_baseline) context.kernels.features = 0;
  context.threads = threads;
  ContextRelease release(context);
  TestImage source = input;
  RunResult result;
  result.airlight = run_haze_removal(source.view(), context);
  result.stages.push_back(from_image(*context.min_channel_image));
  result.stages.push_back(from_image(*context.veil_image));
  result.stages.push_back(from_plane(context.filtered_min, input.height, input.width));
  result.stages.push_back(from_plane(context.refined_veil, input.height, input.width));
  result.stages.push_back(from_image(*context.output_image));
  return result;
}

void expect_same(const RunResult& expected, const RunResult& actual, const std::string& what) {
  static const char* const kStages[] = {"minimum channel", "veil", "filtered minimum",
                                        "refined veil", "output"};
  EXPECT_EQ(actual.airlight, expected.airlight) << what;
  for (std::size_t k = 0; k < expected.stages.size(); ++k) {
    const std::string difference = first_difference(expected.stages[k], actual.stages[k]);
    EXPECT_TRUE(difference.empty()) << what << ", " << kStages[k] << ": " << difference;
  }
}

struct Size {
  const char* name;
  int width;
  int height;
};

// Every size runs every thread count; the window of the narrow sizes is
// wider than the image along one side.
constexpr Size kSizes[] = {
    {"1x1", 1, 1},           {"1xN", 1, 613},          {"Nx1", 701, 1},
    {"narrow_tall", 9, 520}, {"narrow_wide", 640, 11}, {"odd", 257, 131},
    {"0.5MP", 800, 600},
};
constexpr int kThreadCounts[] = {2, 3, 7, 15, 0};

class Threads : public testing::TestWithParam<Size> {};

TEST_P(Threads, GiveTheBytesOfOneThreadOnEveryPath) {
  const Size size = GetParam();
  const TestImage input = scene(size.width, size.height);
  for (const Path path : {Path::fast, Path::fast_baseline, Path::straightforward}) {
    const RunResult serial = run(input, path, 1);
    for (const int threads : kThreadCounts) {
      expect_same(serial, run(input, path, threads),
                  std::string(path_name(path)) + " path, " + std::to_string(threads) + " threads");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Threads, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

// 12 MP, the size the threads are for: the fast path at a few thread
// counts (the straightforward one takes seconds a run, minutes under the
// sanitizers).
TEST(Threads, TwelveMegapixelsGiveTheBytesOfOneThread) {
  if (worker_count(15) == 1) {
    GTEST_SKIP() << "built without a task library: every count runs on the calling thread";
  }
  const TestImage input = scene(4000, 3000);
  const RunResult serial = run(input, Path::fast, 1);
  for (const int threads : {15, 0}) {
    expect_same(serial, run(input, Path::fast, threads), std::to_string(threads) + " threads");
  }
}

}  // namespace
