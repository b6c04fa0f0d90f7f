// The Python ReaderGroup type: many devices served by one native I/O thread.
#ifndef KAVRO_SCHEMA_PYTHON_GROUP_H_
#define KAVRO_SCHEMA_PYTHON_GROUP_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers `ReaderGroup` and `GroupMember` in `m`. Once, from the module
// definition, after Frame and Columns.
void AddReaderGroupType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_GROUP_H_
