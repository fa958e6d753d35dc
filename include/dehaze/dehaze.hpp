// dehaze: haze removal from photographs, C++ API.
//
// The same core as the C API (dehaze.h), with views over caller memory, an
// owning image, and errors as exceptions: std::invalid_argument for a bad
// view or option, std::bad_alloc when memory runs out. Safe to call from many
// threads at once; nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "dehaze/dehaze.h"

namespace dehaze {

// width x height pixels of `channels` interleaved 8-bit samples, rows
// `stride` bytes apart. Does not own the samples.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  int channels = 3;

  const std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
};

// The same over writable samples.
struct MutableImageView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  int channels = 3;

  std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
  operator ImageView() const { return {data, width, height, stride, channels}; }
};

// An owning image with packed rows (stride = width x channels), zero-filled
// when made.
class DEHAZE_API Image {
 public:
  Image() = default;
  // Throws std::invalid_argument for a negative size or a channel count
  // outside 1..4, std::bad_alloc when the samples cannot be allocated.
  Image(int width, int height, int channels = 3);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(width_) * channels_; }
  bool empty() const { return samples_.empty(); }

  std::uint8_t* data() { return samples_.data(); }
  const std::uint8_t* data() const { return samples_.data(); }
  std::uint8_t* row(int y) { return data() + static_cast<std::ptrdiff_t>(y) * stride(); }
  const std::uint8_t* row(int y) const {
    return data() + static_cast<std::ptrdiff_t>(y) * stride();
  }

  ImageView view() const { return {data(), width_, height_, stride(), channels_}; }
  MutableImageView view() { return {data(), width_, height_, stride(), channels_}; }

 private:
  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  std::vector<std::uint8_t> samples_;
};

struct Options {
  // 1 runs on the calling thread only, 0 on as many as the machine has,
  // N > 1 on at most N. The result never depends on it.
  int threads = 1;
  // Also return the stage images (Result::intermediates).
  bool intermediates = false;
  // Called with the airlight as soon as it is estimated, on the calling
  // thread, before the later stages run (a progress report); may be empty.
  std::function<void(int airlight)> on_airlight;
};

// The images between the stages, one 8-bit channel each, of the input's
// size.
struct Intermediates {
  Image min_channel;   // the darkest channel of each pixel
  Image veil;          // the atmospheric veil from the median filters
  Image filtered_min;  // the minimum channel after edge-preserving smoothing
  Image refined_veil;  // the veil refined under that guide: the haze map
};

struct Result {
  Image image;       // the restored image, 3 channels in the input's order
  int airlight = 0;  // the estimated brightness of the haze, 0..255
  std::optional<Intermediates> intermediates;  // when Options::intermediates
};

// Removes haze from a 3-channel image (BGR or RGB: the channel order is
// kept).
DEHAZE_API Result remove_haze(ImageView input, const Options& options = {});

// The same into caller memory of the input's size and 3 channels; `output`
// may be the input itself with the same stride, any other overlap is
// invalid. Bytes after 3 x width in an output row are never written.
// Options::intermediates is ignored here. Returns the airlight.
DEHAZE_API int remove_haze(ImageView input, MutableImageView output, const Options& options = {});

// Gives back to the system the working memory the library keeps mapped
// between calls, so that the next call of the same size does not fault in
// fresh pages. For a program done with haze removal, or about to need the
// memory for something else; a later call only maps its memory afresh.
DEHAZE_API void release_memory();

// "MAJOR.MINOR.PATCH".
inline std::string_view version() {
  return dehaze_version();
}

}  // namespace dehaze
