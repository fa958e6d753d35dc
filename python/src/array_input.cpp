#include "array_input.h"

#include <climits>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace dehaze::python {
namespace {

std::string shape_of(const py::array& array) {
  std::string shape = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) shape += ", ";
    shape += std::to_string(array.shape(axis));
  }
  return shape + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

ArrayInput::ArrayInput(const py::handle& image) {
  if (!py::isinstance<py::array>(image)) {
    throw py::type_error(std::string(kExpectedImage) + ", got " +
                         py::str(py::type::handle_of(image).attr("__name__")).cast<std::string>());
  }
  array_ = py::reinterpret_borrow<py::array>(image);
  if (!py::isinstance<py::array_t<std::uint8_t>>(array_)) {
    throw py::type_error(std::string(kExpectedImage) + ", got dtype " +
                         py::str(array_.dtype()).cast<std::string>());
  }
  if (array_.ndim() != 3 || array_.shape(2) != 3) {
    throw py::value_error(std::string(kExpectedImage) + ", got shape " + shape_of(array_));
  }
  const py::ssize_t height = array_.shape(0);
  const py::ssize_t width = array_.shape(1);
  if (height == 0 || width == 0) {
    throw py::value_error(std::string(kExpectedImage) + " with H, W >= 1, got shape " +
                          shape_of(array_));
  }
  if (height > INT_MAX || width > INT_MAX / 3) {
    throw py::value_error(std::string(kExpectedImage) + ", got shape " + shape_of(array_) +
                          ", too large");
  }

  view_.width = static_cast<int>(width);
  view_.height = static_cast<int>(height);
  view_.channels = 3;
  const py::ssize_t row_bytes = width * 3;
  const bool packed_pixels = array_.strides(2) == 1 && (width == 1 || array_.strides(1) == 3);
  const bool separate_rows = height == 1 || array_.strides(0) >= row_bytes;
  if (packed_pixels && separate_rows) {
    view_.data = static_cast<const std::uint8_t*>(array_.data());
    view_.stride = height == 1 ? row_bytes : array_.strides(0);
  } else {
    needs_copy_ = true;
  }
}

void ArrayInput::pack() {
  if (!needs_copy_) return;
  copy_ = Image(view_.width, view_.height, 3);
  const auto* base = static_cast<const std::uint8_t*>(array_.data());
  const py::ssize_t row_step = array_.strides(0);
  const py::ssize_t pixel_step = array_.strides(1);
  const py::ssize_t channel_step = array_.strides(2);
  for (int y = 0; y < view_.height; ++y) {
    const std::uint8_t* source_row = base + y * row_step;
    std::uint8_t* target = copy_.row(y);
    for (int x = 0; x < view_.width; ++x) {
      const std::uint8_t* pixel = source_row + x * pixel_step;
      target[0] = pixel[0];
      target[1] = pixel[channel_step];
      target[2] = pixel[2 * channel_step];
      target += 3;
    }
  }
  view_ = copy_.view();
  needs_copy_ = false;
}

}  // namespace dehaze::python
