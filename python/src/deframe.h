// deframe and deframe_columns: the frames of a captured byte stream, decoded
// with the interpreter lock released, as Frames or as one batch of columns.
#ifndef KAVRO_SCHEMA_PYTHON_DEFRAME_H_
#define KAVRO_SCHEMA_PYTHON_DEFRAME_H_

#include <pybind11/pybind11.h>

#include "byte_input.h"

namespace kavro_schema::binding {

// (list of Frame, bytes consumed) for `data`; see the module's docstring.
py::tuple Deframe(ByteInput data);

// (Columns, bytes consumed) for `data`: the same decoding as Deframe, the
// messages delivered into one batch of columns with the lock released.
py::tuple DeframeColumns(ByteInput data);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_DEFRAME_H_
