#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dehaze::stream {

// The bytes of one frame, on huge pages where the kernel gives them, with
// every page mapped before the frame is first read into: from the threads
// of the caller's task arena, which are idle while the first frames of a
// stream are read, rather than one fault at a time inside the reading
// thread's read() (on a virtual machine the first touch of fresh memory
// costs about a millisecond a megabyte on one thread).
class FrameBuffer {
 public:
  // Throws std::bad_alloc.
  explicit FrameBuffer(std::size_t bytes);

  std::uint8_t* get() const { return bytes_.get(); }

 private:
  struct Free {
    void operator()(std::uint8_t* block) const;
  };
  std::unique_ptr<std::uint8_t, Free> bytes_;
};

}  // namespace dehaze::stream
