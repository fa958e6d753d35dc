#pragma once

#include <pybind11/numpy.h>

#include "dehaze/dehaze.hpp"

namespace dehaze::python {

// The pixels of a numpy uint8 array of shape (H, W, 3) as the library reads
// them: a view of the array itself when its pixels are packed (3 bytes
// apart, channels 1 byte apart, rows at any stride that does not overlap),
// else a packed copy made by `pack`.
class ArrayInput {
 public:
  // Throws pybind11::type_error for anything but a uint8 numpy array and
  // pybind11::value_error for any shape but (H, W, 3) with H, W >= 1.
  explicit ArrayInput(const pybind11::handle& image);

  // Makes the packed copy if one is needed. Touches no Python object, so it
  // may run with the GIL released while this object keeps the array alive.
  void pack();

  int width() const { return view_.width; }
  int height() const { return view_.height; }
  // Valid after pack().
  ImageView view() const { return view_; }

 private:
  pybind11::array array_;
  ImageView view_;
  bool needs_copy_ = false;
  Image copy_;
};

// The message every input error starts with.
inline constexpr char kExpectedImage[] = "expected a numpy uint8 array of shape (H, W, 3)";

}  // namespace dehaze::python
