// The executable under valgrind's memcheck, on a small image, along the
// fast and the straightforward paths: no invalid access, no use of
// uninitialised memory, no definite or indirect leak. Needs valgrind on the
// PATH; sanitizer builds skip it (the two do not mix).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include <unistd.h>

#include "support/run_tool.h"
#include "support/sanitizer.h"

namespace {

namespace fs = std::filesystem;

fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

class Valgrind : public testing::TestWithParam<bool> {};

TEST_P(Valgrind, CleanRun) {
#if defined(DEHAZE_TEST_ASAN)
  GTEST_SKIP() << "sanitizer build";
#endif
  const fs::path valgrind = find_on_path("valgrind");
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";

  TempDir dir;
  // Wide enough for a median window above 1 and for the bilateral filters'
  // reduced grids, small enough to stay quick under memcheck.
  cv::Mat image(37, 53, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int i = 0; i < image.cols * 3; ++i) {
      image.ptr(y)[i] = static_cast<std::uint8_t>((i * 29 + y * 17 + (i % 3) * 60) % 256);
    }
  }
  const fs::path input = dir.path() / "small.png";
  ASSERT_TRUE(cv::imwrite(input.string(), image));

  const bool reference = GetParam();
  const ToolRun run = run_program(
      valgrind.string(),
      {"--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
       "--show-leak-kinds=definite,indirect", DEHAZE_EXE, input.string()},
      {.working_dir = dir.path(),
       .environment = {reference ? "DEHAZE_REFERENCE=1" : "DEHAZE_REFERENCE=0"}});
  ASSERT_TRUE(run.exited) << "killed by signal " << run.status << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "res.bmp"));
}

INSTANTIATE_TEST_SUITE_P(Tool, Valgrind, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "straightforward" : "fast"; });

}  // namespace
