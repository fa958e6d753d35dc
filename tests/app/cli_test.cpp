// The executable's ordinary command-line behaviour: which file it reads,
// what it prints, what it writes, how it fails; and the median window it
// derives from the image size.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/image_file.h"
#include "pipeline/haze_removal.h"
#include "pipeline/median_window.h"
#include "support/run_tool.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the tool must print and write for `path`: the airlight line and the
// restored image of an in-process run on the same decoded input.
struct Expected {
  std::string airlight_line;
  TestImage output;
};

Expected run_in_process(const fs::path& path) {
  std::string error;
  dehaze::Image loaded;
  const bool read = dehaze::app::load_colour_image(path.string(), loaded, error);
  EXPECT_TRUE(read) << path << ": " << error;
  if (!read) return {};
  const Image input{loaded.width(), loaded.height(), 3, loaded.stride(), loaded.data()};
  HazeRemovalContext context;
  context.height = input.height;
  context.width = input.width;
  context.window = median_window(context.height, context.width);
  ContextRelease release(context);
  const int airlight = run_haze_removal(input, context);
  Expected expected;
  expected.airlight_line = "airlight= " + std::to_string(airlight) + "\n";
  expected.output = from_image(*context.output_image);
  return expected;
}

// Names in `dir` that start with "res.bmp." (a temporary file of the save).
std::vector<std::string> leftover_temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("res.bmp.", 0) == 0) names.push_back(name);
  }
  return names;
}

const std::regex kOutputLines(
    "(airlight= [0-9]+\n)Running time \\(\\) is: +[0-9]+\\.[0-9]{5} Seconds\\.\n");

// Every run has three inputs of different sizes at hand, so the size of
// res.bmp tells which one was read: beijing.bmp in the working directory,
// input.png beside it and sub/other.png below it.
class CliRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_hazy_picture(dir_.path() / "beijing.bmp", 40, 30));
    ASSERT_TRUE(write_hazy_picture(dir_.path() / "input.png", 23, 31));
    fs::create_directory(dir_.path() / "sub");
    ASSERT_TRUE(write_hazy_picture(dir_.path() / "sub" / "other.png", 19, 12));
  }
  TempDir dir_;
};

struct SelectionCase {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the absolute path of the working directory
  const char* read;               // the file that must be read, relative to the working directory
};

const SelectionCase kSelections[] = {
    {"no_argument", {}, "beijing.bmp"},
    {"one_argument", {"input.png"}, "input.png"},
    {"one_argument_below", {"sub/other.png"}, "sub/other.png"},
    {"one_absolute_argument", {"@/sub/other.png"}, "sub/other.png"},
    {"two_arguments", {"input.png", "sub/other.png"}, "beijing.bmp"},
    {"three_arguments", {"input.png", "input.png", "input.png"}, "beijing.bmp"},
};

// res.bmp is a BMP file holding the in-process result for the chosen
// input, written over a stale res.bmp; stdout is the airlight line of that
// input and the time line.
TEST_F(CliRun, ReadsTheChosenInputAndWritesResBmp) {
  for (const SelectionCase& c : kSelections) {
    SCOPED_TRACE(c.name);
    const fs::path res = dir_.path() / "res.bmp";
    write_text(res, "stale");
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg.rfind("@", 0) == 0) arg = dir_.path().string() + arg.substr(1);
    }

    const ToolRun run = run_dehaze(args, {.working_dir = dir_.path()});
    ASSERT_TRUE(run.exited) << "signal " << run.status;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Expected expected = run_in_process(dir_.path() / c.read);
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(run.out, lines, kOutputLines)) << run.out;
    EXPECT_EQ(lines[1].str(), expected.airlight_line);

    std::ifstream file(res, std::ios::binary);
    char magic[2] = {};
    file.read(magic, 2);
    EXPECT_EQ(std::string(magic, 2), "BM");
    const std::optional<TestImage> written = read_test_image(res, false);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->channels, 3);
    EXPECT_EQ(first_difference(expected.output, *written), "");
    EXPECT_TRUE(leftover_temporaries(dir_.path()).empty());
  }
}

struct FailureCase {
  const char* name;
  std::function<std::vector<std::string>(const fs::path& dir)> prepare;  // returns the arguments
  const char* named;      // must appear in the one line on stderr
  bool reaches_the_save;  // the run completes and prints its two lines
};

const FailureCase kFailures[] = {
    {"missing_file", [](const fs::path&) { return std::vector<std::string>{"absent.png"}; },
     "absent.png", false},
    {"text_file",
     [](const fs::path& dir) {
       write_text(dir / "notes.txt", "not an image, only a line of text\n");
       return std::vector<std::string>{"notes.txt"};
     },
     "notes.txt", false},
    {"output_is_a_directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "res.bmp");
       return std::vector<std::string>{"input.png"};
     },
     "res.bmp", false},
};

// A failure ends with status 1 and one line on stderr naming the file;
// no res.bmp appears and no temporary file is left.
TEST_F(CliRun, FailuresNameTheFileAndLeaveNoOutput) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::copy_file(dir_.path() / "input.png", work.path() / "input.png");
    const std::vector<std::string> args = c.prepare(work.path());

    const ToolRun run = run_dehaze(args, {.working_dir = work.path()});
    ASSERT_TRUE(run.exited) << "signal " << run.status;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    if (c.reaches_the_save) {
      EXPECT_TRUE(std::regex_match(run.out, kOutputLines)) << run.out;
      EXPECT_TRUE(fs::is_directory(work.path() / "res.bmp"));
    } else {
      // An unwritable output is found before any work.
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(fs::is_regular_file(work.path() / "res.bmp"));
    }
    EXPECT_TRUE(leftover_temporaries(work.path()).empty());
  }
}

struct WindowCase {
  int height;
  int width;
  int window;
};

// The longer side decides, whichever it is; the window can be even.
const WindowCase kWindows[] = {
    {24, 10, 1},  {10, 25, 2},    {480, 300, 20}, {600, 600, 25}, {624, 1, 25},
    {1, 625, 26}, {480, 640, 26}, {640, 480, 26}, {800, 533, 33},
};

TEST(MedianWindow, FollowsTheLongerSide) {
  for (const WindowCase& c : kWindows) {
    EXPECT_EQ(median_window(c.height, c.width), c.window) << c.height << "x" << c.width;
  }
}

}  // namespace

namespace {

// A lone --help or --version that names no file answers and exits 0; a
// file of that name is still an input.
TEST(CliOptions, HelpAndVersionAnswerUnlessAFileHasTheirName) {
  TempDir work;
  const ToolRun help = run_dehaze({"--help"}, {.working_dir = work.path()});
  EXPECT_TRUE(help.exited && help.status == 0);
  EXPECT_EQ(help.out.rfind("usage: dehaze", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const ToolRun version = run_dehaze({"--version"}, {.working_dir = work.path()});
  EXPECT_TRUE(version.exited && version.status == 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("dehaze \\d+\\.\\d+\\.\\d+\n")))
      << version.out;

  write_text(work.path() / "--help", "not an image\n");
  const ToolRun named = run_dehaze({"--help"}, {.working_dir = work.path()});
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.err.find("cannot read '--help'"), std::string::npos) << named.err;
  EXPECT_FALSE(fs::exists(work.path() / "res.bmp"));
}

// Several arguments fall back to beijing.bmp; when it is missing the error
// says where several files go.
TEST(CliOptions, SeveralArgumentsWithoutTheDefaultFileHintAtTheBatchTool) {
  TempDir work;
  const ToolRun run = run_dehaze({"a.png", "b.png"}, {.working_dir = work.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read 'beijing.bmp'"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dehaze-batch"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  const ToolRun none = run_dehaze({}, {.working_dir = work.path()});
  EXPECT_EQ(none.err.find("dehaze-batch"), std::string::npos) << none.err;
}

}  // namespace
