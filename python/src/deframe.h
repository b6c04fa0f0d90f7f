// deframe: the frames of a captured byte stream, decoded with the
// interpreter lock released.
#ifndef KAVRO_SCHEMA_PYTHON_DEFRAME_H_
#define KAVRO_SCHEMA_PYTHON_DEFRAME_H_

#include <pybind11/pybind11.h>

#include "byte_input.h"

namespace kavro_schema::binding {

// (list of Frame, bytes consumed) for `data`; see the module's docstring.
py::tuple Deframe(ByteInput data);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_DEFRAME_H_
