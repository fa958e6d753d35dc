#pragma once

#include <new>

#include "dehaze/dehaze.h"

namespace dehaze::detail {

// Thrown by the plane allocators when their memory is not there. what() is
// the allocator's own message, with its line end, which the command prints
// as it is; every other caller treats it as the std::bad_alloc it is.
// Exported, so that the command can tell it apart across the shared
// library's boundary.
class DEHAZE_API PlaneAllocationFailure : public std::bad_alloc {
 public:
  explicit PlaneAllocationFailure(const char* message) : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;  // a string literal of the allocator's
};

}  // namespace dehaze::detail
