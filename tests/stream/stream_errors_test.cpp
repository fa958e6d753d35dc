// How dehaze-stream refuses a bad command line and fails on a bad input,
// an unwritable statistics file or an output whose reader has gone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dehaze/dehaze.h"
#include "stream/stream_process.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

int count_lines(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

// A usage error names the problem, shows the usage line and exits with 2.
TEST(StreamCommandLine, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-j", "4"},
      {"-s"},
      {"-s", ""},
      {"-s", "0x10"},
      {"-s", "10x0"},
      {"-s", "10"},
      {"-s", "10x"},
      {"-s", "x10"},
      {"-s", "axb"},
      {"-s", "10x10x10"},
      {"-s", "-10x10"},
      {"-s", "+10x10"},
      {"-s", "10 x10"},
      {"-s", "1920x1080p"},
      {"-s", "99999999999x10"},
      {"-s", "100000x100000"},
      {"-s", "65536x32768"},
      {"-s", "8x8", "-j", "0"},
      {"-s", "8x8", "-j", "-1"},
      {"-s", "8x8", "-j", "many"},
      {"-s", "8x8", "-j", "100000"},
      {"-s", "8x8", "--stats"},
      {"-s", "8x8", "--frobnicate"},
      {"-s", "8x8", "extra"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += "'" + arg + "' ";
    const ToolRun run = run_program(stream_exe(), args);
    ASSERT_TRUE(run.exited) << shown;
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_NE(run.err.find("usage: dehaze-stream -s WIDTHxHEIGHT"), std::string::npos)
        << shown << run.err;
    EXPECT_EQ(count_lines(run.err), 2) << shown << run.err;
  }
}

// The largest frame the library takes is still a valid size: at worst it
// fails for want of memory, never as a usage error.
TEST(StreamCommandLine, LargestSizeIsNotAUsageError) {
  const ToolRun run = run_program(stream_exe(), {"-s", "65535x32768"}, {.input = ""});
  if (run.status != 0) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dehaze-stream: out of memory at frame 0\n");
  }
}

TEST(StreamCommandLine, HelpAndVersion) {
  for (const char* help : {"-h", "--help"}) {
    const ToolRun run = run_program(stream_exe(), {help});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_NE(run.out.find("--stats"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ToolRun run = run_program(stream_exe(), {"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("dehaze-stream ") + dehaze_version() + "\n");
}

// Every option --help lists is in the manual page.
TEST(StreamCommandLine, ManualPageHasEveryOption) {
  std::ifstream file(fs::path(DEHAZE_SOURCE_DIR) / "doc" / "dehaze-stream.1");
  std::ostringstream page;
  page << file.rdbuf();
  ASSERT_FALSE(page.str().empty());
  const ToolRun help = run_program(stream_exe(), {"--help"});
  const std::regex option("--[a-z]+|-[a-z],");
  int options = 0;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
    std::string name = it->str();
    if (name.back() == ',') name.pop_back();
    std::string escaped;
    for (const char c : name) escaped += c == '-' ? "\\-" : std::string(1, c);
    EXPECT_NE(page.str().find(escaped), std::string::npos) << name << " is not in the manual";
    ++options;
  }
  EXPECT_GE(options, 8) << help.out;
}

TEST(StreamFailures, ReadErrorIsOneLine) {
  // A directory opens, but reading it fails.
  const ToolRun run =
      run_program("/bin/sh", {"-c", "exec \"$0\" -s 4x4 < /", stream_exe()}, {.input = ""});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "dehaze-stream: cannot read standard input: Is a directory\n");
}

TEST(StreamFailures, UnwritableStatsFileFailsBeforeReading) {
  TempDir dir;
  for (const fs::path& stats : {dir.path() / "missing" / "stats.csv", dir.path()}) {
    const ToolRun run = run_program(stream_exe(), {"-s", "4x4", "--stats", stats.string()},
                                    {.input = std::string(48, 'x')});
    EXPECT_EQ(run.status, 1) << stats;
    EXPECT_EQ(run.out, "") << stats;
    EXPECT_EQ(run.err.rfind("dehaze-stream: cannot write '" + stats.string() + "': ", 0), 0u)
        << run.err;
    EXPECT_EQ(count_lines(run.err), 1) << run.err;
  }
}

// A statistics file on a full disk stops the stream after whole frames.
TEST(StreamFailures, StatsWriteErrorStopsTheStream) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string frames = make_frames(6, 5, 4);
  const ToolRun run =
      run_program(stream_exe(), {"-s", "6x5", "--stats", "/dev/full"}, {.input = frames});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.size() % (6 * 5 * 3), 0u);
  EXPECT_EQ(run.err, "dehaze-stream: cannot write '/dev/full': No space left on device\n");
}

// The reader of the output goes away while the input stays open and
// silent: the program must notice at its next write, stop by itself with
// one line at most, and exit with 1. The frames are large enough that the
// program is surely waiting for more input by the time that write fails.
TEST(StreamFailures, ClosedOutputStopsPromptly) {
  const int width = 256, height = 256;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
  const std::string frames = make_frames(width, height, 3);
  StreamProcess stream({"-s", "256x256", "-j", "4"});
  stream.feed_until_stalled(frames.substr(0, 2 * bytes), 0, 30000);
  stream.read_output(2 * bytes);
  ASSERT_EQ(stream.output().size(), 2 * bytes) << stream.error_text();
  stream.close_output();
  stream.feed_until_stalled(frames.substr(2 * bytes), 0, 30000);
  // The input is never closed; only the closed output can end the run.
  const auto exit = stream.wait(120);
  ASSERT_TRUE(exit) << "still running with its output closed";
  EXPECT_TRUE(exit->exited) << "killed by signal " << exit->status;
  EXPECT_EQ(exit->status, 1);
  const std::string errors = stream.error_text();
  EXPECT_LE(count_lines(errors), 1) << errors;
}

}  // namespace
