// Runs watched from outside: an interrupt in the middle, and the memory the
// images in flight take.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "batch_fixture.h"
#include "support/sanitizer.h"

namespace {

using namespace batch_test;

// Waits until `folder` holds a file named like a result, for at most ten
// seconds.
bool wait_for_first_result(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".bmp") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, LeavesOnlyWholeOutputsAndARerunCompletesTheRest) {
  TempDir dir;
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  fs::create_directories(in);
  constexpr int kImages = 40;
  for (int i = 0; i < kImages; ++i) {
    write_input(in / ("photo" + std::to_string(100 + i) + ".bmp"), 800, 600, i);
  }
  const std::vector<std::string> args{"-o", out.string(), "-j", "1", in.string()};
  BackgroundRun run(args);
  ASSERT_TRUE(wait_for_first_result(out));
  run.signal(GetParam());
  EXPECT_EQ(run.wait().status, 130);

  // Whatever is there is a finished result, nothing else.
  const auto written = files_below(out);
  EXPECT_GE(written.size(), 1u);
  EXPECT_LT(written.size(), static_cast<std::size_t>(kImages));
  const std::string expected = dehaze_result_bmp(in / "photo100.bmp");
  for (const std::string& name : written) {
    EXPECT_EQ(fs::path(name).extension(), ".bmp") << name;
    EXPECT_EQ(fs::file_size(out / name), expected.size()) << name;
  }

  const ToolRun rerun = run_batch(args);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_NE(rerun.err.find(std::to_string(written.size()) + " skipped, 0 failed"),
            std::string::npos)
      << rerun.err;
  EXPECT_EQ(files_below(out).size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(read_bytes(out / "photo100.bmp"), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

// Files that cannot be written whole (here: past a file size limit, which
// fails the write as a full disk does) fail alone and leave nothing behind.
TEST(WriteFailure, FailsThatFileCleanlyAndTheBatchGoesOn) {
  TempDir dir;
  const fs::path in = dir.path() / "in", out = dir.path() / "out";
  fs::create_directories(in);
  write_input(in / "small.bmp", 40, 30);
  write_input(in / "large.bmp", 400, 300);  // 360 kB as BMP
  fs::create_directories(out);

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit limited{100 * 1024, saved.rlim_max};
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
  ::setrlimit(RLIMIT_FSIZE, &limited);
  const ToolRun run = run_batch({"-o", out.string(), "-f", "bmp", in.string()});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("dehaze-batch: cannot write '" + (out / "large.bmp").string() + "': "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(files_below(out), (std::set<std::string>{"small.bmp"}));
}

#ifndef DEHAZE_TEST_ASAN
TEST(MemoryBudget, PeakOfTheImagesInFlightStaysWithinIt) {
  TempDir dir;
  const fs::path in = dir.path() / "in";
  fs::create_directories(in);
  constexpr int kImages = 6;
  for (int i = 0; i < kImages; ++i) {
    write_input(in / ("photo" + std::to_string(i) + ".bmp"), 2000, 1500, i);
  }
  write_input(dir.path() / "tiny.bmp", 8, 8);
  auto peak = [&](const std::vector<std::string>& options, const fs::path& input) {
    std::vector<std::string> args{"-o", (dir.path() / "out").string(), "--overwrite", "-f", "bmp",
                                  "-j", std::to_string(kImages)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(input.string());
    BackgroundRun run(args);
    const auto end = run.wait();
    EXPECT_EQ(end.status, 0);
    return end.peak_bytes;
  };
  // What the process takes with nothing in flight to speak of: code,
  // libraries, threads.
  const long long base = peak({}, dir.path() / "tiny.bmp");
  constexpr long long kBudget = 100ll << 20;  // one of these images, not two
  const long long within = peak({"--memory", "100M"}, in);
  const long long unbounded = peak({"--memory", "8G"}, in);
  EXPECT_LE(within, base + kBudget) << "base " << base;
  // The test can see a budget being ignored: with the cores to run several
  // images at once, the unbounded run holds more of them in memory.
  if (std::thread::hardware_concurrency() >= 3) {
    EXPECT_GT(unbounded, within + (within - base) / 2) << "base " << base << ", within " << within;
  }
}
#endif

}  // namespace
