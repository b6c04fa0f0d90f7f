// _wire_records: a batch of columns encoded again as the records a device
// puts on the wire (each frame COBS-stuffed and followed by its zero byte),
// back to back in one bytes object. This is what carries a batch to another
// process or host intact: whoever receives the bytes decodes them with
// deframe or StreamDecoder and gets the same messages, without a format of
// our own in between.
//
// Reads the batch's arrays through the buffer protocol (a Columns is
// immutable and its views keep it alive) and encodes with the interpreter
// lock released. Cost: one frame encode and one stuffing pass per message,
// one copy of the result into the bytes object.
#include "wire_records.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/framing.h>

namespace kavro_schema::binding {

namespace {

constexpr int64_t kNsPerS = 1000000000;

// A read-only view of one of the batch's arrays, checked for its item size.
py::buffer_info ArrayOf(const py::object& columns, const char* name, py::ssize_t item_size) {
  py::buffer view = columns.attr(name);
  py::buffer_info info = view.request();
  if (info.itemsize != item_size || info.ndim != 1) {
    throw py::type_error(std::string("Columns.") + name + " has an unexpected layout");
  }
  return info;
}

// One message to encode; its payload copied from `payload`.
wire::Message MessageOf(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string_view payload) {
  wire::Message message;
  message.stream_id = stream_id;
  message.seq = seq;
  // Split by truncation toward zero, as the wire's timestamp is.
  message.ts_seconds = ts_ns / kNsPerS;
  message.ts_nanos = static_cast<int32_t>(ts_ns % kNsPerS);
  message.payload = wire::Payload::Copy(payload);
  return message;
}

}  // namespace

py::bytes WireRecords(const py::object& columns) {
  const py::ssize_t n = py::len(columns);
  py::buffer_info stream_ids = ArrayOf(columns, "stream_id", 4);
  py::buffer_info seqs = ArrayOf(columns, "seq", 4);
  py::buffer_info ts = ArrayOf(columns, "ts_ns", 8);
  py::buffer_info offsets = ArrayOf(columns, "payload_offsets", 8);
  py::buffer_info payloads = ArrayOf(columns, "payloads", 1);
  if (stream_ids.size != n || seqs.size != n || ts.size != n || offsets.size != n + 1) {
    throw py::type_error("Columns arrays disagree on the number of messages");
  }
  std::string out;
  {
    py::gil_scoped_release unlocked;
    const auto* sid = static_cast<const uint32_t*>(stream_ids.ptr);
    const auto* seq = static_cast<const uint32_t*>(seqs.ptr);
    const auto* ts_ns = static_cast<const int64_t*>(ts.ptr);
    const auto* off = static_cast<const uint64_t*>(offsets.ptr);
    const auto* bytes = static_cast<const char*>(payloads.ptr);
    const auto total = static_cast<uint64_t>(payloads.size);
    // Framing adds a header, a CRC, stuffing and a delimiter: about 20 bytes
    // for a small message, under 1% for a large one.
    out.reserve(static_cast<std::size_t>(total) + static_cast<std::size_t>(n) * 24);
    for (py::ssize_t k = 0; k < n; ++k) {
      const uint64_t begin = off[k];
      const uint64_t end = off[k + 1];
      if (begin > end || end > total) throw std::out_of_range("Columns payload offsets out of range");
      const std::vector<uint8_t> record = transport::EncodeFramed(MessageOf(
          sid[k], seq[k], ts_ns[k], std::string_view(bytes + begin, static_cast<std::size_t>(end - begin))));
      out.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
  }
  return py::bytes(out);
}

py::bytes EncodeFramedOne(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
                          const py::buffer& payload) {
  py::buffer_info body = payload.request();
  if (body.ndim > 1 || (body.ndim == 1 && body.itemsize != 1 && body.size != 0)) {
    throw py::type_error("payload must be a bytes-like object of single bytes");
  }
  const std::vector<uint8_t> record = transport::EncodeFramed(
      MessageOf(stream_id, seq, ts_ns,
                std::string_view(static_cast<const char*>(body.ptr),
                                 static_cast<std::size_t>(body.size * body.itemsize))));
  return py::bytes(reinterpret_cast<const char*>(record.data()), record.size());
}

py::bytes EncodeFrameOne(uint32_t stream_id, uint32_t seq, int64_t ts_ns, const py::buffer& payload) {
  py::buffer_info body = payload.request();
  if (body.ndim > 1 || (body.ndim == 1 && body.itemsize != 1 && body.size != 0)) {
    throw py::type_error("payload must be a bytes-like object of single bytes");
  }
  const std::string frame = wire::EncodeFrame(
      MessageOf(stream_id, seq, ts_ns,
                std::string_view(static_cast<const char*>(body.ptr),
                                 static_cast<std::size_t>(body.size * body.itemsize))));
  return py::bytes(frame);
}

}  // namespace kavro_schema::binding
