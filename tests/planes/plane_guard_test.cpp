// The spare-sample guard: a write just past a plane's last sample must end
// the process at release with a message naming the allocator. (Every other
// test that releases planes shows that in-bounds writes pass the guard.)

#include <gtest/gtest.h>

#include <functional>

#include "planes/plane.h"

using namespace dehaze::detail;

namespace {

struct OverrunCase {
  const char* name;
  const char* allocator;  // expected in the message
  std::function<void()> overrun;
};

void PrintTo(const OverrunCase& overrun, std::ostream* os) {
  *os << overrun.name;
}

class PlaneGuard : public testing::TestWithParam<OverrunCase> {
 protected:
  void SetUp() override {
    if (!plane_guard_enabled()) GTEST_SKIP() << "spare-sample guard not compiled in";
  }
};

// Each case allocates a plane, writes one sample beyond its end (or, for
// last_spare, into the last spare sample) and releases it.
const OverrunCase kOverruns[] = {
    {"bytes_one_past_end", "jd_allocu\\(3, 5\\)",
     [] {
       BytePlane plane = jd_allocu(3, 5);
       plane[2][5] = 7;
       release_plane(plane);
     }},
    {"bytes_last_spare", "jd_allocu\\(3, 5\\)",
     [] {
       BytePlane plane = jd_allocu(3, 5);
       plane[0][15 + kSpareSamples - 1] = 0;
       release_plane(plane);
     }},
    {"doubles_one_past_end", "jd_allocd\\(4, 3\\)",
     [] {
       RealPlane plane = jd_allocd(4, 3);
       plane[3][3] = 0.5;
       release_plane(plane);
     }},
    {"stack_past_plane_1", "jd_allocd_3\\(2, 3\\)",
     [] {
       RealPlaneStack stack = jd_allocd_3(2, 3);
       stack[1][1][3] = 1.0;
       release_plane_stack(stack);
     }},
    // A plane of 0 rows has its spare samples at the block start.
    {"zero_rows", "jd_allocu\\(0, 9\\)",
     [] {
       BytePlane plane = jd_allocu(0, 9);
       plane[0][0] = 1;
       release_plane(plane);
     }},
    {"zero_row_stack", "jd_allocd_3\\(0, 4\\)",
     [] {
       RealPlaneStack stack = jd_allocd_3(0, 4);
       stack[0][0][0] = 2.0;
       release_plane_stack(stack);
     }},
};

TEST_P(PlaneGuard, OverrunAbortsAtRelease) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().overrun(), std::string("plane guard: .*") + GetParam().allocator);
}

INSTANTIATE_TEST_SUITE_P(Planes, PlaneGuard, testing::ValuesIn(kOverruns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
