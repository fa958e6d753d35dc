// The C API against the command's own results, its argument checks, many
// threads at once, and a failed allocation.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dehaze/dehaze.h"
#include "planes/sample_block.h"
#include "support/run_tool.h"
#include "support/sanitizer.h"
#include "support/test_images.h"

using namespace dehaze::detail;

namespace {

// A hazy-looking picture: a bright band over random texture, BGR packed.
std::vector<std::uint8_t> hazy_pixels(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int haze = y < height / 3 ? 170 : 60 + (x * 90) / width;
        const int value = haze + static_cast<int>(random() % 60) - 20 * c;
        pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return pixels;
}

struct CommandResult {
  int airlight = -1;
  std::vector<std::uint8_t> pixels;  // BGR packed
};

// What the dehaze command prints and writes for the picture.
CommandResult run_command(const std::vector<std::uint8_t>& pixels, int width, int height) {
  TempDir dir;
  const cv::Mat picture(height, width, CV_8UC3, const_cast<std::uint8_t*>(pixels.data()));
  const std::string input = (dir.path() / "input.png").string();
  EXPECT_TRUE(cv::imwrite(input, picture));
  const ToolRun run = run_dehaze({input}, {.working_dir = dir.path()});
  EXPECT_TRUE(run.exited && run.status == 0) << run.err;
  CommandResult result;
  std::smatch match;
  if (std::regex_search(run.out, match, std::regex("airlight= (\\d+)\n"))) {
    result.airlight = std::stoi(match[1].str());
  }
  const std::optional<TestImage> written = read_test_image(dir.path() / "res.bmp", true);
  EXPECT_TRUE(written.has_value());
  if (written) result.pixels = written->pixels;
  return result;
}

// Rows of `pixels` (packed, 3 x width bytes each) placed `stride` bytes
// apart, the padding filled with `fill`.
std::vector<std::uint8_t> spread(const std::vector<std::uint8_t>& pixels, int width, int height,
                                 std::ptrdiff_t stride, std::uint8_t fill) {
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * height, fill);
  for (int y = 0; y < height; ++y) {
    std::memcpy(rows.data() + y * stride, pixels.data() + y * 3 * width,
                static_cast<std::size_t>(width) * 3);
  }
  return rows;
}

std::vector<std::uint8_t> packed(const std::vector<std::uint8_t>& rows, int width, int height,
                                 std::ptrdiff_t stride) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + y * 3 * width, rows.data() + y * stride,
                static_cast<std::size_t>(width) * 3);
  }
  return pixels;
}

bool padding_holds(const std::vector<std::uint8_t>& rows, int width, int height,
                   std::ptrdiff_t stride, std::uint8_t fill) {
  for (int y = 0; y < height; ++y) {
    for (std::ptrdiff_t i = 3 * width; i < stride; ++i) {
      if (rows[y * stride + i] != fill) return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> swap_red_blue(std::vector<std::uint8_t> pixels) {
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

struct Layout {
  const char* name;
  int input_padding;   // bytes after 3 x width in an input row
  int output_padding;  // the same for the output; ignored in place
  bool in_place;
  bool rgb;  // the caller's pixels are in RGB order
};

const Layout kLayouts[] = {
    {"packed", 0, 0, false, false},         {"padded_strides", 5, 11, false, false},
    {"in_place_packed", 0, 0, true, false}, {"in_place_padded", 7, 7, true, false},
    {"rgb_order", 0, 3, false, true},       {"rgb_in_place", 2, 2, true, true},
};

class CApi : public testing::TestWithParam<Layout> {
 protected:
  static constexpr int kWidth = 61;
  static constexpr int kHeight = 47;
  static void SetUpTestSuite() {
    pixels_ = new std::vector<std::uint8_t>(hazy_pixels(kWidth, kHeight, 5));
    command_ = new CommandResult(run_command(*pixels_, kWidth, kHeight));
  }
  static void TearDownTestSuite() {
    delete pixels_;
    delete command_;
  }
  static std::vector<std::uint8_t>* pixels_;
  static CommandResult* command_;
};
std::vector<std::uint8_t>* CApi::pixels_ = nullptr;
CommandResult* CApi::command_ = nullptr;

// The same bytes and airlight as the command, whatever the strides, in
// place or not, and in either channel order (the result keeps the
// caller's).
TEST_P(CApi, GivesTheCommandsResult) {
  const Layout& layout = GetParam();
  ASSERT_EQ(command_->pixels.size(), pixels_->size());
  const std::vector<std::uint8_t> caller = layout.rgb ? swap_red_blue(*pixels_) : *pixels_;
  const std::ptrdiff_t in_stride = 3 * kWidth + layout.input_padding;
  const std::ptrdiff_t out_stride =
      layout.in_place ? in_stride : 3 * kWidth + layout.output_padding;
  // One thread, and several, which split the rows among them.
  for (const int threads : {1, 7}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<std::uint8_t> input = spread(caller, kWidth, kHeight, in_stride, 0x5A);
    std::vector<std::uint8_t> output(static_cast<std::size_t>(out_stride) * kHeight, 0xC3);
    std::uint8_t* target = layout.in_place ? input.data() : output.data();
    std::vector<std::uint8_t>& target_rows = layout.in_place ? input : output;
    const std::uint8_t fill = layout.in_place ? 0x5A : 0xC3;

    int airlight = -1;
    ASSERT_EQ(dehaze_remove_haze(input.data(), in_stride, kWidth, kHeight, target, out_stride,
                                 threads, &airlight),
              DEHAZE_OK);
    EXPECT_EQ(airlight, command_->airlight);
    std::vector<std::uint8_t> result = packed(target_rows, kWidth, kHeight, out_stride);
    if (layout.rgb) result = swap_red_blue(result);
    EXPECT_TRUE(result == command_->pixels);
    EXPECT_TRUE(padding_holds(target_rows, kWidth, kHeight, out_stride, fill));
    if (!layout.in_place) {
      EXPECT_TRUE(packed(input, kWidth, kHeight, in_stride) == caller) << "input written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CApi, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CApi, AirlightMayBeNullAndThreadCountsGiveTheSameBytes) {
  const int width = 33, height = 20;
  const std::vector<std::uint8_t> pixels = hazy_pixels(width, height, 9);
  std::vector<std::uint8_t> first(pixels.size()), other(pixels.size());
  ASSERT_EQ(dehaze_remove_haze(pixels.data(), 3 * width, width, height, first.data(), 3 * width, 1,
                               nullptr),
            DEHAZE_OK);
  for (const int threads : {0, 2, 7}) {
    ASSERT_EQ(dehaze_remove_haze(pixels.data(), 3 * width, width, height, other.data(), 3 * width,
                                 threads, nullptr),
              DEHAZE_OK);
    EXPECT_TRUE(other == first) << threads << " threads";
  }
}

struct InvalidCall {
  const char* name;
  // Offsets into the test's buffers (null where negative) and the sizes.
  std::ptrdiff_t input_offset;
  std::ptrdiff_t input_stride;
  int width;
  int height;
  std::ptrdiff_t output_offset;  // from the input buffer when output_in_input
  bool output_in_input;
  std::ptrdiff_t output_stride;
  int threads;
};

constexpr std::ptrdiff_t kNull = -1;

const InvalidCall kInvalidCalls[] = {
    {"null_input", kNull, 30, 10, 4, 0, false, 30, 1},
    {"null_output", 0, 30, 10, 4, kNull, false, 30, 1},
    {"zero_width", 0, 30, 0, 4, 0, false, 30, 1},
    {"zero_height", 0, 30, 10, 0, 0, false, 30, 1},
    {"negative_width", 0, 30, -3, 4, 0, false, 30, 1},
    {"input_stride_short", 0, 29, 10, 4, 0, false, 30, 1},
    {"output_stride_short", 0, 30, 10, 4, 0, false, 29, 1},
    {"negative_stride", 0, -30, 10, 4, 0, false, 30, 1},
    {"negative_threads", 0, 30, 10, 4, 0, false, 30, -1},
    {"output_shifted_into_input", 0, 30, 10, 4, 3, true, 30, 1},
    {"in_place_other_stride", 0, 33, 10, 4, 0, true, 30, 1},
    {"output_ends_in_input", 30, 30, 10, 4, 0, true, 30, 1},
    {"too_many_pixels", 0, 3 * 50000, 50000, 50000, 0, false, 3 * 50000, 1},
    {"extent_overflows", 0, PTRDIFF_MAX / 2, 10, 4, 0, false, 30, 1},
};

class InvalidArguments : public testing::TestWithParam<InvalidCall> {};

// Refused with a status, neither buffer nor the airlight touched.
TEST_P(InvalidArguments, AreRefusedUntouched) {
  const InvalidCall& c = GetParam();
  std::vector<std::uint8_t> input(400, 0x11);
  std::vector<std::uint8_t> output(400, 0x22);
  const std::vector<std::uint8_t> input_before = input, output_before = output;
  const unsigned char* in = c.input_offset == kNull ? nullptr : input.data() + c.input_offset;
  unsigned char* out = c.output_offset == kNull ? nullptr
                       : c.output_in_input      ? input.data() + c.output_offset
                                                : output.data() + c.output_offset;
  int airlight = 77;
  EXPECT_EQ(dehaze_remove_haze(in, c.input_stride, c.width, c.height, out, c.output_stride,
                               c.threads, &airlight),
            DEHAZE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(airlight, 77);
  EXPECT_TRUE(input == input_before);
  EXPECT_TRUE(output == output_before);
}

INSTANTIATE_TEST_SUITE_P(CApi, InvalidArguments, testing::ValuesIn(kInvalidCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CApi, EveryStatusHasAMessageAndTheVersionIsSet) {
  const int known[] = {DEHAZE_OK, DEHAZE_ERROR_INVALID_ARGUMENT, DEHAZE_ERROR_OUT_OF_MEMORY,
                       DEHAZE_ERROR_INTERNAL};
  std::vector<std::string> messages;
  for (const int status : known) {
    ASSERT_NE(dehaze_strerror(status), nullptr);
    messages.emplace_back(dehaze_strerror(status));
    EXPECT_FALSE(messages.back().empty());
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(std::unique(messages.begin(), messages.end()), messages.end()) << "messages repeat";
  for (const int unknown : {-1, 4, 999, INT_MIN, INT_MAX}) {
    ASSERT_NE(dehaze_strerror(unknown), nullptr);
    EXPECT_STRNE(dehaze_strerror(unknown), "");
  }
  EXPECT_TRUE(std::regex_match(dehaze_version(), std::regex("\\d+\\.\\d+\\.\\d+")));
}

// Eight threads calling at once, each on images of its own, give what one
// thread gives for the same images.
TEST(CApi, ConcurrentCallsEqualSerialOnes) {
  constexpr int kThreads = 8;
  struct Job {
    int width, height;
    std::vector<std::uint8_t> input, serial, concurrent;
    int serial_airlight = -1, concurrent_airlight = -2;
  };
  std::vector<Job> jobs;
  for (int k = 0; k < kThreads; ++k) {
    Job job{40 + 13 * k, 30 + 7 * (k % 3), {}, {}, {}};
    job.input = hazy_pixels(job.width, job.height, 100 + k);
    job.serial.resize(job.input.size());
    job.concurrent.resize(job.input.size());
    ASSERT_EQ(dehaze_remove_haze(job.input.data(), 3 * job.width, job.width, job.height,
                                 job.serial.data(), 3 * job.width, 1, &job.serial_airlight),
              DEHAZE_OK);
    jobs.push_back(std::move(job));
  }
  std::vector<int> statuses(kThreads, -1);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&jobs, &statuses, k] {
      Job& job = jobs[k];
      for (int repeat = 0; repeat < 3 && statuses[k] <= 0; ++repeat) {
        statuses[k] =
            dehaze_remove_haze(job.input.data(), 3 * job.width, job.width, job.height,
                               job.concurrent.data(), 3 * job.width, 1, &job.concurrent_airlight);
        if (job.concurrent != job.serial) statuses[k] = 100;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_EQ(statuses[k], DEHAZE_OK) << "thread " << k;
    EXPECT_EQ(jobs[k].concurrent_airlight, jobs[k].serial_airlight) << "thread " << k;
  }
}

#if !defined(DEHAZE_TEST_ASAN) && !defined(__SANITIZE_THREAD__)
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// In a child whose address space is capped: the call fails with the
// out-of-memory status and gives back every byte it took. The child is a
// fresh process (the threadsafe death-test style re-runs the binary), so
// that no heap left over by other tests serves the call.
int capped_call_exit_code() {
  const int width = 2000, height = 1500;
  const std::vector<std::uint8_t> input = hazy_pixels(width, height, 3);
  std::vector<std::uint8_t> output(input.size());
  // A small call first, so that lazily made statics are in place.
  std::vector<std::uint8_t> tiny(3 * 4 * 4, 100), tiny_out(tiny.size());
  if (dehaze_remove_haze(tiny.data(), 12, 4, 4, tiny_out.data(), 12, 1, nullptr) != DEHAZE_OK) {
    return 10;
  }
  release_kept_sample_blocks();
  const std::size_t before = heap_in_use();
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  const unsigned long long mapped =
      pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  struct rlimit saved;
  ::getrlimit(RLIMIT_AS, &saved);
  struct rlimit capped = saved;
  capped.rlim_cur = mapped + (24ull << 20);  // far below the call's needs
  if (::setrlimit(RLIMIT_AS, &capped) != 0) return 11;
  const int status = dehaze_remove_haze(input.data(), 3 * width, width, height, output.data(),
                                        3 * width, 1, nullptr);
  ::setrlimit(RLIMIT_AS, &saved);
  if (status != DEHAZE_ERROR_OUT_OF_MEMORY) return 12;
  release_kept_sample_blocks();
  return heap_in_use() <= before + (64u << 10) ? 0 : 13;
}

TEST(CApi, FailedAllocationReturnsOutOfMemoryAndLeaksNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes: 10 the small call failed, 11 no limit could be set, 12 the
  // status was not out of memory, 13 memory was kept.
  EXPECT_EXIT(std::_Exit(capped_call_exit_code()), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
