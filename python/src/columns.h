// The Python Columns type: an immutable batch of decoded messages stored as
// one array per field in native memory, exported through the buffer
// protocol without copies. Made only by the binding, from a
// transport::Columns (deframe_columns, Reader.poll_columns, and whatever
// else decodes into columns).
#ifndef KAVRO_SCHEMA_PYTHON_COLUMNS_H_
#define KAVRO_SCHEMA_PYTHON_COLUMNS_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/columns.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers the type as `Columns` in `m`. Once, from the module definition,
// after the Frame type (indexing a batch makes Frames).
void AddColumnsType(py::module_& m);

// The device clock a batch's ts_ns are read on: with a valid line, the
// batch has a host_ns column (0 for messages of the clockless streams and
// those without a timestamp).
struct ColumnsClock {
  transport::ClockSnapshot line;
  std::vector<uint32_t> clockless;  // sorted
};

// A new Python Columns owning `columns`, moved in and trimmed to its size.
// Needs the interpreter lock; the batch must not change afterwards.
py::object NewColumns(transport::Columns&& columns, ColumnsClock clock = {});
// The same with a `device` column: the group member of each message, one
// per message.
py::object NewColumns(transport::Columns&& columns, std::vector<uint32_t>&& device);

// The batch of a Python Columns; TypeError for any other object.
const transport::Columns& ColumnsOf(py::handle columns);

// The batch a Python Columns holds, and its device column (null when it has
// none); null when `obj` is not a Columns. Valid while `obj` lives. Needs
// the interpreter lock.
const transport::Columns* ColumnsOf(PyObject* obj, const std::vector<uint32_t>** device);

// The device clock a Python Columns' ts_ns are read on (none when it came
// without one). Needs the interpreter lock; `obj` must be a Columns.
const ColumnsClock& ClockOf(PyObject* obj);

// Message k < columns.size() of a batch, with a copy of its payload: what
// cols[k] holds. Throws std::bad_alloc when memory runs out.
wire::Message ColumnsRow(const transport::Columns& columns, std::size_t k);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_COLUMNS_H_
