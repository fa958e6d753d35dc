// Plane layouts, release and the fatal failure of the allocators.

#include "planes/plane.h"
#include "planes/allocation_failure.h"
#include "planes/sample_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "support/run_tool.h"

using namespace dehaze::detail;

// Under AddressSanitizer an allocation beyond its limit must come back as
// null, as from the C library, so that the allocators' own failure shows.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

struct Size {
  int rows;
  int cols;
};

// Sizes whose row offsets must show a packed layout: the smallest, a single
// row, a single column and an odd size of both.
const Size kSizes[] = {{1, 1}, {1, 7}, {6, 1}, {3, 5}, {5, 3}, {11, 13}};

// Row i of a single plane starts i * cols samples after row 0, and every
// sample of the rows x cols area can be written and read back.
template <typename T>
void expect_packed(T** plane, int rows, int cols) {
  for (int i = 0; i < rows; ++i) {
    EXPECT_EQ(plane[i] - plane[0], static_cast<std::ptrdiff_t>(i) * cols) << "row " << i;
  }
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) plane[i][j] = static_cast<T>((i * cols + j) % 101);
  }
  for (int k = 0; k < rows * cols; ++k) {
    EXPECT_EQ(plane[0][k], static_cast<T>(k % 101)) << "sample " << k;
  }
}

TEST(PlaneLayout, BytePlaneRowsArePacked) {
  for (const Size size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
    BytePlane plane = jd_allocu(size.rows, size.cols);
    ASSERT_NE(plane, nullptr);
    expect_packed(plane, size.rows, size.cols);
    release_plane(plane);
    EXPECT_EQ(plane, nullptr);
  }
}

TEST(PlaneLayout, RealPlaneRowsArePacked) {
  for (const Size size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
    RealPlane plane = jd_allocd(size.rows, size.cols);
    ASSERT_NE(plane, nullptr);
    expect_packed(plane, size.rows, size.cols);
    release_plane(plane);
    EXPECT_EQ(plane, nullptr);
  }
}

TEST(PlaneLayout, ThreeByFiveRowsAtOffsetsZeroFiveTen) {
  BytePlane bytes = jd_allocu(3, 5);
  RealPlane reals = jd_allocd(3, 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bytes[i], bytes[0] + 5 * i);
    EXPECT_EQ(reals[i], reals[0] + 5 * i);
  }
  release_plane(bytes);
  release_plane(reals);
}

// Both planes of a stack share one block and one row-pointer array: plane
// 1 follows plane 0 without a gap, and stack entry 1 points into the array.
TEST(PlaneLayout, StackPlanesShareOneBlock) {
  RealPlaneStack two_by_three = jd_allocd_3(2, 3);
  double* block = two_by_three[0][0];
  EXPECT_EQ(two_by_three[0][1], block + 3);
  EXPECT_EQ(two_by_three[1][0], block + 6);
  EXPECT_EQ(two_by_three[1][1], block + 9);
  EXPECT_EQ(two_by_three[1], &two_by_three[0][2]);
  release_plane_stack(two_by_three);
  EXPECT_EQ(two_by_three, nullptr);

  for (const Size size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
    RealPlaneStack stack = jd_allocd_3(size.rows, size.cols);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack[1], stack[0] + size.rows);
    // The two planes read as one packed plane of 2 * rows rows.
    expect_packed(stack[0], 2 * size.rows, size.cols);
    release_plane_stack(stack);
    EXPECT_EQ(stack, nullptr);
  }
}

// Planes without samples (a reduced grid of a tiny image) still allocate
// and release; the guard build also checks their spare samples here.
TEST(PlaneLayout, EmptyPlanesAllocateAndRelease) {
  const Size kEmpty[] = {{0, 0}, {0, 9}, {4, 0}};
  for (const Size size : kEmpty) {
    SCOPED_TRACE(testing::Message() << size.rows << "x" << size.cols);
    BytePlane bytes = jd_allocu(size.rows, size.cols);
    RealPlane reals = jd_allocd(size.rows, size.cols);
    RealPlaneStack stack = jd_allocd_3(size.rows, size.cols);
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(reals, nullptr);
    ASSERT_NE(stack, nullptr);
    // With no columns every row starts at the block start.
    for (int i = 0; i < size.rows; ++i) {
      EXPECT_EQ(bytes[i], bytes[0]);
      EXPECT_EQ(reals[i], reals[0]);
    }
    release_plane(bytes);
    release_plane(reals);
    release_plane_stack(stack);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(reals, nullptr);
    EXPECT_EQ(stack, nullptr);
  }
}

// Lent memory hands out 64-byte aligned pieces off its front while they
// fit, and leaves the loan as it was when one does not.
TEST(LentMemory, TakesAlignedPiecesWhileTheyFit) {
  alignas(64) unsigned char block[512];
  const struct {
    std::size_t offset;  // where the loan starts in the block
    std::size_t bytes;   // its length
    std::size_t take;    // the piece asked for
    std::ptrdiff_t at;   // its expected offset in the block, -1 for none
  } kCases[] = {
      {0, 512, 512, 0}, {0, 512, 513, -1}, {1, 511, 448, 64}, {1, 511, 449, -1},
      {63, 449, 0, 64}, {0, 0, 0, 0},      {65, 10, 1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.bytes << " take " << c.take);
    LentMemory lent{block + c.offset, c.bytes};
    void* piece = take_lent(lent, c.take);
    if (c.at < 0) {
      EXPECT_EQ(piece, nullptr);
      EXPECT_EQ(lent.data, block + c.offset);
      EXPECT_EQ(lent.bytes, c.bytes);
    } else {
      EXPECT_EQ(piece, block + c.at);
      EXPECT_EQ(lent.data, block + c.at + c.take);
      EXPECT_EQ(static_cast<unsigned char*>(lent.data) + lent.bytes, block + c.offset + c.bytes);
    }
  }
  LentMemory none;
  EXPECT_EQ(take_lent(none, 0), nullptr);
}

TEST(PlaneLayout, ReleasingNullHandlesDoesNothing) {
  BytePlane bytes = nullptr;
  RealPlane reals = nullptr;
  RealPlaneStack stack = nullptr;
  release_plane(bytes);
  release_plane(reals);
  release_plane_stack(stack);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(reals, nullptr);
  EXPECT_EQ(stack, nullptr);
}

struct FailureCase {
  const char* name;
  std::function<void()> allocate;
  const char* message;
};

constexpr char kAllocuMessage[] = "jd_allocu() fail, Memory is too huge, fail.\n";
constexpr char kAllocdMessage[] = "jd_allocd() fail, Memory is too huge, fail.\n";
constexpr char kAllocd3Message[] = "jd_allocd_3() fail, Memory is too huge, fail.\n";

// Byte counts beyond any address space, some of which also overflow 64
// bits, and negative sizes.
const FailureCase kFailures[] = {
    {"bytes_beyond_address_space", [] { jd_allocu(INT_MAX, INT_MAX); }, kAllocuMessage},
    {"bytes_negative_rows", [] { jd_allocu(-1, 5); }, kAllocuMessage},
    {"doubles_beyond_address_space", [] { jd_allocd(1 << 24, 1 << 22); }, kAllocdMessage},
    {"doubles_count_overflows", [] { jd_allocd(INT_MAX, INT_MAX); }, kAllocdMessage},
    {"doubles_negative_cols", [] { jd_allocd(3, -2); }, kAllocdMessage},
    {"stack_beyond_address_space", [] { jd_allocd_3(1 << 24, 1 << 20); }, kAllocd3Message},
    {"stack_count_overflows", [] { jd_allocd_3(INT_MAX, INT_MAX); }, kAllocd3Message},
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class AllocationFailure : public testing::TestWithParam<FailureCase> {};

// A failed allocation throws the allocator's message for the command to
// print, as the std::bad_alloc that every other caller catches, and keeps
// nothing (the leak checker of the sanitizer runs sees to that).
TEST_P(AllocationFailure, ThrowsTheAllocatorsMessage) {
  try {
    GetParam().allocate();
    ADD_FAILURE() << "the allocator returned";
  } catch (const PlaneAllocationFailure& failure) {
    EXPECT_STREQ(failure.what(), GetParam().message);
    const std::bad_alloc& as_bad_alloc = failure;
    EXPECT_STREQ(as_bad_alloc.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Planes, AllocationFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
