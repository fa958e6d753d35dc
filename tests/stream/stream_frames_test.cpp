// The frames dehaze-stream writes: each one the library's result for that
// frame, in input order, however many are in flight; the statistics; how
// the input may end; and the bounds on what it holds at once.

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dehaze/dehaze.hpp"
#include "stream/frame_pipeline.h"
#include "stream/stream_process.h"
#include "support/run_tool.h"
#include "support/sanitizer.h"

namespace {

namespace fs = std::filesystem;

std::size_t frame_bytes(int width, int height) {
  return static_cast<std::size_t>(width) * height * 3;
}

// The library's result for every frame in `frames`, back to back, and the
// airlight of each.
struct LibraryResult {
  std::string frames;
  std::vector<int> airlights;
};

LibraryResult library_result(const std::string& frames, int width, int height) {
  LibraryResult result;
  const std::size_t bytes = frame_bytes(width, height);
  for (std::size_t offset = 0; offset + bytes <= frames.size(); offset += bytes) {
    const dehaze::ImageView view{reinterpret_cast<const std::uint8_t*>(frames.data() + offset),
                                 width, height, static_cast<std::ptrdiff_t>(width) * 3, 3};
    const dehaze::Result restored = dehaze::remove_haze(view);
    result.frames.append(reinterpret_cast<const char*>(restored.image.data()), bytes);
    result.airlights.push_back(restored.airlight);
  }
  return result;
}

// The index of the first frame where `actual` differs from `expected`, or
// a note on their lengths; empty when equal.
std::string first_bad_frame(const std::string& expected, const std::string& actual,
                            std::size_t bytes) {
  if (expected.size() != actual.size()) {
    return "length " + std::to_string(actual.size()) + ", expected " +
           std::to_string(expected.size());
  }
  for (std::size_t offset = 0; offset < expected.size(); offset += bytes) {
    if (expected.compare(offset, bytes, actual, offset, bytes) != 0) {
      return "frame " + std::to_string(offset / bytes) + " differs";
    }
  }
  return "";
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

ToolRun run_stream(const std::vector<std::string>& args, const std::string& input) {
  return run_program(stream_exe(), args, {.input = input});
}

struct FramesCase {
  int width;
  int height;
  int frames;
  int jobs;
};

class StreamFrames : public testing::TestWithParam<FramesCase> {};

TEST_P(StreamFrames, EqualTheLibrarysResultInOrderWithStats) {
  const auto [width, height, count, jobs] = GetParam();
  const std::string input = make_frames(width, height, count);
  const LibraryResult expected = library_result(input, width, height);
  TempDir dir;
  const fs::path stats = dir.path() / "stats.csv";
  const ToolRun run = run_stream({"-s", std::to_string(width) + "x" + std::to_string(height), "-j",
                                  std::to_string(jobs), "--stats", stats.string()},
                                 input);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(first_bad_frame(expected.frames, run.out, frame_bytes(width, height)), "");

  std::istringstream lines(read_file(stats));
  std::string line;
  int index = 0;
  for (; std::getline(lines, line); ++index) {
    ASSERT_LT(index, count) << line;
    const std::string prefix =
        std::to_string(index) + "," + std::to_string(expected.airlights[index]) + ",";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "line " << index << ": " << line;
    const double seconds = std::stod(line.substr(prefix.size()));
    EXPECT_GT(seconds, 0.0) << line;
  }
  EXPECT_EQ(index, count);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), stats) << "left behind";
  }
}

// Odd sizes and a single row or column; more frames than are in flight and
// more in flight than there are frames.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamFrames,
                         testing::Values(FramesCase{37, 23, 17, 8}, FramesCase{64, 48, 12, 1},
                                         FramesCase{64, 48, 12, 3}, FramesCase{1, 40, 5, 2},
                                         FramesCase{40, 1, 5, 16}, FramesCase{1, 1, 3, 2}));

// The same bytes the dehaze command writes for that frame as an image file.
TEST(StreamFrames, MatchTheCommandOnTheSameImage) {
  const int width = 53, height = 31;
  const std::string input = make_frames(width, height, 3);
  const std::size_t bytes = frame_bytes(width, height);
  const ToolRun stream = run_stream({"-s", "53x31"}, input);
  ASSERT_EQ(stream.status, 0) << stream.err;
  ASSERT_EQ(stream.out.size(), 3 * bytes);

  TempDir dir;
  const cv::Mat frame(height, width, CV_8UC3, const_cast<char*>(input.data() + 2 * bytes));
  ASSERT_TRUE(cv::imwrite((dir.path() / "frame.png").string(), frame));
  const ToolRun command = run_dehaze({"frame.png"}, {.working_dir = dir.path()});
  ASSERT_EQ(command.status, 0) << command.err;
  const cv::Mat result = cv::imread((dir.path() / "res.bmp").string(), cv::IMREAD_COLOR);
  ASSERT_EQ(result.cols, width);
  ASSERT_EQ(result.rows, height);
  ASSERT_TRUE(result.isContinuous());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data), bytes),
            stream.out.substr(2 * bytes, bytes));
}

TEST(StreamEnd, EmptyInputIsNoFrames) {
  TempDir dir;
  const fs::path stats = dir.path() / "stats.csv";
  const ToolRun run = run_stream({"-s", "8x8", "--stats", stats.string()}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::exists(stats));
  EXPECT_EQ(read_file(stats), "");
}

// Every whole frame first, then one line naming the frame and the bytes.
TEST(StreamEnd, PartialLastFrameFailsAfterTheWholeFrames) {
  const int width = 30, height = 20;
  const std::size_t bytes = frame_bytes(width, height);
  for (const std::size_t extra : {std::size_t{1}, std::size_t{1000}, bytes - 1}) {
    const std::string frames = make_frames(width, height, 4);
    const std::string input = frames.substr(0, 3 * bytes + extra);
    const ToolRun run = run_stream({"-s", "30x20", "-j", "2"}, input);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dehaze-stream: input ended inside frame 3 (" + std::to_string(extra) +
                           " of " + std::to_string(bytes) + " bytes)\n");
    EXPECT_EQ(first_bad_frame(library_result(frames.substr(0, 3 * bytes), width, height).frames,
                              run.out, bytes),
              "")
        << "extra " << extra;
  }
}

// With nobody reading its output, the program takes in no more than the
// frames it may hold (plus what the two pipes buffer); once the output is
// read it finishes the whole stream.
TEST(StreamBounds, UnreadOutputHoldsTheInputBack) {
  const int width = 200, height = 200, count = 100, jobs = 2;
  const std::size_t bytes = frame_bytes(width, height);
  const std::string input = make_frames(width, height, count);
  StreamProcess stream({"-s", "200x200", "-j", std::to_string(jobs)});
  const std::size_t taken = stream.feed_until_stalled(input, 0, 1500);
  // A pipe buffers 64 KiB by default, less than one 120 KB frame.
  const int held = jobs + dehaze::stream::kFramesBeyondJobs;
  EXPECT_LE(taken, (held + 2) * bytes) << taken / bytes << " frames taken in";
  stream.finish_input(input, taken);
  const auto exit = stream.wait(300);
  ASSERT_TRUE(exit && exit->exited);
  EXPECT_EQ(exit->status, 0) << stream.error_text();
  EXPECT_EQ(stream.output().size(), input.size());
}

// Frame buffers and working memory are reused: ten times the frames do not
// take noticeably more memory at the peak.
TEST(StreamBounds, MemoryDoesNotGrowWithTheFrames) {
#ifdef DEHAZE_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer holds freed memory back on purpose";
#endif
  const int width = 256, height = 256, jobs = 3;
  const std::size_t bytes = frame_bytes(width, height);
  const std::string frame_set = make_frames(width, height, 30);
  long peak_kb[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    // The frames are fed again and again rather than copied into one long
    // input: the program's peak counts the test's memory at the fork.
    const int repeats = run == 0 ? 1 : 10;
    StreamProcess stream({"-s", "256x256", "-j", std::to_string(jobs)});
    stream.finish_input(frame_set, 0, repeats);
    const auto exit = stream.wait(600);
    ASSERT_TRUE(exit && exit->exited);
    ASSERT_EQ(exit->status, 0) << stream.error_text();
    ASSERT_EQ(stream.output().size(), repeats * frame_set.size());
    peak_kb[run] = exit->max_rss_kb;
  }
  // 270 more frames are 53 MB; a leak of even a frame buffer each would show.
  EXPECT_LT(peak_kb[1] - peak_kb[0], static_cast<long>(20 * bytes / 1024))
      << peak_kb[0] << " KB for 30 frames, " << peak_kb[1] << " KB for 300";
}

}  // namespace
