// Reuse of released large sample blocks: which requests a kept block
// serves, and when it goes back to the system.

#include "planes/sample_block.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace dehaze::detail;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

class KeptBlocks : public testing::Test {
 protected:
  void SetUp() override { release_kept_sample_blocks(); }
  void TearDown() override { release_kept_sample_blocks(); }
};

// A released block of 256 KiB or more serves a later request of its size or
// up to an eighth less, the smallest such block first; smaller blocks and
// requests that would waste more are left to the system.
TEST_F(KeptBlocks, ServeRequestsOfAboutTheirSize) {
  void* eight = allocate_sample_block(8 * kMiB);
  void* nine = allocate_sample_block(9 * kMiB);
  ASSERT_NE(eight, nullptr);
  ASSERT_NE(nine, nullptr);
  std::memset(eight, 1, 8 * kMiB);
  release_sample_block(nine);
  release_sample_block(eight);
  EXPECT_EQ(kept_sample_block_bytes(), 17 * kMiB);

  void* fits_both = allocate_sample_block(8 * kMiB - 4096);
  EXPECT_EQ(fits_both, eight);
  void* too_small = allocate_sample_block(7 * kMiB);
  EXPECT_NE(too_small, nine);
  EXPECT_EQ(kept_sample_block_bytes(), 9 * kMiB);
  void* fits_nine = allocate_sample_block(8 * kMiB);
  EXPECT_EQ(fits_nine, nine);
  EXPECT_EQ(kept_sample_block_bytes(), 0u);

  void* small = allocate_sample_block(128 * 1024);
  release_sample_block(small);
  EXPECT_EQ(kept_sample_block_bytes(), 0u);

  for (void* block : {fits_both, too_small, fits_nine}) release_sample_block(block);
  EXPECT_EQ(kept_sample_block_bytes(), 24 * kMiB);
  release_kept_sample_blocks();
  EXPECT_EQ(kept_sample_block_bytes(), 0u);
}

// A kept block that 64 later large allocations have not taken is freed,
// and no more than 1 GiB is kept at a time, the oldest blocks going first.
TEST_F(KeptBlocks, AreDroppedWhenUnusedOrTooMany) {
  release_sample_block(allocate_sample_block(8 * kMiB));
  for (int i = 0; i < 64; ++i) release_sample_block(allocate_sample_block(3 * kMiB));
  EXPECT_EQ(kept_sample_block_bytes(), 11 * kMiB);
  release_sample_block(allocate_sample_block(3 * kMiB));
  EXPECT_EQ(kept_sample_block_bytes(), 3 * kMiB);
  release_kept_sample_blocks();

  // Left to their first touch, these map no pages.
  std::vector<void*> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(allocate_sample_block(300 * kMiB, false));
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    release_sample_block(block);
  }
  EXPECT_EQ(kept_sample_block_bytes(), 900 * kMiB);
  void* again = allocate_sample_block(300 * kMiB, false);
  EXPECT_TRUE(again == blocks[1] || again == blocks[2] || again == blocks[3]);
  EXPECT_EQ(kept_sample_block_bytes(), 600 * kMiB);
  release_sample_block(again);
}

// Virtual memory in use by this process, in bytes.
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// With the address space limited, memory kept for reuse is given back
// before an allocation fails for want of it.
TEST_F(KeptBlocks, GiveWayToAnAllocationThatWouldFail) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reserves its own address space";
#endif
  const std::size_t in_use = address_space_in_use();
  ASSERT_GT(in_use, 0u);
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = in_use + 160 * kMiB;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        release_sample_block(allocate_sample_block(100 * kMiB, false));
        if (kept_sample_block_bytes() != 100 * kMiB) std::_Exit(4);
        void* other = allocate_sample_block(80 * kMiB, false);
        std::_Exit(other != nullptr && kept_sample_block_bytes() == 0 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
