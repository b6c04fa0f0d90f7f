// The wire records of a Columns batch, for carrying it elsewhere intact.
#ifndef KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_
#define KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// The batch `columns` (a Columns) as stuffed, zero-delimited records in
// message order: deframe of the result gives its messages back. Needs the
// interpreter lock; releases it while encoding. TypeError for an object that
// does not have a Columns' arrays.
py::bytes WireRecords(const py::object& columns);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_WIRE_RECORDS_H_
