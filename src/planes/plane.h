#pragma once

#include <cstdint>

namespace dehaze::detail {

// Row-indexed planes. A handle is the address of an array of row pointers;
// all samples live in one packed block (row i at block + i * cols) followed
// by kSpareSamples samples that nothing reads or writes. A plane does not
// know its size: callers pass rows and cols beside the handle.
using BytePlane = std::uint8_t**;
using RealPlane = double**;
// Two planes of doubles sharing one block and one row-pointer array; entry
// p is plane p's handle and is never released on its own.
using RealPlaneStack = double***;

inline constexpr int kSpareSamples = 10;

// Allocators, rows first. They return a complete plane or throw
// PlaneAllocationFailure with their message (planes/allocation_failure.h),
// having freed whatever they had taken; they never return null. Samples are
// not initialised.
BytePlane jd_allocu(int rows, int cols);
RealPlane jd_allocd(int rows, int cols);
RealPlaneStack jd_allocd_3(int rows, int cols);

// Free the block (reached through row 0), then the row-pointer array, and
// null the handle. A null handle is left alone.
void release_plane(BytePlane& plane);
void release_plane(RealPlane& plane);
// Frees the shared block, the shared row-pointer array and the stack array,
// and nulls the handle. A null handle is left alone.
void release_plane_stack(RealPlaneStack& stack);

// Owns a plane for one scope, so that it is released when an exception
// unwinds through it too.
template <typename Plane>
class PlaneOwner {
 public:
  explicit PlaneOwner(Plane plane) : plane_(plane) {}
  ~PlaneOwner() { release_plane(plane_); }
  PlaneOwner(const PlaneOwner&) = delete;
  PlaneOwner& operator=(const PlaneOwner&) = delete;
  Plane get() const { return plane_; }

 private:
  Plane plane_;
};

// True when this build fills the spare samples of every plane with a
// sentinel at allocation and checks it at release (Debug and sanitizer
// builds, or DEHAZE_GUARD_PLANES). A damaged sentinel means something wrote
// past the plane's last sample: release then reports the allocator and the
// plane's size on standard error and aborts.
bool plane_guard_enabled();

}  // namespace dehaze::detail
