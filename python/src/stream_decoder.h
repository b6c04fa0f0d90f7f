// The Python StreamDecoder type: incremental decoding of a byte stream that
// arrives in pieces (a capture read in chunks, another transport, a socket).
#ifndef KAVRO_SCHEMA_PYTHON_STREAM_DECODER_H_
#define KAVRO_SCHEMA_PYTHON_STREAM_DECODER_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers the class as `StreamDecoder` in `m`. Once, from the module
// definition.
void AddStreamDecoderType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_STREAM_DECODER_H_
