// The device clock estimate from Python: the ClockEstimator type, for
// frames that did not come through a Reader (a capture read back, a
// StreamDecoder's input), and the parsing of a `clockless_streams` argument.
#ifndef KAVRO_SCHEMA_PYTHON_CLOCK_H_
#define KAVRO_SCHEMA_PYTHON_CLOCK_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace kavro_schema::binding {

namespace py = pybind11;

// A `clockless_streams` argument: an iterable of stream ids (ints in
// 0..4294967295), held sorted and without repeats. Anything else is refused
// with TypeError. Shown as `Iterable[int]`, as the type stubs say.
struct StreamIdsArg {
  std::vector<uint32_t> ids;
};

// Registers `ClockEstimator` in `m`. Once, from the module definition, after
// the Frame and Columns types.
void AddClockType(py::module_& m);

}  // namespace kavro_schema::binding

namespace pybind11::detail {

template <>
struct type_caster<kavro_schema::binding::StreamIdsArg> {
  PYBIND11_TYPE_CASTER(kavro_schema::binding::StreamIdsArg, const_name("Iterable[int]"));
  bool load(handle src, bool convert);
};

}  // namespace pybind11::detail

#endif  // KAVRO_SCHEMA_PYTHON_CLOCK_H_
