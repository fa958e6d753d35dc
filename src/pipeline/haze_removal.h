#pragma once

#include "pipeline/context.h"
#include "planes/image.h"

namespace dehaze::detail {

// Runs the whole haze removal of `input` (8-bit, interleaved channels, the
// context's size): allocates the context's six buffers, then minimum
// channel and airlight (passed to context.on_airlight), veil, self-guided
// and guided bilateral filtering, transmission and recovery. Returns the
// airlight; context.output_image then holds the restored image. Prints
// nothing; a failed allocation throws std::bad_alloc (a plane allocator's
// PlaneAllocationFailure among them), and the context still owns what it
// has, for release_context.
int run_haze_removal(const Image& input, HazeRemovalContext& context);

// Frees whatever the context owns and nulls its handles; the sizes keep
// their values. Safe in any state, and a second call frees nothing.
void release_context(HazeRemovalContext& context);

// Binds release_context to a scope, so the context is also released when
// an exception unwinds through it.
class ContextRelease {
 public:
  explicit ContextRelease(HazeRemovalContext& context) : context_(context) {}
  ~ContextRelease() { release_context(context_); }
  ContextRelease(const ContextRelease&) = delete;
  ContextRelease& operator=(const ContextRelease&) = delete;

 private:
  HazeRemovalContext& context_;
};

}  // namespace dehaze::detail
