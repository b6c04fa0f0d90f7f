// The _creader extension module: the Python face of the transport library.
//
// `Frame` is one decoded message as Python sees it (read-only fields and a
// zero-copy payload view); `deframe` decodes the messages of a captured byte
// stream. The interpreter lock is released around all decoding and waiting.
//
// Everything here is internal to this unit; the only exported symbol is
// PyInit__creader.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "codec/frame.h"
#include "transport/framing.h"

namespace py = pybind11;

namespace {

using kavro_schema::wire::Message;

// Bytes taken from a Python bytes, bytearray or str (as UTF-8), copied once
// straight into the vector the decoder works on.
struct ByteInput {
  std::vector<uint8_t> bytes;
};

// One received message. Python cannot construct one; it is made only by
// moving a decoded message into it.
class Frame {
 public:
  explicit Frame(Message&& message) : message_(std::move(message)) {}

  uint32_t stream_id() const { return message_.stream_id; }
  uint32_t seq() const { return message_.seq; }

  // seconds * 1e9 + nanos with the nanoseconds sign-extended and added
  // unchanged; computed in unsigned arithmetic so that overflow wraps.
  int64_t ts_ns() const {
    const uint64_t seconds = static_cast<uint64_t>(message_.ts_seconds);
    const uint64_t nanos = static_cast<uint64_t>(static_cast<int64_t>(message_.ts_nanos));
    return static_cast<int64_t>(seconds * 1000000000ULL + nanos);
  }

  const std::string& payload_bytes() const { return message_.payload.str(); }

 private:
  Message message_;
};

py::list FramesToList(std::vector<Message>&& messages) {
  py::list list(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    py::object frame = py::cast(Frame(std::move(messages[i])), py::return_value_policy::move);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), frame.release().ptr());
  }
  return list;
}

py::tuple Deframe(ByteInput data) {
  std::vector<uint8_t>& buf = data.bytes;
  const std::size_t total = buf.size();
  std::vector<Message> messages;
  {
    py::gil_scoped_release release;
    messages = kavro_schema::transport::ExtractFrames(buf);
  }
  py::list frames = FramesToList(std::move(messages));
  const std::size_t consumed = total - buf.size();
  return py::make_tuple(std::move(frames), consumed);
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<ByteInput> {
  PYBIND11_TYPE_CASTER(ByteInput, const_name("bytes | bytearray | str"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
      data = PyBytes_AS_STRING(obj);
      size = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
      data = PyByteArray_AS_STRING(obj);
      size = PyByteArray_GET_SIZE(obj);
    } else if (PyUnicode_Check(obj)) {
      data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (data == nullptr) {
        PyErr_Clear();  // not encodable as UTF-8: reported as a TypeError
        return false;
      }
    } else {
      return false;
    }
    value.bytes.assign(reinterpret_cast<const uint8_t*>(data),
                       reinterpret_cast<const uint8_t*>(data) + size);
    return true;
  }
};

}  // namespace pybind11::detail

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kavro_schema.";

  py::class_<Frame>(m, "Frame", py::buffer_protocol())
      .def_buffer([](Frame& frame) -> py::buffer_info {
        const std::string& bytes = frame.payload_bytes();
        return py::buffer_info(const_cast<char*>(bytes.data()), 1,
                               py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(bytes.size())}, {1},
                               /*readonly=*/true);
      })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload", [](py::object self) {
        // The view holds a reference to the frame, so the bytes outlive any
        // other reference the caller keeps.
        PyObject* view = PyMemoryView_FromObject(self.ptr());
        if (view == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(view);
      });

  m.def("deframe", &Deframe, py::arg("data"));
}
