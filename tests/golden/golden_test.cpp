// Runs the whole pipeline on every case of the shared golden folder and
// compares each stage's image, sample by sample, with the expected one.

#include <gtest/gtest.h>

#include <fstream>

#include "cpu/kernel_choice.h"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> golden_cases() {
  std::vector<fs::path> cases;
  const auto shared = shared_dir();
  if (!shared) return cases;
  // With the error code, a missing golden folder gives an empty list instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*shared / "golden", error)) {
    if (entry.is_directory()) cases.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(cases.begin(), cases.end());
  return cases;
}

// Matches on the stem, so the input may have any extension. Without a match the path is empty and
// the caller's read check has to catch it.
fs::path find_input(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().stem() == "input") return entry.path();
  }
  return {};
}

class Golden : public testing::TestWithParam<fs::path> {};

void check_case(const fs::path& dir, bool reference) {
  SCOPED_TRACE(reference ? "straightforward paths" : "fast paths");
  auto input = read_test_image(find_input(dir), /*colour=*/true);
  ASSERT_TRUE(input.has_value()) << dir;

  HazeRemovalContext context;
  context.height = input->height;
  context.width = input->width;
  context.window = median_window(context.height, context.width);
  context.kernels.reference = reference;
  ContextRelease release(context);
  const Image view = input->view();
  int reported = -2;
  context.on_airlight = [&reported](int airlight) { reported = airlight; };
  const int returned = run_haze_removal(view, context);

  int airlight = -1;
  std::ifstream(dir / "airlight.txt") >> airlight;
  EXPECT_EQ(returned, airlight);
  EXPECT_EQ(reported, airlight);

  const struct {
    const char* file;
    TestImage actual;
  } stages[] = {
      {"min_channel_image.png", from_image(*context.min_channel_image)},
      {"veil_image.png", from_image(*context.veil_image)},
      {"filtered_min.png", from_plane(context.filtered_min, context.height, context.width)},
      {"refined_veil.png", from_plane(context.refined_veil, context.height, context.width)},
      {"res.png", from_image(*context.output_image)},
  };
  for (const auto& stage : stages) {
    const auto expected = read_test_image(dir / stage.file, /*colour=*/false);
    ASSERT_TRUE(expected.has_value()) << dir.filename() << ": cannot read " << stage.file;
    EXPECT_EQ(first_difference(*expected, stage.actual), "") << dir.filename() << " " << stage.file;
  }
}

TEST_P(Golden, EveryStageMatches) {
  check_case(GetParam(), /*reference=*/false);
  check_case(GetParam(), /*reference=*/true);
}

// Folder names become test names, so they need to be unique and made of letters, digits and
// underscores.
std::string case_name(const testing::TestParamInfo<fs::path>& info) {
  return info.param.filename().string();
}

INSTANTIATE_TEST_SUITE_P(Shared, Golden, testing::ValuesIn(golden_cases()), case_name);
// Without golden cases the suite has no instances, which GoogleTest would otherwise report as a
// failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Golden);

}  // namespace
