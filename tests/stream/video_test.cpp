// dehaze-stream between two ffmpeg processes, and the dehaze-video wrapper
// around them: a lossless round trip gives the frames of a direct run, and
// the audio track comes through untouched. Skipped without ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "stream/stream_process.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a shell command line in `dir`; its arguments follow as $1, $2, ...
ToolRun shell(const fs::path& dir, const std::string& script,
              const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/bin/sh", argv, {.working_dir = dir});
}

// The raw bgr24 frames of a video file's first video stream.
std::string decoded_frames(const fs::path& dir, const std::string& file) {
  const ToolRun run = shell(
      dir, "ffmpeg -nostdin -v error -i \"$1\" -map 0:v:0 -f rawvideo -pix_fmt bgr24 -", {file});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

std::string direct_run(const std::string& frames, const std::string& size) {
  const ToolRun run = run_program(stream_exe(), {"-s", size}, {.input = frames});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

class Video : public testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("ffmpeg") || !on_path("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

constexpr char kClip[] = "testsrc2=size=160x120:rate=10";

TEST_F(Video, LosslessRoundTripThroughThePipe) {
  const std::string source = std::string("ffmpeg -nostdin -v error -f lavfi -i ") + kClip +
                             " -frames:v 12 -f rawvideo -pix_fmt bgr24 -";
  const ToolRun generated = shell(dir_.path(), source);
  ASSERT_EQ(generated.status, 0) << generated.err;
  ASSERT_EQ(generated.out.size(), 12u * 160 * 120 * 3);
  const std::string expected = direct_run(generated.out, "160x120");
  ASSERT_EQ(expected.size(), generated.out.size());
  ASSERT_NE(expected, generated.out);

  const ToolRun piped =
      shell(dir_.path(),
            "set -e; " + source +
                " | \"$1\" -s 160x120 -j 4 | ffmpeg -nostdin -v error -f rawvideo "
                "-pix_fmt bgr24 -s 160x120 -r 10 -i - -c:v ffv1 clip.mkv",
            {stream_exe()});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(decoded_frames(dir_.path(), "clip.mkv") == expected)
      << "the FFV1 file does not hold the frames of the direct run";
}

TEST_F(Video, WrapperKeepsTheAudioTrack) {
  const ToolRun made =
      shell(dir_.path(), std::string("ffmpeg -nostdin -v error -f lavfi -i ") + kClip +
                             ":duration=1 -f lavfi -i sine=frequency=440:duration=1 "
                             "-c:v ffv1 -c:a flac in.mkv");
  ASSERT_EQ(made.status, 0) << made.err;
  const ToolRun wrapped =
      run_program(DEHAZE_VIDEO_SCRIPT, {"in.mkv", "out.mkv", "-c:v", "ffv1"},
                  {.working_dir = dir_.path(), .environment = {"DEHAZE_STREAM=" + stream_exe()}});
  ASSERT_EQ(wrapped.status, 0) << wrapped.err;
  EXPECT_EQ(wrapped.err, "");

  const ToolRun streams = shell(dir_.path(),
                                "ffprobe -v error -show_entries stream=codec_type,width,height,"
                                "r_frame_rate -of csv=p=0 out.mkv");
  EXPECT_EQ(streams.out, "video,160,120,10/1\naudio,0/0\n");
  const std::string input = decoded_frames(dir_.path(), "in.mkv");
  ASSERT_EQ(input.size(), 10u * 160 * 120 * 3);
  EXPECT_TRUE(decoded_frames(dir_.path(), "out.mkv") == direct_run(input, "160x120"))
      << "the wrapper's frames differ from a direct run";
  // The audio packets themselves, copied without re-encoding.
  const std::string audio_md5 = "ffmpeg -nostdin -v error -i \"$1\" -map 0:a -c copy -f md5 -";
  const ToolRun before = shell(dir_.path(), audio_md5, {"in.mkv"});
  const ToolRun after = shell(dir_.path(), audio_md5, {"out.mkv"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(after.out, before.out) << after.err;
}

TEST_F(Video, WrapperFailureLeavesNothingBehind) {
  std::ofstream(dir_.path() / "not-a-video.mkv") << "hello";
  const ToolRun run =
      run_program(DEHAZE_VIDEO_SCRIPT, {"not-a-video.mkv", "out.mkv"},
                  {.working_dir = dir_.path(), .environment = {"DEHAZE_STREAM=" + stream_exe()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("dehaze-video: cannot read 'not-a-video.mkv'"), std::string::npos)
      << run.err;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "not-a-video.mkv");
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(read_file(dir_.path() / "not-a-video.mkv"), "hello");
}

}  // namespace
