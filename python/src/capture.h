// The native reading of capture files, for kavro_schema.capture.
#ifndef KAVRO_SCHEMA_PYTHON_CAPTURE_H_
#define KAVRO_SCHEMA_PYTHON_CAPTURE_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers `_CaptureFile` and its failure, `_CaptureFault`, in `m`.
void AddCaptureType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_CAPTURE_H_
