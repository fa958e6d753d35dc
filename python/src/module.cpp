// The Python module `dehaze._dehaze`: numpy images in, numpy images out,
// files through the project's reader and writer. Every call releases the GIL
// while the library works, so Python threads dehaze side by side.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "array_input.h"
#include "dehaze/dehaze.hpp"
#include "file_processing.h"

namespace py = pybind11;

namespace {

// A numpy array over the samples of `image`, which it then owns: (H, W) for
// one channel, (H, W, C) for more, C-contiguous.
py::array_t<std::uint8_t> to_array(dehaze::Image&& image) {
  auto owned = std::make_unique<dehaze::Image>(std::move(image));
  const dehaze::Image& pixels = *owned;
  std::vector<py::ssize_t> shape{pixels.height(), pixels.width()};
  if (pixels.channels() > 1) shape.push_back(pixels.channels());
  py::capsule release(owned.get(), [](void* image) { delete static_cast<dehaze::Image*>(image); });
  owned.release();
  return py::array_t<std::uint8_t>(shape, pixels.data(), release);
}

py::str filesystem_string(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetObject(PyExc_OSError, filesystem_string(message).ptr());
  throw py::error_already_set();
}

py::tuple remove_haze(const py::handle& image, int threads, bool return_veil) {
  dehaze::python::ArrayInput input(image);
  dehaze::Options options;
  options.threads = threads;
  if (!return_veil) {
    // Straight into the array returned, which needs no zero-filling first.
    py::array_t<std::uint8_t> restored({input.height(), input.width(), 3});
    const dehaze::MutableImageView output{restored.mutable_data(), input.width(), input.height(),
                                          restored.strides(0), 3};
    int airlight = 0;
    {
      const py::gil_scoped_release release;
      input.pack();
      airlight = dehaze::remove_haze(input.view(), output, options);
    }
    return py::make_tuple(restored, airlight);
  }
  options.intermediates = true;
  dehaze::Result result;
  {
    const py::gil_scoped_release release;
    input.pack();
    result = dehaze::remove_haze(input.view(), options);
  }
  return py::make_tuple(to_array(std::move(result.image)), result.airlight,
                        to_array(std::move(result.intermediates->refined_veil)));
}

int process_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                 int quality) {
  if (quality < 1 || quality > 100) {
    throw py::value_error("quality must be 1..100, got " + std::to_string(quality));
  }
  std::string error;
  std::optional<int> airlight;
  {
    const py::gil_scoped_release release;
    airlight = dehaze::python::process_file(source.string(), destination.string(), quality, error);
  }
  if (!airlight) raise_os_error(error);
  return *airlight;
}

constexpr char kRemoveHazeDoc[] = R"(remove_haze(image, threads=1, *, return_veil=False)

Removes haze from one image.

image: numpy uint8 array of shape (H, W, 3), with any strides (views,
    crops, the first three channels of a BGRA array). The three channels are
    treated alike, so BGR and RGB both work and the result keeps the order;
    BGR (as OpenCV decodes) gives exactly the bytes of the `dehaze` command.
threads: 1 runs on the calling thread only, 0 on as many as the machine
    has, N > 1 on at most N. The result never depends on it.
return_veil: also return the refined veil (the haze map).

Returns (result, airlight), or (result, airlight, veil) with return_veil:
result a new C-contiguous (H, W, 3) uint8 array, airlight the estimated
brightness of the haze (0..255), veil a new (H, W) uint8 array.

Raises TypeError for anything but a numpy uint8 array, ValueError for any
other shape, an empty image or a negative thread count, MemoryError when
memory runs out. The GIL is released while the image is processed.)";

constexpr char kProcessFileDoc[] = R"(process_file(src, dst, quality=95)

Reads the image file `src`, removes its haze and writes the result to `dst`
in the format of its extension, keeping the metadata the format can carry.
`quality` (1..100) applies to lossy formats. `dst` appears whole or not at
all, and an earlier file there is replaced only on success.

Returns the airlight (0..255). Raises OSError, its message naming the
file ("cannot read 'SRC': REASON" or "cannot write 'DST': REASON"), when
`src` cannot be read or `dst` cannot be written, ValueError for a quality
outside 1..100. The GIL is released while
the file is read, processed and written.)";

}  // namespace

PYBIND11_MODULE(_dehaze, module) {
  // Each docstring starts with its own signature line, in Python's terms.
  py::options options;
  options.disable_function_signatures();
  module.doc() = "Haze removal from photographs: numpy images and image files.";
  module.attr("__version__") = dehaze_version();
  module.def("remove_haze", &remove_haze, py::arg("image"), py::arg("threads") = 1, py::kw_only(),
             py::arg("return_veil") = false, kRemoveHazeDoc);
  module.def("process_file", &process_file, py::arg("src"), py::arg("dst"), py::arg("quality") = 95,
             kProcessFileDoc);
}
