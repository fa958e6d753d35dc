// Sample blocks of every size: small ones from malloc, large ones on a
// huge-page boundary; all released with free, all packed as before.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "planes/image.h"
#include "planes/plane.h"
#include "planes/sample_block.h"

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

bool huge_page_aligned(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) % kHugePage == 0;
}

// {rows, cols}: small, around the large-block size for bytes and doubles,
// and a 12 MP plane.
const int kShapes[][2] = {{3, 5}, {1000, 1000}, {1024, 4096}, {1024, 4097}, {3000, 4000}};

TEST(SampleBlock, EverySizeIsWritableAndFreedWithFree) {
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{4096}, kLargeBlock - 1, kLargeBlock,
                                  kLargeBlock + 4095, std::size_t{13} << 20}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    void* block = allocate_sample_block(bytes);
    ASSERT_NE(block, nullptr);
    if (bytes >= kLargeBlock) {
      EXPECT_TRUE(huge_page_aligned(block));
    }
    std::memset(block, 0x3c, bytes);
    EXPECT_EQ(static_cast<unsigned char*>(block)[bytes - 1], 0x3c);
    std::free(block);  // the sanitizer build checks that free matches the allocator
  }
}

TEST(SampleBlock, PlanesAndImagesStayPackedAtEverySize) {
  for (const auto& [rows, cols] : kShapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    const std::size_t samples = static_cast<std::size_t>(rows) * cols;

    BytePlane bytes = jd_allocu(rows, cols);
    RealPlane reals = jd_allocd(rows, cols);
    RealPlaneStack stack = jd_allocd_3(rows, cols);
    for (int i = 0; i < rows; i += rows / 3 + 1) {
      EXPECT_EQ(bytes[i], bytes[0] + static_cast<std::size_t>(i) * cols);
      EXPECT_EQ(reals[i], reals[0] + static_cast<std::size_t>(i) * cols);
      EXPECT_EQ(stack[1][i], stack[0][0] + (static_cast<std::size_t>(rows) + i) * cols);
    }
    if (samples + kSpareSamples >= kLargeBlock) {
      EXPECT_TRUE(huge_page_aligned(bytes[0]));
    }
    if ((samples + kSpareSamples) * sizeof(double) >= kLargeBlock) {
      EXPECT_TRUE(huge_page_aligned(reals[0]));
      EXPECT_TRUE(huge_page_aligned(stack[0][0]));
    }
    // Every sample is writable; the guard (where compiled in) checks at
    // release that the spare samples were not touched.
    std::memset(bytes[0], 0xa5, samples);
    for (std::size_t k = 0; k < samples; k += 4093) reals[0][k] = 1.5;
    reals[rows - 1][cols - 1] = 2.5;
    stack[1][rows - 1][cols - 1] = 3.5;
    release_plane(bytes);
    release_plane(reals);
    release_plane_stack(stack);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(reals, nullptr);
    EXPECT_EQ(stack, nullptr);

    Image* image = create_image(cols, rows, 3);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->widthStep, (static_cast<std::ptrdiff_t>(cols) * 3 + 3) / 4 * 4);
    std::memset(image->imageData, 0x11, static_cast<std::size_t>(image->widthStep) * rows);
    release_image(image);
    EXPECT_EQ(image, nullptr);
  }
}

TEST(SampleBlock, GuardCatchesAnOverrunOfALargePlane) {
  if (!plane_guard_enabled()) GTEST_SKIP() << "spare-sample guard not compiled in";
  EXPECT_DEATH(
      {
        BytePlane plane = jd_allocu(1024, 4097);
        plane[1023][4097] = 0;
        release_plane(plane);
      },
      "jd_allocu\\(1024, 4097\\)");
}

}  // namespace
