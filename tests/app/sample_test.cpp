// The tool end to end on the bundled sample: it succeeds, writes a
// three-channel res.bmp of the sample's size, and changes the picture.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_tool.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

TEST(Sample, DehazesTheBundledSample) {
  const std::filesystem::path sample = std::filesystem::path(DEHAZE_SOURCE_DIR) / "data/sample.png";
  const auto input = read_test_image(sample, /*colour=*/true);
  ASSERT_TRUE(input.has_value()) << sample;

  TempDir dir;
  const ToolRun run = run_dehaze({sample.string()}, {.working_dir = dir.path()});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("airlight= ")) << run.out;

  const auto output = read_test_image(dir.path() / "res.bmp", /*colour=*/false);
  ASSERT_TRUE(output.has_value()) << "no readable res.bmp";
  EXPECT_EQ(output->width, input->width);
  EXPECT_EQ(output->height, input->height);
  EXPECT_EQ(output->channels, 3);
  EXPECT_NE(first_difference(*input, *output), "") << "the result equals the input";
}

}  // namespace
