// The executable on a 12-megapixel image under address-space limits that
// make different allocations fail. Every such run must end with status 1
// and a message (the plane allocator's on standard output, or one
// out-of-memory or cannot-read line on standard error), never with a
// signal, and must leave no res.bmp (nor its temporary) behind.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/run_tool.h"
#include "support/sanitizer.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned long long kMiB = 1024 * 1024;
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct LimitCase {
  const char* name;
  // Address space granted beyond the tool's own baseline (what a 1 x 1
  // image needs), in MiB. Each lies inside the window in which the named
  // allocation is the first to fail for a 4000 x 3000 image; the window
  // bounds measured on Debian 12 are given beside it.
  // Zero: 1 MiB under the least limit under which the run gets through
  // processing, wherever that lies.
  int extra_mib;
  bool airlight_printed;              // the failure comes after stage 1
  const char* message;                // expected on standard output or standard error
  const char* alternative = nullptr;  // or this one, where the paths differ by machine
};

const LimitCase kLimits[] = {
    // The decoder's 36 MB picture (window 0..35).
    {"decode", 15, false, "cannot read"},
    // The context's images (window 36..62).
    {"context_images", 48, false, "dehaze: out of memory"},
    // The context's two byte planes (window 63..89).
    {"context_planes", 77, false, "jd_allocu() fail, Memory is too huge, fail.\n"},
    // The bilateral filter's reduced planes (window 90..116).
    {"filter_state", 103, true, "() fail, Memory is too huge, fail.\n"},
    // The last allocation of the run (a window too narrow to name a fixed
    // limit): the guided filter's reduced guide plane where its AVX-512
    // variant keeps its levels in lent memory, else its standard work
    // buffers, which leave the run by an exception.
    {"filter_work", 0, true, "dehaze: out of memory while processing",
     "jd_allocu() fail, Memory is too huge, fail.\n"},
};

void PrintTo(const LimitCase& limit, std::ostream* os) {
  *os << limit.name;
}

class OutOfMemory : public testing::TestWithParam<LimitCase> {
 protected:
  static void SetUpTestSuite() {
#if !defined(DEHAZE_TEST_ASAN)
    images_ = new TempDir;
    cv::Mat big(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = big.ptr(y);
      for (int i = 0; i < kWidth * 3; ++i)
        row[i] = static_cast<std::uint8_t>((i * 7 + y * 13) % 251);
    }
    cv::imwrite(big_path().string(), big, {cv::IMWRITE_PNG_COMPRESSION, 1});
    cv::imwrite(tiny_path().string(), cv::Mat(1, 1, CV_8UC3, cv::Scalar(90, 120, 150)));
    baseline_ = find_baseline();
#endif
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  void SetUp() override {
#if defined(DEHAZE_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit here";
#endif
    ASSERT_TRUE(fs::exists(big_path()));
    ASSERT_GT(baseline_, 0u) << "the tool does not run on a 1 x 1 image under 1 GiB";
  }

  static fs::path big_path() {
    return images_->path() / "big.png";
  }
  static fs::path tiny_path() {
    return images_->path() / "tiny.png";
  }

  // The smallest limit, to 1 MiB, under which the tool processes a 1 x 1
  // image: libraries, stack and the small heap. Found by bisection, so
  // that the table above holds whatever the libraries weigh.
  static unsigned long long find_baseline() {
    TempDir work;
    const auto succeeds = [&](unsigned long long mib) {
      const ToolRun run = run_dehaze({tiny_path().string()},
                                     {.working_dir = work.path(), .address_space = mib * kMiB});
      return run.exited && run.status == 0;
    };
    unsigned long long low = 16, high = 1024;  // low fails, high succeeds
    if (!succeeds(high)) return 0;
    while (high - low > 1) {
      const unsigned long long middle = (low + high) / 2;
      (succeeds(middle) ? high : low) = middle;
    }
    return high * kMiB;
  }

  // The smallest limit, to 1 MiB, under which the big image gets through
  // processing (the running time is printed), by bisection above the
  // baseline.
  static unsigned long long find_completion() {
    TempDir work;
    const auto completes = [&](unsigned long long mib) {
      const ToolRun run = run_dehaze({big_path().string()},
                                     {.working_dir = work.path(), .address_space = mib * kMiB});
      return run.out.find("Running time") != std::string::npos;
    };
    unsigned long long low = baseline_ / kMiB, high = low + 1024;  // low fails, high completes
    if (!completes(high)) return 0;
    while (high - low > 1) {
      const unsigned long long middle = (low + high) / 2;
      (completes(middle) ? high : low) = middle;
    }
    return high * kMiB;
  }

  static TempDir* images_;
  static unsigned long long baseline_;
};

TempDir* OutOfMemory::images_ = nullptr;
unsigned long long OutOfMemory::baseline_ = 0;

TEST_P(OutOfMemory, FailsCleanly) {
  const LimitCase& limit = GetParam();
  TempDir work;
  unsigned long long address_space = baseline_ + limit.extra_mib * kMiB;
  if (limit.extra_mib == 0) {
    const unsigned long long completion = find_completion();
    ASSERT_GT(completion, 0u) << "the tool does not process the big image under 1 GiB more";
    address_space = completion - kMiB;
  }
  // Standard input is an open pipe, as in a script: the tool must not wait
  // on it for a key after the allocator's message.
  const ToolRun run = run_dehaze({big_path().string()}, {.working_dir = work.path(),
                                                         .address_space = address_space,
                                                         .keep_input_open = true,
                                                         .timeout_seconds = 120});
  SCOPED_TRACE("limit " + std::to_string(address_space / kMiB) + " MiB (baseline " +
               std::to_string(baseline_ / kMiB) + " MiB)\nstdout: " + run.out +
               "\nstderr: " + run.err);

  ASSERT_TRUE(run.exited) << "killed by signal " << run.status;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("airlight= ", 0) == 0, limit.airlight_printed);
  const std::string said = run.out + run.err;
  EXPECT_TRUE(said.find(limit.message) != std::string::npos ||
              (limit.alternative != nullptr && said.find(limit.alternative) != std::string::npos));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), run.err.empty() ? 0 : 1);
  EXPECT_EQ(run.out.find("Running time"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work.path())) << "the run left files behind";
}

INSTANTIATE_TEST_SUITE_P(Tool, OutOfMemory, testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
