#include "frame.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace kavro_schema::binding {
namespace {

using wire::Message;

// One received message. Made only by moving a decoded message into it; it is
// immutable afterwards.
class Frame {
 public:
  explicit Frame(Message&& message) : message_(std::move(message)) {}

  uint32_t stream_id() const { return message_.stream_id; }
  uint32_t seq() const { return message_.seq; }

  // As the column path has it: saturated beyond the 64-bit range.
  int64_t ts_ns() const { return wire::TimestampNs(message_.ts_seconds, message_.ts_nanos); }

  int64_t rx_ns() const { return message_.rx_ns; }

  const std::string& payload_bytes() const { return message_.payload.str(); }

  const Message& message() const { return message_; }

 private:
  Message message_;
};

// The Python Frame object holds its Frame inline: creating one is a single
// small allocation, which matters at hundreds of thousands of messages per
// second. The type has no constructor, is not subclassable and holds no
// Python references (so it stays out of the cyclic collector).
struct FrameObject {
  PyObject_HEAD
  Frame frame;
};

PyTypeObject* g_frame_type = nullptr;

const Frame& Unwrap(PyObject* self) { return reinterpret_cast<FrameObject*>(self)->frame; }

void FrameDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<FrameObject*>(self)->frame.~Frame();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* GetStreamId(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(Unwrap(self).stream_id());
}
PyObject* GetSeq(PyObject* self, void*) { return PyLong_FromUnsignedLong(Unwrap(self).seq()); }
PyObject* GetTsNs(PyObject* self, void*) { return PyLong_FromLongLong(Unwrap(self).ts_ns()); }
PyObject* GetRxNs(PyObject* self, void*) { return PyLong_FromLongLong(Unwrap(self).rx_ns()); }

// A new read-only memoryview over the frame itself; it keeps the frame, and
// so the payload bytes, alive for as long as it lives.
PyObject* GetPayload(PyObject* self, void*) { return PyMemoryView_FromObject(self); }

// Buffer export: the payload bytes, read-only, format "B", one dimension.
// A request for a writable buffer fails with BufferError. Never copies.
int FrameGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  const std::string& bytes = Unwrap(self).payload_bytes();
  return PyBuffer_FillInfo(view, self, const_cast<char*>(bytes.data()),
                           static_cast<Py_ssize_t>(bytes.size()), /*readonly=*/1, flags);
}

// Interned names of the four properties: attribute names in compiled code
// are interned, so a lookup of one of them is a pointer comparison.
PyObject* g_name_stream_id = nullptr;
PyObject* g_name_seq = nullptr;
PyObject* g_name_ts_ns = nullptr;
PyObject* g_name_payload = nullptr;

// Attribute lookup that answers the four properties straight from their
// getters; the type is immutable, not subclassable and instances have no
// dictionary, so this is exactly what the generic lookup would find, at a
// fraction of its cost per read. Everything else takes the generic path.
PyObject* FrameGetAttr(PyObject* self, PyObject* name) {
  if (name == g_name_stream_id) return GetStreamId(self, nullptr);
  if (name == g_name_seq) return GetSeq(self, nullptr);
  if (name == g_name_ts_ns) return GetTsNs(self, nullptr);
  if (name == g_name_payload) return GetPayload(self, nullptr);
  return PyObject_GenericGetAttr(self, name);
}

// Frame(stream_id=1, seq=12, ts_ns=..., rx_ns=..., payload=b'\x01\x02...' (16 bytes)):
// the first kReprPayloadBytes of the payload, "..." inside the quotes when
// there are more, and the whole length.
constexpr std::size_t kReprPayloadBytes = 8;

PyObject* FrameRepr(PyObject* self) {
  const Frame& frame = Unwrap(self);
  const std::string& bytes = frame.payload_bytes();
  const std::size_t shown = bytes.size() < kReprPayloadBytes ? bytes.size() : kReprPayloadBytes;
  PyObject* head = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(shown));
  if (head == nullptr) return nullptr;
  PyObject* literal = PyObject_Repr(head);
  Py_DECREF(head);
  if (literal == nullptr) return nullptr;
  if (shown < bytes.size()) {
    // b'...' or b"...": the dots go before the closing quote.
    const Py_ssize_t end = PyUnicode_GET_LENGTH(literal) - 1;
    PyObject* open = PyUnicode_Substring(literal, 0, end);
    PyObject* close = PyUnicode_Substring(literal, end, end + 1);
    PyObject* cut =
        open != nullptr && close != nullptr ? PyUnicode_FromFormat("%U...%U", open, close) : nullptr;
    Py_XDECREF(open);
    Py_XDECREF(close);
    Py_DECREF(literal);
    if (cut == nullptr) return nullptr;
    literal = cut;
  }
  PyObject* repr = PyUnicode_FromFormat(
      "Frame(stream_id=%lu, seq=%lu, ts_ns=%lld, rx_ns=%lld, payload=%U (%zu byte%s))",
      static_cast<unsigned long>(frame.stream_id()), static_cast<unsigned long>(frame.seq()),
      static_cast<long long>(frame.ts_ns()), static_cast<long long>(frame.rx_ns()), literal,
      bytes.size(), bytes.size() == 1 ? "" : "s");
  Py_DECREF(literal);
  return repr;
}

PyGetSetDef kFrameGetters[] = {
    {"stream_id", GetStreamId, nullptr, "stream identifier, unsigned 32-bit", nullptr},
    {"seq", GetSeq, nullptr, "sequence number in its stream, unsigned 32-bit", nullptr},
    {"ts_ns", GetTsNs, nullptr, "the sender's timestamp, signed 64-bit nanoseconds", nullptr},
    {"payload", GetPayload, nullptr,
     "the payload, a read-only memoryview sharing the decoded bytes (no copy)", nullptr},
    {"rx_ns", GetRxNs, nullptr,
     "host wall clock (as time.time_ns()) when the chunk completing this frame was read;\n"
     "the capture's time for frames read from a capture; 0 for frames decoded from bytes",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFrameSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(FrameDealloc)},
    {Py_tp_getset, kFrameGetters},
    {Py_tp_getattro, reinterpret_cast<void*>(FrameGetAttr)},
    {Py_tp_repr, reinterpret_cast<void*>(FrameRepr)},
    {Py_tp_doc, const_cast<char*>(
                    "One received message, read-only; made only by the module.\n\n"
                    "bytes(frame) and memoryview(frame) give its payload without a copy;\n"
                    "a writable buffer is refused with BufferError.")},
    {Py_bf_getbuffer, reinterpret_cast<void*>(FrameGetBuffer)},
    {0, nullptr},
};

PyType_Spec kFrameSpec = {
    "kavro_schema._creader.Frame",
    static_cast<int>(sizeof(FrameObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kFrameSlots,
};

}  // namespace

PyObject* NewFrame(Message&& message) {
  // The Frame is constructed over the whole body, so the zero fill of the
  // generic allocation would be wasted work.
  void* memory = PyObject_Malloc(sizeof(FrameObject));
  if (memory == nullptr) return PyErr_NoMemory();
  PyObject* obj = PyObject_Init(static_cast<PyObject*>(memory), g_frame_type);
  new (&reinterpret_cast<FrameObject*>(obj)->frame) Frame(std::move(message));
  return obj;
}

const Message& FrameMessage(PyObject* frame) { return Unwrap(frame).message(); }

PyObject* FrameFromCapture(const py::bytes& frame, int64_t rx_ns) {
  const std::string_view bytes = frame;
  Message message;
  wire::FrameStatus status;
  {
    py::gil_scoped_release unlocked;
    status = wire::DecodeFrame(bytes, &message);
  }
  if (status != wire::FrameStatus::kOk) Py_RETURN_NONE;
  message.rx_ns = rx_ns;
  return NewFrame(std::move(message));
}

py::list FramesToList(std::vector<Message>& messages) {
  py::list list(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyObject* frame = NewFrame(std::move(messages[i]));
    if (frame == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), frame);
  }
  return list;
}

void AddFrameType(py::module_& m) {
  const std::pair<PyObject**, const char*> names[] = {{&g_name_stream_id, "stream_id"},
                                                      {&g_name_seq, "seq"},
                                                      {&g_name_ts_ns, "ts_ns"},
                                                      {&g_name_payload, "payload"}};
  for (const auto& [slot, text] : names) {
    *slot = PyUnicode_InternFromString(text);  // kept for the life of the process
    if (*slot == nullptr) throw py::error_already_set();
  }
  PyObject* frame_type = PyType_FromSpec(&kFrameSpec);
  if (frame_type == nullptr) throw py::error_already_set();
  // The type lives for the rest of the process: frames may outlive the module.
  Py_INCREF(frame_type);
  g_frame_type = reinterpret_cast<PyTypeObject*>(frame_type);
  m.add_object("Frame", py::reinterpret_steal<py::object>(frame_type));
}

}  // namespace kavro_schema::binding
