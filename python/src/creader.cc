// The _creader extension module: the Python face of the transport library.
//
// `Frame` is one decoded message as Python sees it (read-only fields and a
// zero-copy payload view); `Reader` owns a live serial link whose I/O thread
// decodes frames into an inbox that Python drains in batches; `deframe`
// decodes the messages of a captured byte stream. The interpreter lock is
// released around all decoding and waiting, and the I/O thread never takes it.
//
// Everything here is internal to this unit; the only exported symbol is
// PyInit__creader.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codec/frame.h"
#include "transport/drop_bound.h"
#include "transport/framing.h"
#include "transport/message_inbox.h"
#include "transport/serial.h"

namespace py = pybind11;

namespace {

using kavro_schema::wire::Message;

// A Python bytes, bytearray or str argument (a str stands for its UTF-8
// bytes). Holds a reference; the bytes are read by the function using it.
struct ByteInput {
  py::object obj;
  const char* data = nullptr;  // valid while the interpreter lock is held
  std::size_t size = 0;
  bool immutable = false;      // bytes and str: readable without the lock
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<ByteInput> {
  PYBIND11_TYPE_CASTER(ByteInput, const_name("bytes | bytearray | str"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
      value.data = PyBytes_AS_STRING(obj);
      size = PyBytes_GET_SIZE(obj);
      value.immutable = true;
    } else if (PyByteArray_Check(obj)) {
      value.data = PyByteArray_AS_STRING(obj);
      size = PyByteArray_GET_SIZE(obj);
    } else if (PyUnicode_Check(obj)) {
      // The UTF-8 form is cached on the str object and lives as long as it.
      value.data = PyUnicode_AsUTF8AndSize(obj, &size);
      if (value.data == nullptr) {
        PyErr_Clear();  // not encodable as UTF-8: reported as a TypeError
        return false;
      }
      value.immutable = true;
    } else {
      return false;
    }
    value.obj = reinterpret_borrow<object>(src);
    value.size = static_cast<std::size_t>(size);
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

// One received message. Made only by moving a decoded message into it; it is
// immutable afterwards.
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

PyGetSetDef kFrameGetters[] = {
    {"stream_id", GetStreamId, nullptr, nullptr, nullptr},
    {"seq", GetSeq, nullptr, nullptr, nullptr},
    {"ts_ns", GetTsNs, nullptr, nullptr, nullptr},
    {"payload", GetPayload, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFrameSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(FrameDealloc)},
    {Py_tp_getset, kFrameGetters},
    {Py_tp_getattro, reinterpret_cast<void*>(FrameGetAttr)},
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

// A new Python Frame holding `message`, moved in. Needs the interpreter lock.
PyObject* NewFrame(Message&& message) {
  // The Frame is constructed over the whole body, so the zero fill of the
  // generic allocation would be wasted work.
  void* memory = PyObject_Malloc(sizeof(FrameObject));
  if (memory == nullptr) return PyErr_NoMemory();
  PyObject* obj = PyObject_Init(static_cast<PyObject*>(memory), g_frame_type);
  new (&reinterpret_cast<FrameObject*>(obj)->frame) Frame(std::move(message));
  return obj;
}

// One list of Frames, in order, built in a single pass.
py::list FramesToList(std::vector<Message>& messages) {
  py::list list(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyObject* frame = NewFrame(std::move(messages[i]));
    if (frame == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), frame);
  }
  return list;
}

// The input is decoded in slices of this size, and each slice's messages
// become Frames before the next slice is decoded, so the batch of messages
// stays small and warm in cache however large the capture is; what grows with
// the capture is only one reference per frame (and the copy of a bytearray).
constexpr std::size_t kDeframeSlice = 256 * 1024;

// Drops the references of frames made before a failure.
class FrameRefs {
 public:
  FrameRefs() = default;
  FrameRefs(const FrameRefs&) = delete;
  FrameRefs& operator=(const FrameRefs&) = delete;
  ~FrameRefs() {
    for (PyObject* frame : refs_) Py_DECREF(frame);
  }
  std::vector<PyObject*>& refs() { return refs_; }

  // A list holding the frames, which it now owns.
  py::list ToList() {
    py::list list(refs_.size());
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), refs_[i]);
    }
    refs_.clear();
    return list;
  }

 private:
  std::vector<PyObject*> refs_;
};

py::tuple Deframe(ByteInput data) {
  // Records are decoded where they lie. Bytes and str are immutable, so they
  // are read in place with the lock released; a bytearray may change
  // meanwhile, so it is copied once first.
  std::vector<uint8_t> owned;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data);
  if (!data.immutable) {
    owned.assign(in, in + data.size);
    in = owned.data();
  }
  const std::size_t size = data.size;

  FrameRefs frames;
  std::vector<Message> messages;
  std::size_t consumed = 0;  // up to and including the last zero byte so far
  for (std::size_t scanned = 0; scanned < size;) {
    const std::size_t n = std::min(kDeframeSlice, size - scanned);
    {
      py::gil_scoped_release release;
      // A slice without a delimiter finishes nothing: it only extends the
      // unfinished record, which is not looked at again until one arrives.
      if (std::memchr(in + scanned, 0, n) != nullptr) {
        consumed += kavro_schema::transport::DecodeRecords(in + consumed,
                                                           scanned + n - consumed, &messages);
      }
    }
    scanned += n;
    std::vector<PyObject*>& refs = frames.refs();
    if (refs.size() + messages.size() > refs.capacity()) {
      refs.reserve(std::max(refs.size() + messages.size(), 2 * refs.capacity()));
    }
    for (Message& message : messages) {
      PyObject* frame = NewFrame(std::move(message));
      if (frame == nullptr) throw py::error_already_set();
      refs.push_back(frame);
    }
    messages.clear();
  }
  return py::make_tuple(frames.ToList(), consumed);
}

// A live link to one device. Owns the inbox and the endpoint, declared in
// that order so that the endpoint, whose I/O thread pushes into the inbox, is
// destroyed first.
//
// Thread rules: every method runs on a Python thread holding the interpreter
// lock, except where it releases it (the wait in PollBatch, the endpoint's
// Stop). The I/O thread only ever touches the inbox, under its own mutex.
// Lock order: interpreter lock before the inbox mutex; `lifecycle_mu_` is
// only waited for with the interpreter lock released.
class Reader {
 public:
  Reader(std::string path, uint64_t max_depth)
      : inbox_(Policy(max_depth)),
        endpoint_(CheckedPath(std::move(path)), Policy(max_depth),
                  std::function<std::string()>(&kavro_schema::transport::SerialEndpoint::ReadUsbState)) {}

  ~Reader() { Stop(); }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Start() {
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (started_) return;
    started_ = true;
    // A restarted Reader waits in poll_batch as a new one does.
    inbox_.Reopen();
    endpoint_.Start(
        [this](Message message, kavro_schema::transport::Endpoint*) {
          inbox_.Push(std::move(message));
        },
        [](kavro_schema::transport::Endpoint*) {});
  }

  // Two Python threads may stop one Reader at once: the second waits for the
  // first (with the interpreter lock released) instead of joining the I/O
  // thread a second time, and returns once the Reader is stopped.
  void Stop() {
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (!started_) return;
    {
      py::gil_scoped_release release;
      endpoint_.Stop();
    }
    inbox_.Close();
    started_ = false;
  }

  py::list PollBatch(int32_t timeout_ms, uint64_t max_frames) {
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    return FramesToList(batch);
  }

  void Send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string payload) {
    Message message;
    message.stream_id = stream_id;
    message.seq = seq;
    // Truncation toward zero: both parts carry the sign of ts_ns, and
    // seconds * 1e9 + nanos gives ts_ns back exactly.
    message.ts_seconds = ts_ns / 1000000000;
    message.ts_nanos = static_cast<int32_t>(ts_ns - message.ts_seconds * 1000000000);
    message.payload = kavro_schema::wire::Payload(
        std::make_shared<const std::string>(std::move(payload)));
    endpoint_.Send(message);
  }

  uint64_t Dropped() const { return inbox_.dropped(); }

 private:
  static kavro_schema::transport::WritePolicy Policy(uint64_t max_depth) {
    kavro_schema::transport::WritePolicy policy;
    policy.drop_mode = kavro_schema::transport::DropMode::kDropOldest;
    policy.batch_mode = kavro_schema::transport::BatchMode::kOneFrame;
    policy.max_depth = max_depth;
    policy.max_bytes = kavro_schema::transport::kUnlimitedBytes;
    policy.max_age_us = 0;
    policy.large_item_bytes = 0;
    return policy;
  }

  // The device is opened by name through the C library, which would stop at
  // an embedded zero byte and open some other file; refuse such a path as
  // the os module does.
  static std::string CheckedPath(std::string path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
  }

  // Waits for the lifecycle mutex without holding the interpreter lock, so
  // that a stop in progress (which needs the lock back) can finish.
  std::unique_lock<std::mutex> LockLifecycle() {
    std::unique_lock<std::mutex> lock(lifecycle_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    return lock;
  }

  kavro_schema::transport::MessageInbox inbox_;
  kavro_schema::transport::SerialEndpoint endpoint_;
  bool started_ = false;     // read and written with the interpreter lock held
  std::mutex lifecycle_mu_;  // serialises start and stop
};

}  // namespace

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kavro_schema.";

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

  py::class_<Reader>(m, "Reader")
      .def(py::init<std::string, uint64_t>(), py::arg("path"), py::arg("max_depth") = 4096)
      .def("start", &Reader::Start)
      .def("stop", &Reader::Stop)
      .def("poll_batch", &Reader::PollBatch, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def("send", &Reader::Send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"))
      .def("dropped", &Reader::Dropped);

  m.def("deframe", &Deframe, py::arg("data"),
        "Decodes the frames in a captured byte stream; returns (frames, consumed).\n\n"
        "consumed counts bytes: for a str, bytes of its UTF-8 encoding, not characters.\n"
        "To keep the unfinished tail of a str, slice its encoding:\n"
        "data.encode()[consumed:].");
}
