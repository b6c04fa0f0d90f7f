#include "columns.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "frame.h"

namespace kavro_schema::binding {
namespace {

using transport::Columns;

// The formats below name native C types; they are the fixed-width types of
// the columns on every platform this builds for.
static_assert(sizeof(unsigned int) == sizeof(uint32_t), "format I is uint32");
static_assert(sizeof(long long) == sizeof(int64_t), "format q is int64");
static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "format Q is uint64");

// The Python Columns object holds its batch inline; the batch never changes
// after the object is made, so every export may point into it for as long
// as the object lives.
struct ColumnsObject {
  PyObject_HEAD
  Columns columns;
  ColumnsClock clock;
  // Device times on the host clock, made at the first access to host_ns
  // (malloc'd; null until then), never changed after.
  int64_t* host_ns;
  // The member of a reader group each message came from, one per message;
  // only a group's batches have it.
  std::vector<uint32_t> device;
  bool has_device;
};

enum class Column : int { kStreamId, kSeq, kTsNs, kRxNs, kPayloadOffsets, kPayloads, kHostNs, kDevice };

// The exporter behind one column's memoryview: holds a reference to its
// batch, so a view (or a numpy array made from it) keeps the batch alive.
struct ColumnBufferObject {
  PyObject_HEAD
  PyObject* owner;  // the ColumnsObject, a strong reference
  Column column;
  Py_ssize_t shape;  // number of items, for Py_buffer::shape
};

PyTypeObject* g_columns_type = nullptr;
PyTypeObject* g_buffer_type = nullptr;

const Columns& Unwrap(PyObject* self) { return reinterpret_cast<ColumnsObject*>(self)->columns; }
const std::vector<uint32_t>& DeviceOf(PyObject* self) {
  return reinterpret_cast<ColumnsObject*>(self)->device;
}

struct Layout {
  const void* data;
  std::size_t count;
  Py_ssize_t itemsize;
  const char* format;
};

Layout LayoutOf(PyObject* owner, Column column) {
  const Columns& c = Unwrap(owner);
  const std::size_t n = c.size();
  switch (column) {
    case Column::kHostNs:
      return {reinterpret_cast<ColumnsObject*>(owner)->host_ns, n, 8, "q"};
    case Column::kDevice:
      return {DeviceOf(owner).data(), DeviceOf(owner).size(), 4, "I"};
    case Column::kStreamId:
      return {c.stream_id(), n, 4, "I"};
    case Column::kSeq:
      return {c.seq(), n, 4, "I"};
    case Column::kTsNs:
      return {c.ts_ns(), n, 8, "q"};
    case Column::kRxNs:
      return {c.rx_ns(), n, 8, "q"};
    case Column::kPayloadOffsets:
      return {c.payload_offsets(), n + 1, 8, "Q"};
    case Column::kPayloads:
      return {c.payloads(), c.payload_bytes(), 1, "B"};
  }
  return {nullptr, 0, 1, "B"};
}

// Stands in for the data of an empty column: exporters should not hand out
// a null pointer, and this one is aligned for every item type.
alignas(8) const unsigned char kNothing[8] = {};

// Buffer export of one column: read-only, one dimension, the column's native
// format; a request for a writable buffer fails with BufferError.
int ColumnBufferGet(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<ColumnBufferObject*>(self);
  const Layout layout = LayoutOf(buffer->owner, buffer->column);
  const void* data = layout.data != nullptr ? layout.data : kNothing;
  const auto len = static_cast<Py_ssize_t>(layout.count) * layout.itemsize;
  if (PyBuffer_FillInfo(view, self, const_cast<void*>(data), len, /*readonly=*/1, flags) < 0) {
    return -1;
  }
  // PyBuffer_FillInfo describes bytes; describe items instead. Its strides
  // already point at view->itemsize.
  view->itemsize = layout.itemsize;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(layout.format) : nullptr;
  if (view->shape != nullptr) view->shape = &buffer->shape;
  return 0;
}

void ColumnBufferDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_DECREF(reinterpret_cast<ColumnBufferObject*>(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

// A new read-only memoryview of one column of `self`.
PyObject* ColumnView(PyObject* self, Column column) {
  PyObject* obj = g_buffer_type->tp_alloc(g_buffer_type, 0);
  if (obj == nullptr) return nullptr;
  auto* buffer = reinterpret_cast<ColumnBufferObject*>(obj);
  Py_INCREF(self);
  buffer->owner = self;
  buffer->column = column;
  buffer->shape = static_cast<Py_ssize_t>(LayoutOf(self, column).count);
  PyObject* view = PyMemoryView_FromObject(obj);
  Py_DECREF(obj);  // the memoryview holds it now
  return view;
}

PyObject* GetStreamId(PyObject* self, void*) { return ColumnView(self, Column::kStreamId); }
PyObject* GetSeq(PyObject* self, void*) { return ColumnView(self, Column::kSeq); }
PyObject* GetTsNs(PyObject* self, void*) { return ColumnView(self, Column::kTsNs); }
PyObject* GetRxNs(PyObject* self, void*) { return ColumnView(self, Column::kRxNs); }
PyObject* GetOffsets(PyObject* self, void*) { return ColumnView(self, Column::kPayloadOffsets); }
PyObject* GetPayloads(PyObject* self, void*) { return ColumnView(self, Column::kPayloads); }
PyObject* GetDevice(PyObject* self, void*) {
  if (!reinterpret_cast<ColumnsObject*>(self)->has_device) Py_RETURN_NONE;
  return ColumnView(self, Column::kDevice);
}

// host_ns: each ts_ns on the host's clock by the estimate the batch came
// with, worked out at the first access with the interpreter lock released;
// None for a batch without one.
PyObject* GetHostNs(PyObject* self, void*) {
  auto* obj = reinterpret_cast<ColumnsObject*>(self);
  if (!obj->clock.line.valid) Py_RETURN_NONE;
  const Columns& c = obj->columns;
  if (obj->host_ns == nullptr && c.size() != 0) {
    auto* host = static_cast<int64_t*>(std::malloc(c.size() * sizeof(int64_t)));
    if (host == nullptr) return PyErr_NoMemory();
    {
      py::gil_scoped_release release;
      const transport::ClockSnapshot& line = obj->clock.line;
      const std::vector<uint32_t>& clockless = obj->clock.clockless;
      for (std::size_t i = 0; i < c.size(); ++i) {
        const int64_t ts = c.ts_ns()[i];
        const bool no_clock =
            ts == 0 || (!clockless.empty() &&
                        std::binary_search(clockless.begin(), clockless.end(), c.stream_id()[i]));
        host[i] = no_clock ? 0 : line.HostTime(ts);
      }
    }
    obj->host_ns = host;
  }
  return ColumnView(self, Column::kHostNs);
}

// Bytes of native memory the batch holds: its payload bytes and 32 bytes a
// message, plus the one leading offset.
PyObject* GetNbytes(PyObject* self, void*) {
  const Columns& c = Unwrap(self);
  const std::size_t per_message = 2 * sizeof(uint32_t) + 3 * sizeof(uint64_t);
  return PyLong_FromSize_t(c.payload_bytes() + c.size() * per_message + sizeof(uint64_t));
}

void ColumnsDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = reinterpret_cast<ColumnsObject*>(self);
  obj->columns.~Columns();
  obj->clock.~ColumnsClock();
  std::free(obj->host_ns);
  obj->device.~vector();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

Py_ssize_t ColumnsLength(PyObject* self) { return static_cast<Py_ssize_t>(Unwrap(self).size()); }

// cols[i]: message i as a new Frame holding a copy of its payload. Negative
// indexes were already turned around by the sequence protocol.
PyObject* ColumnsItem(PyObject* self, Py_ssize_t i) {
  const Columns& c = Unwrap(self);
  if (i < 0 || static_cast<std::size_t>(i) >= c.size()) {
    PyErr_SetString(PyExc_IndexError, "Columns index out of range");
    return nullptr;
  }
  wire::Message message;
  try {
    message = ColumnsRow(c, static_cast<std::size_t>(i));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return NewFrame(std::move(message));
}

// One keyword argument of where(): a uint32, or absent (null).
bool WhereValue(PyObject* value, const char* name, bool* given, uint32_t* out) {
  *given = value != nullptr;
  if (value == nullptr) return true;
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  const unsigned long long id = PyLong_AsUnsignedLongLong(value);
  if ((id == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) ||
      id > std::numeric_limits<uint32_t>::max()) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be in 0..4294967295", name);
    return false;
  }
  *out = static_cast<uint32_t>(id);
  return true;
}

// cols.where(stream_id=N, device=D): the messages of one stream, of one
// device (a batch with a device column), or both, as a new batch, the
// filtering done with the interpreter lock released.
PyObject* ColumnsWhere(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kKeywords[] = {"stream_id", "device", nullptr};
  PyObject* stream_value = nullptr;
  PyObject* device_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:where", const_cast<char**>(kKeywords),
                                   &stream_value, &device_value)) {
    return nullptr;
  }
  if (stream_value == nullptr && device_value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "where() missing required keyword argument: 'stream_id'");
    return nullptr;
  }
  bool by_stream = false;
  bool by_device = false;
  uint32_t stream = 0;
  uint32_t from = 0;
  if (!WhereValue(stream_value, "stream_id", &by_stream, &stream) ||
      !WhereValue(device_value, "device", &by_device, &from)) {
    return nullptr;
  }
  auto* obj = reinterpret_cast<ColumnsObject*>(self);
  if (by_device && !obj->has_device) {
    PyErr_SetString(PyExc_ValueError, "where(device=...) of a batch without a device column");
    return nullptr;
  }
  try {
    Columns out;
    std::vector<uint32_t> device;
    {
      py::gil_scoped_release release;
      const Columns& in = Unwrap(self);
      if (!by_device) {
        out = in.Where(stream);
      } else {
        std::size_t count = 0;
        std::size_t bytes = 0;
        const uint32_t* ids = in.stream_id();
        const uint64_t* offsets = in.payload_offsets();
        for (std::size_t i = 0; i < in.size(); ++i) {
          if (obj->device[i] == from && (!by_stream || ids[i] == stream)) {
            ++count;
            bytes += static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
          }
        }
        out.Reserve(count, bytes);
        for (std::size_t i = 0; i < in.size() && out.size() < count; ++i) {
          if (obj->device[i] == from && (!by_stream || ids[i] == stream)) {
            out.Append(ids[i], in.seq()[i], in.ts_ns()[i], in.rx_ns()[i], in.payload(i));
          }
        }
      }
      // A batch with a device column keeps saying where each message came from.
      if (obj->has_device) {
        device.reserve(out.size());
        const uint32_t* ids = in.stream_id();
        for (std::size_t i = 0; i < in.size(); ++i) {
          if ((!by_stream || ids[i] == stream) && (!by_device || obj->device[i] == from)) {
            device.push_back(obj->device[i]);
          }
        }
      }
    }
    if (obj->has_device) return NewColumns(std::move(out), std::move(device)).release().ptr();
    return NewColumns(std::move(out), obj->clock).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The conversions live in Python (kavro_schema._columns), where importing
// an optional library and naming it when it is missing is plain code.
PyObject* Convert(PyObject* self, const char* name) {
  PyObject* module = PyImport_ImportModule("kavro_schema._columns");
  if (module == nullptr) return nullptr;
  PyObject* function = PyObject_GetAttrString(module, name);
  Py_DECREF(module);
  if (function == nullptr) return nullptr;
  PyObject* result = PyObject_CallOneArg(function, self);
  Py_DECREF(function);
  return result;
}

PyObject* ToNumpy(PyObject* self, PyObject*) { return Convert(self, "to_numpy"); }
PyObject* ToPandas(PyObject* self, PyObject*) { return Convert(self, "to_pandas"); }
PyObject* ToArrow(PyObject* self, PyObject*) { return Convert(self, "to_arrow"); }

// Streams named in the repr before it cuts the list short.
constexpr std::size_t kReprStreams = 8;

// <kavro_schema.Columns: 120 messages on streams 1, 3, 16; 2048 payload bytes>
PyObject* ColumnsRepr(PyObject* self) {
  const Columns& c = Unwrap(self);
  const std::size_t n = c.size();
  try {
    std::string text = "<kavro_schema.Columns: " + std::to_string(n) + (n == 1 ? " message" : " messages");
    if (n != 0) {
      std::vector<uint32_t> streams;
      {
        // A batch may hold millions of messages: sorted without the lock.
        py::gil_scoped_release release;
        streams.assign(c.stream_id(), c.stream_id() + n);
        std::sort(streams.begin(), streams.end());
        streams.erase(std::unique(streams.begin(), streams.end()), streams.end());
      }
      if (streams.size() == 1) {
        text += " on stream ";
      } else if (streams.size() <= kReprStreams) {
        text += " on streams ";
      } else {
        text += " on " + std::to_string(streams.size()) + " streams ";
      }
      for (std::size_t i = 0; i < streams.size() && i < kReprStreams; ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(streams[i]);
      }
      if (streams.size() > kReprStreams) text += ", ...";
      text += "; " + std::to_string(c.payload_bytes()) + " payload bytes";
    }
    text += ">";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyGetSetDef kColumnsGetters[] = {
    {"stream_id", GetStreamId, nullptr, "uint32 per message (format \"I\")", nullptr},
    {"seq", GetSeq, nullptr, "uint32 per message (format \"I\")", nullptr},
    {"ts_ns", GetTsNs, nullptr, "int64 nanoseconds per message (format \"q\")", nullptr},
    {"rx_ns", GetRxNs, nullptr, "int64 receive time per message, 0 if unknown (format \"q\")",
     nullptr},
    {"payload_offsets", GetOffsets, nullptr,
     "uint64, len + 1 entries: payload i is payloads[offsets[i]:offsets[i + 1]] (format \"Q\")",
     nullptr},
    {"payloads", GetPayloads, nullptr, "every payload back to back (format \"B\")", nullptr},
    {"host_ns", GetHostNs, nullptr,
     "int64 per message: ts_ns on the host's wall clock by the device clock estimate the batch "
     "came with, 0 where the message has no clock (format \"q\"); None without an estimate",
     nullptr},
    {"nbytes", GetNbytes, nullptr, "bytes of native memory the batch holds", nullptr},
    {"device", GetDevice, nullptr,
     "uint32 per message: the ReaderGroup member it came from (format \"I\"); None for\n"
     "a batch that did not come from a group",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kColumnsMethods[] = {
    {"where", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ColumnsWhere)),
     METH_VARARGS | METH_KEYWORDS, "where(*, stream_id=None, device=None) -> Columns: the messages of one stream, of one\n"
     "device (a batch with a device column), or both."},
    {"to_numpy", ToNumpy, METH_NOARGS, "A dict of numpy arrays over the columns, without copies."},
    {"to_pandas", ToPandas, METH_NOARGS,
     "A pandas DataFrame: stream_id, seq, ts_ns, rx_ns, payload (bytes)."},
    {"to_arrow", ToArrow, METH_NOARGS,
     "A pyarrow Table: stream_id, seq, ts_ns, rx_ns, payload (large_binary), without copies."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kColumnsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ColumnsDealloc)},
    {Py_tp_getset, kColumnsGetters},
    {Py_tp_methods, kColumnsMethods},
    {Py_tp_repr, reinterpret_cast<void*>(ColumnsRepr)},
    {Py_sq_length, reinterpret_cast<void*>(ColumnsLength)},
    {Py_sq_item, reinterpret_cast<void*>(ColumnsItem)},
    {Py_tp_doc, const_cast<char*>(
                    "An immutable batch of messages stored as columns; made only by the module.")},
    {0, nullptr},
};

PyType_Spec kColumnsSpec = {
    "kavro_schema._creader.Columns",
    static_cast<int>(sizeof(ColumnsObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kColumnsSlots,
};

PyType_Slot kBufferSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ColumnBufferDealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(ColumnBufferGet)},
    {0, nullptr},
};

PyType_Spec kBufferSpec = {
    "kavro_schema._creader.ColumnBuffer",
    static_cast<int>(sizeof(ColumnBufferObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kBufferSlots,
};

}  // namespace

wire::Message ColumnsRow(const Columns& c, std::size_t k) {
  wire::Message message;
  message.stream_id = c.stream_id()[k];
  message.seq = c.seq()[k];
  // Truncation toward zero: seconds * 1e9 + nanos gives ts_ns back exactly,
  // which is all a Frame shows of its timestamp.
  const int64_t ts_ns = c.ts_ns()[k];
  message.ts_seconds = ts_ns / 1000000000;
  message.ts_nanos = static_cast<int32_t>(ts_ns - message.ts_seconds * 1000000000);
  message.rx_ns = c.rx_ns()[k];
  message.payload = wire::Payload::Copy(c.payload(k));
  return message;
}

const Columns& ColumnsOf(py::handle columns) {
  if (!PyObject_TypeCheck(columns.ptr(), g_columns_type)) {
    throw py::type_error(std::string("expected Columns, not ") + Py_TYPE(columns.ptr())->tp_name);
  }
  return Unwrap(columns.ptr());
}

py::object NewColumns(Columns&& columns, ColumnsClock clock) {
  columns.Trim();
  PyObject* obj = g_columns_type->tp_alloc(g_columns_type, 0);
  if (obj == nullptr) throw py::error_already_set();
  auto* made = reinterpret_cast<ColumnsObject*>(obj);
  new (&made->columns) Columns(std::move(columns));
  new (&made->clock) ColumnsClock(std::move(clock));
  made->host_ns = nullptr;
  new (&made->device) std::vector<uint32_t>();
  made->has_device = false;
  return py::reinterpret_steal<py::object>(obj);
}

const Columns* ColumnsOf(PyObject* obj, const std::vector<uint32_t>** device) {
  if (obj == nullptr || Py_TYPE(obj) != g_columns_type) return nullptr;
  auto* self = reinterpret_cast<ColumnsObject*>(obj);
  *device = self->has_device ? &self->device : nullptr;
  return &self->columns;
}

const ColumnsClock& ClockOf(PyObject* obj) { return reinterpret_cast<ColumnsObject*>(obj)->clock; }

py::object NewColumns(Columns&& columns, std::vector<uint32_t>&& device) {
  py::object obj = NewColumns(std::move(columns));
  auto* self = reinterpret_cast<ColumnsObject*>(obj.ptr());
  self->device = std::move(device);
  self->has_device = true;
  return obj;
}

void AddColumnsType(py::module_& m) {
  // Both types live for the rest of the process: batches and their views
  // may outlive the module.
  PyObject* buffer_type = PyType_FromSpec(&kBufferSpec);
  if (buffer_type == nullptr) throw py::error_already_set();
  g_buffer_type = reinterpret_cast<PyTypeObject*>(buffer_type);  // kept, never released
  PyObject* columns_type = PyType_FromSpec(&kColumnsSpec);
  if (columns_type == nullptr) throw py::error_already_set();
  Py_INCREF(columns_type);
  g_columns_type = reinterpret_cast<PyTypeObject*>(columns_type);
  m.add_object("Columns", py::reinterpret_steal<py::object>(columns_type));

  m.def(
      "_columns_join",
      [](const py::sequence& batches) {
        // Checked and gathered with the lock held; copied without it.
        std::vector<const ColumnsObject*> parts;
        parts.reserve(batches.size());
        std::size_t with_device = 0;
        for (const py::handle item : batches) {
          if (!PyObject_TypeCheck(item.ptr(), g_columns_type)) {
            throw py::type_error(std::string("expected Columns, not ") + Py_TYPE(item.ptr())->tp_name);
          }
          parts.push_back(reinterpret_cast<const ColumnsObject*>(item.ptr()));
          if (parts.back()->has_device) ++with_device;
        }
        if (with_device != 0 && with_device != parts.size()) {
          throw py::value_error("batches with a device column cannot be joined to batches without one");
        }
        Columns out;
        std::vector<uint32_t> device;
        {
          py::gil_scoped_release release;
          std::size_t messages = 0;
          std::size_t bytes = 0;
          for (const ColumnsObject* part : parts) {
            messages += part->columns.size();
            bytes += part->columns.payload_bytes();
          }
          out.Reserve(messages, bytes);
          if (with_device != 0) device.reserve(messages);
          for (const ColumnsObject* part : parts) {
            out.AppendFrom(part->columns, 0, part->columns.size());
            if (with_device != 0) device.insert(device.end(), part->device.begin(), part->device.end());
          }
        }
        if (with_device != 0) return NewColumns(std::move(out), std::move(device));
        // The newest batch's estimate of the device clock serves them all:
        // it is the best one there is for the earlier messages too.
        return NewColumns(std::move(out), parts.empty() ? ColumnsClock{} : parts.back()->clock);
      },
      py::arg("batches"),
      "The messages of several Columns batches, in order, as one (the newest batch's clock, device "
      "columns joined).");

  m.def(
      "_ts_range",
      [](const py::handle& batch) -> py::object {
        const Columns& c = ColumnsOf(batch);
        if (c.size() == 0) return py::none();
        int64_t low;
        int64_t high;
        {
          py::gil_scoped_release release;
          const auto [lo, hi] = std::minmax_element(c.ts_ns(), c.ts_ns() + c.size());
          low = *lo;
          high = *hi;
        }
        return py::make_tuple(low, high);
      },
      py::arg("batch"), "The smallest and largest ts_ns of a batch; None when it is empty.");

  m.def(
      "_csv_rows",
      [](const py::handle& batch, bool host, const py::object& streams, const py::object& devices) {
        const Columns& c = ColumnsOf(batch);
        // A capture's rows: each starts with its device's label (given as
        // CSV fields, by the numbers of the device column) and has its
        // receive time.
        const std::vector<uint32_t>* device = nullptr;
        ColumnsOf(batch.ptr(), &device);
        std::vector<std::string> labels;
        std::size_t longest = 0;
        if (!devices.is_none()) {
          if (device == nullptr) throw py::value_error("devices given for a batch without a device column");
          for (const py::handle item : devices) {
            labels.push_back(item.cast<std::string>());
            longest = std::max(longest, labels.back().size());
          }
          for (const uint32_t d : *device) {
            if (d >= labels.size()) throw py::value_error("a device number beyond the devices given");
          }
        }
        const bool by_device = !devices.is_none();
        // Only the ids a stream can have; any other one matches no row.
        std::vector<uint32_t> picked;
        const bool every_stream = streams.is_none();
        if (!every_stream) {
          for (const py::handle item : streams) {
            const py::int_ id = py::reinterpret_borrow<py::int_>(item);
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
            if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow == 0 && value >= 0 && value <= std::numeric_limits<uint32_t>::max()) {
              picked.push_back(static_cast<uint32_t>(value));
            }
          }
          std::sort(picked.begin(), picked.end());
        }
        std::string out;
        {
          // The batch never changes once made: formatted without the lock.
          py::gil_scoped_release release;
          const std::size_t n = c.size();
          const uint64_t* offsets = c.payload_offsets();
          const uint8_t* payloads = c.payloads();
          // Room for the longest rows: two numbers of up to 10 characters and
          // one of up to 20, five commas and the line feed, and the payload
          // at two characters a byte.
          out.resize(n * (48 + (by_device ? longest + 21 : 0)) + 2 * c.payload_bytes());
          char* at = out.data();
          static const auto kHex = [] {
            std::array<char, 512> pairs{};
            constexpr char kDigits[] = "0123456789abcdef";
            for (int b = 0; b < 256; ++b) {
              pairs[2 * b] = kDigits[b >> 4];
              pairs[2 * b + 1] = kDigits[b & 15];
            }
            return pairs;
          }();
          char* const end = out.data() + out.size();
          for (std::size_t k = 0; k < n; ++k) {
            const uint32_t stream = c.stream_id()[k];
            if (!every_stream && !std::binary_search(picked.begin(), picked.end(), stream)) continue;
            if (by_device) {
              const std::string& label = labels[(*device)[k]];
              std::memcpy(at, label.data(), label.size());
              at += label.size();
              *at++ = ',';
            }
            at = std::to_chars(at, end, stream).ptr;
            *at++ = ',';
            at = std::to_chars(at, end, c.seq()[k]).ptr;
            *at++ = ',';
            at = std::to_chars(at, end, c.ts_ns()[k]).ptr;
            // rx_ns (and host_ns) empty: a raw byte stream has no receive times.
            *at++ = ',';
            if (by_device) at = std::to_chars(at, end, c.rx_ns()[k]).ptr;
            *at++ = ',';
            if (host) *at++ = ',';
            for (uint64_t i = offsets[k]; i < offsets[k + 1]; ++i) {
              std::memcpy(at, &kHex[2 * payloads[i]], 2);
              at += 2;
            }
            *at++ = '\n';
          }
          out.resize(static_cast<std::size_t>(at - out.data()));
        }
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(out.size()), 127);
        if (text == nullptr) throw py::error_already_set();
        std::memcpy(PyUnicode_1BYTE_DATA(text), out.data(), out.size());
        return py::reinterpret_steal<py::str>(text);
      },
      py::arg("batch"), py::arg("host"), py::arg("streams"), py::arg("devices") = py::none(),
      "The CSV rows of a raw byte stream's batch (stream_id, seq, ts_ns, empty rx_ns, an empty host_ns "
      "when `host`, the payload in hexadecimal), only those of `streams` unless it is None; with "
      "`devices` (CSV fields by device number), a capture's: each row led by its device, rx_ns given.");
}

}  // namespace kavro_schema::binding
