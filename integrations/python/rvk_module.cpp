// rvk._rvk: numpy arrays and bytes over the library's C interface. The
// package's __init__.py re-exports these functions as rvk.encode, rvk.decode
// and rvk.read_info.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rvk/rvk.h"

namespace py = pybind11;

namespace {

// rvk.Error. The module's attribute owns the type; this extra reference is
// never dropped, so the pointer outlives every call even during shutdown.
PyObject* errorType = nullptr;

// Raises rvk.Error with the library's message and the code in .status.
[[noreturn]] void RaiseStatus(int status) {
  py::object type = py::reinterpret_borrow<py::object>(errorType);
  py::object error = type(rvk_status_string(status));
  error.attr("status") = status;
  PyErr_SetObject(errorType, error.ptr());
  throw py::error_already_set();
}

struct FreeDeleter {
  void operator()(uint8_t* p) const noexcept { rvk_free(p); }
};
using LibraryBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A borrowed view of a bytes-like object. While it is held, the object can
// neither be resized nor freed, so its bytes stay put with the GIL released.
class BufferView {
 public:
  explicit BufferView(const py::object& data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

int ParseLevel(const py::handle& level) {
  if (py::isinstance<py::str>(level)) {
    const std::string name = level.cast<std::string>();
    if (name == "fastest") return 0;
    if (name == "default") return 2;
    if (name == "maximal") return 3;
    throw py::value_error("level must be \"fastest\", \"default\", \"maximal\" or 0..3, not \"" + name + "\"");
  }
  // Any integer, numpy's included, but not a bool: level=True is a mistake.
  if (PyBool_Check(level.ptr()) || !PyIndex_Check(level.ptr()))
    throw py::type_error("level must be a str or an int, not " +
                         std::string(Py_TYPE(level.ptr())->tp_name));
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(level.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < 0 || value > 3)
    throw py::value_error("level must be \"fastest\", \"default\", \"maximal\" or 0..3, not " +
                          py::str(index).cast<std::string>());
  return static_cast<int>(value);
}

std::string ShapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(array.shape(i));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// Pixels as the library reads them: rows of packed R,G,B bytes, each row at
// a fixed non-negative distance from the previous. Any other layout (a
// column slice, a flipped view, Fortran order) is copied first.
struct PixelRows {
  py::array array;  // keeps the pixels alive while the GIL is released
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

PixelRows CheckPixels(const py::object& image) {
  py::array array = py::array::ensure(image);
  if (!array) throw py::type_error("image must be a numpy array (or convertible to one)");
  if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1)
    throw py::type_error("image must have dtype uint8, not " + py::str(array.dtype()).cast<std::string>());
  if (array.ndim() != 3 || array.shape(2) != 3)
    throw py::value_error("image must have shape (height, width, 3), not " + ShapeText(array));
  if (array.shape(0) > UINT32_MAX || array.shape(1) > UINT32_MAX) RaiseStatus(RVK_ERROR_IMAGE_TOO_LARGE);

  PixelRows rows;
  rows.height = static_cast<uint32_t>(array.shape(0));
  rows.width = static_cast<uint32_t>(array.shape(1));
  const py::ssize_t rowBytes = 3 * array.shape(1);
  const bool packedPixels = array.strides(2) == 1 && (rows.width <= 1 || array.strides(1) == 3);
  const bool rowsApart = rows.height <= 1 || array.strides(0) >= rowBytes;
  if (!packedPixels || !rowsApart) {
    array = py::module_::import("numpy").attr("ascontiguousarray")(array);
    rows.stride = static_cast<size_t>(rowBytes);
  } else {
    rows.stride = rows.height <= 1 ? static_cast<size_t>(rowBytes) : static_cast<size_t>(array.strides(0));
  }
  rows.array = array;
  return rows;
}

py::bytes Encode(const py::object& image, const py::object& level, bool replacement, bool statistics,
                 bool colorModel) {
  rvk_encode_options options;
  rvk_encode_options_init(&options);
  options.level = ParseLevel(level);
  options.no_replacement_analysis = replacement ? 0 : 1;
  options.statistical_split = statistics ? 1 : 0;
  options.no_color_model = colorModel ? 0 : 1;
  const PixelRows rows = CheckPixels(image);
  const uint8_t* pixels = static_cast<const uint8_t*>(rows.array.data());

  uint8_t* out = nullptr;
  size_t size = 0;
  int status;
  {
    py::gil_scoped_release release;
    status = rvk_encode_rgb(pixels, rows.width, rows.height, rows.stride, &options, &out, &size);
  }
  LibraryBuffer owned(out);
  if (status != RVK_OK) RaiseStatus(status);
  return py::bytes(reinterpret_cast<const char*>(owned.get()), size);
}

py::array Decode(const py::object& data) {
  uint8_t* rgb = nullptr;
  uint32_t width = 0, height = 0;
  int status;
  {
    BufferView view(data);
    py::gil_scoped_release release;
    status = rvk_decode_rgb(view.data(), view.size(), &rgb, &width, &height);
  }
  LibraryBuffer owned(rgb);
  if (status != RVK_OK) RaiseStatus(status);
  // numpy takes the library's buffer as it is; the capsule frees it with the array.
  py::capsule owner(owned.get(), [](void* p) { rvk_free(p); });
  owned.release();
  const py::ssize_t h = height, w = width;
  return py::array_t<uint8_t>({h, w, py::ssize_t{3}}, {3 * w, py::ssize_t{3}, py::ssize_t{1}}, rgb, owner);
}

py::tuple ReadInfo(const py::object& data) {
  BufferView view(data);
  uint32_t width = 0, height = 0;
  const int status = rvk_read_info(view.data(), view.size(), &width, &height);
  if (status != RVK_OK) RaiseStatus(status);
  return py::make_tuple(width, height);
}

}  // namespace

PYBIND11_MODULE(_rvk, m) {
  m.doc() = "RVK-LS lossless image codec: the compiled core of the rvk package.";

  errorType = PyErr_NewExceptionWithDoc(
      "rvk.Error",
      "The codec refused the data or the image.\n\n"
      "str(error) is the library's message, the one the encoder and decoder\n"
      "programs print; error.status is its status code (the rvk_status values of\n"
      "rvk.h, e.g. 103 for \"Invalid CRC\").",
      PyExc_ValueError, nullptr);
  if (errorType == nullptr) throw py::error_already_set();
  Py_INCREF(errorType);  // the module's attribute below takes the other reference
  m.attr("Error") = py::reinterpret_steal<py::object>(errorType);
  m.attr("__version__") = rvk_version();

  m.def("encode", &Encode, py::arg("image"), py::arg("level") = "default", py::arg("replacement") = true,
        py::arg("statistics") = false, py::arg("color_model") = true,
        R"(Encodes an image to the bytes of a complete RVK-LS file.

image: a (height, width, 3) uint8 array of R, G, B, rows top to bottom, in any
    memory layout (packed pixels are read in place, anything else is copied);
    an empty image (0 width or height) is allowed.
level: "fastest" (0), "default" (2), "maximal" (3), or an int 0..3.
replacement: False codes every match found as a copy (the encoder's -R).
statistics: True splits blocks where their statistics change (-S).
color_model: False codes the channels as they are, without the colour model (-C).

The bytes are exactly those the encoder program writes for the same pixels and
options. The GIL is released while encoding. Raises TypeError or ValueError for
an unsuitable array and rvk.Error when the library refuses the image.)");

  m.def("decode", &Decode, py::arg("data"),
        R"(Decodes a complete RVK-LS file to a (height, width, 3) uint8 array.

data: any bytes-like object (bytes, bytearray, memoryview, mmap, ...).
The array owns the decoded pixels without a copy. The GIL is released while
decoding. Raises rvk.Error for damaged or unsupported data.)");

  m.def("read_info", &ReadInfo, py::arg("data"),
        R"(Returns (width, height) from the signature and header of an RVK-LS file.

Only the first bytes are needed (36 for a well-formed file); the header's CRC
is checked. Raises rvk.Error for a damaged header or an image decode() cannot
produce.)");
}
