// OpenCV only where it is needed: a JPEG or PNG run of the command never
// loads it, a format without a native decoder loads the plug-in, and
// without the plug-in such a file fails with a clear reason.

#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

cv::Mat small_picture() {
  cv::Mat image(12, 17, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int i = 0; i < image.cols * 3; ++i)
      image.ptr(y)[i] = static_cast<std::uint8_t>(i * 13 + y * 7);
  }
  return image;
}

// The shared objects the dynamic loader opened during a run.
std::string loaded_libraries(const fs::path& executable, const fs::path& input,
                             const fs::path& dir) {
  const ToolRun run =
      run_program("/usr/bin/env", {"LD_DEBUG=files", executable.string(), input.string()},
                  {.working_dir = dir});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.err;
}

TEST(OpenCVPlugin, LoadedOnlyForFormatsWithoutANativeDecoder) {
  TempDir dir;
  const struct {
    const char* name;
    bool loads_opencv;
  } inputs[] = {{"in.png", false},  {"in.jpg", false}, {"in.tif", false},
                {"in.webp", false}, {"in.bmp", false}, {"in.ppm", true}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    ASSERT_TRUE(cv::imwrite((dir.path() / input.name).string(), small_picture()));
    const std::string libraries = loaded_libraries(DEHAZE_EXE, dir.path() / input.name, dir.path());
    EXPECT_EQ(libraries.find("libopencv") != std::string::npos, input.loads_opencv);
    EXPECT_EQ(libraries.find("dehaze-opencv-reader.so") != std::string::npos, input.loads_opencv);
  }
}

TEST(OpenCVPlugin, MissingPluginGivesAClearReason) {
  TempDir dir;
  const fs::path lone = dir.path() / "bin" / "dehaze";
  fs::create_directories(lone.parent_path());
  fs::copy_file(DEHAZE_EXE, lone);
  ASSERT_TRUE(cv::imwrite((dir.path() / "in.ppm").string(), small_picture()));
  ASSERT_TRUE(cv::imwrite((dir.path() / "in.png").string(), small_picture()));

  const ToolRun ppm = run_program(lone.string(), {"in.ppm"}, {.working_dir = dir.path()});
  ASSERT_TRUE(ppm.exited);
  EXPECT_EQ(ppm.status, 1);
  EXPECT_NE(ppm.err.find("plug-in"), std::string::npos) << ppm.err;
  EXPECT_EQ(std::count(ppm.err.begin(), ppm.err.end(), '\n'), 1) << ppm.err;

  const ToolRun png = run_program(lone.string(), {"in.png"}, {.working_dir = dir.path()});
  ASSERT_TRUE(png.exited);
  EXPECT_EQ(png.status, 0) << png.err;
}

}  // namespace
