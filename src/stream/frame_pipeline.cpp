#include "stream/frame_pipeline.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "dehaze/dehaze.h"
#include "stream/frame_buffer.h"
#include "stream/frame_io.h"

namespace dehaze::stream {
namespace {

struct Frame {
  explicit Frame(std::size_t bytes) : pixels(bytes) {}

  FrameBuffer pixels;  // the input, then the result in place
  std::uint64_t index = 0;
  int status = DEHAZE_OK;
  int airlight = 0;
  double seconds = 0;
};

// The frames of a stream, made on demand and reused once written, so that
// there are never more than the pipeline holds at once.
class FramePool {
 public:
  explicit FramePool(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}

  // Throws std::bad_alloc.
  Frame* take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        Frame* frame = idle_.back();
        idle_.pop_back();
        return frame;
      }
    }
    auto frame = std::make_unique<Frame>(frame_bytes_);
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.reserve(frames_.size() + 1);
    frames_.push_back(std::move(frame));
    return frames_.back().get();
  }

  // Never allocates: take() reserved room for every frame.
  void give_back(Frame* frame) {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(frame);
  }

 private:
  std::size_t frame_bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<Frame*> idle_;
};

// Processor time of the calling thread: what a frame costs, however busy
// the machine is (the dehaze command reports its processor time too).
double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Thrown by the pipeline's stages to end it early; the outcome is recorded
// before.
struct StopStream {};

}  // namespace

StreamOutcome run_stream(int input_fd, int output_fd, FrameSize size, int jobs, StatsFile* stats) {
  const std::size_t frame_bytes =
      static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3;
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(size.width) * 3;
  // The reader and the writer run at the same time: each records how it
  // stopped on its own, and a failed output outranks the input's end.
  StreamOutcome input_end;
  StreamOutcome output_end;
  bool output_failed = false;
  FramePool pool(frame_bytes);
  // Raised when the output fails, so that a read waiting for input gives up.
  std::atomic<bool> stopping{false};
  std::uint64_t frames_read = 0;

  const auto read_stage = [&](tbb::flow_control& control) -> Frame* {
    Frame* frame = nullptr;
    try {
      frame = pool.take();
    } catch (const std::bad_alloc&) {
      input_end.end = StreamEnd::out_of_memory;
      control.stop();
      return nullptr;
    }
    const ReadResult read = read_frame(input_fd, frame->pixels.get(), frame_bytes, stopping);
    if (read.bytes == frame_bytes) {
      frame->index = frames_read++;
      return frame;
    }
    pool.give_back(frame);
    if (!stopping) {
      if (read.error != 0) {
        input_end.end = StreamEnd::read_failed;
        input_end.error = read.error;
      } else if (read.bytes > 0) {
        input_end.end = StreamEnd::partial_frame;
        input_end.partial_bytes = read.bytes;
      }
    }
    control.stop();
    return nullptr;
  };

  const auto dehaze_stage = [&](Frame* frame) -> Frame* {
    const double start = thread_seconds();
    std::uint8_t* pixels = frame->pixels.get();
    // One thread per frame: the frames in flight keep the cores busy.
    frame->status = dehaze_remove_haze(pixels, stride, size.width, size.height, pixels, stride, 1,
                                       &frame->airlight);
    frame->seconds = thread_seconds() - start;
    return frame;
  };

  const auto write_stage = [&](Frame* frame) {
    const auto fail = [&](StreamEnd end, int error) {
      output_end.end = end;
      output_end.error = error;
      output_failed = true;
      stopping = true;
      throw StopStream{};
    };
    if (frame->status == DEHAZE_ERROR_OUT_OF_MEMORY) fail(StreamEnd::out_of_memory, 0);
    if (frame->status != DEHAZE_OK) fail(StreamEnd::library_failed, frame->status);
    const int error = write_all(output_fd, frame->pixels.get(), frame_bytes);
    if (error == EPIPE) fail(StreamEnd::output_closed, error);
    if (error != 0) fail(StreamEnd::write_failed, error);
    ++output_end.frames_written;
    if (stats != nullptr && !stats->add(frame->index, frame->airlight, frame->seconds)) {
      fail(StreamEnd::stats_failed, 0);
    }
    pool.give_back(frame);
  };

  // `jobs` frames are processed at once, on no more threads than there are
  // cores. A few more may be held: one being read, and finished ones that
  // wait for an earlier, slower frame to be written first, so that such a
  // wait does not leave a core idle.
  tbb::task_arena arena(std::min(jobs, tbb::info::default_concurrency()));
  const std::size_t frames_held = static_cast<std::size_t>(jobs) + kFramesBeyondJobs;
  try {
    arena.execute([&] {
      tbb::parallel_pipeline(
          frames_held,
          tbb::make_filter<void, Frame*>(tbb::filter_mode::serial_in_order, read_stage) &
              tbb::make_filter<Frame*, Frame*>(tbb::filter_mode::parallel, dehaze_stage) &
              tbb::make_filter<Frame*, void>(tbb::filter_mode::serial_in_order, write_stage));
    });
  } catch (const StopStream&) {
  }
  if (output_failed) return output_end;
  input_end.frames_written = output_end.frames_written;
  return input_end;
}

}  // namespace dehaze::stream
