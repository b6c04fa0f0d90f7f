// The Python Reader type: a live link to one device.
#ifndef KAVRO_SCHEMA_PYTHON_READER_H_
#define KAVRO_SCHEMA_PYTHON_READER_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers the class as `Reader` in `m`. Once, from the module definition.
void AddReaderType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_READER_H_
