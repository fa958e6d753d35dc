/*
 * Runs the tool without arguments in a fresh directory and expects status 1, an error naming
 * beijing.bmp and no output.
 */
#include <gtest/gtest.h>

#include "support/run_tool.h"

TEST(Cli, MissingDefaultInputFails) {
  TempDir dir;
  const ToolRun run = run_dehaze({}, {.working_dir = dir.path()});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("beijing.bmp"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "res.bmp"));
}
