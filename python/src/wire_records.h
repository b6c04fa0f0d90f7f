// The wire records of a Columns batch, for carrying it elsewhere intact.
#ifndef KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_
#define KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

namespace kavro_schema::binding {

namespace py = pybind11;

// The batch `columns` (a Columns) as stuffed, zero-delimited records in
// message order: deframe of the result gives its messages back. Needs the
// interpreter lock; releases it while encoding. TypeError for an object that
// does not have a Columns' arrays.
py::bytes WireRecords(const py::object& columns);

// One message as its stuffed record and zero delimiter: the bytes
// kavro_schema.wire.encode_framed gives, made without an interpreter loop
// over them (a device model that stamps a frame as it sends it has only the
// encoding between the stamp and the write). `payload` is bytes-like.
py::bytes EncodeFramedOne(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
                          const py::buffer& payload);

// One message as its unstuffed frame: the bytes kavro_schema.wire.encode_frame
// gives. `payload` is bytes-like.
py::bytes EncodeFrameOne(uint32_t stream_id, uint32_t seq, int64_t ts_ns, const py::buffer& payload);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_
