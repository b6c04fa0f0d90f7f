// deframe and deframe_columns: the frames of a captured byte stream, decoded
// with the interpreter lock released, as Frames or as one batch of columns.
#ifndef KAVRO_SCHEMA_PYTHON_DEFRAME_H_
#define KAVRO_SCHEMA_PYTHON_DEFRAME_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_input.h"
#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::binding {

// Frames made so far, as owned references; dropped unless handed to a list,
// so that a failure part-way leaks none.
class FrameRefs {
 public:
  FrameRefs() = default;
  FrameRefs(const FrameRefs&) = delete;
  FrameRefs& operator=(const FrameRefs&) = delete;
  ~FrameRefs();
  std::vector<PyObject*>& refs() { return refs_; }

  // A list holding the frames, which it now owns.
  py::list ToList();

 private:
  std::vector<PyObject*> refs_;
};

// Decodes the complete records in `size` bytes at `in` into Frames appended
// to *frames, with the interpreter lock released while each slice decodes, and
// returns the bytes used (up to and including the last zero byte). The bytes
// must not change meanwhile (immutable, or owned by the caller). Damaged
// records go to the log sink and, when given, into *tally; good messages into
// *streams before they become Frames. Each message gets `rx_ns` as its
// receive time and, when `clock` is given and rx_ns is not 0, goes into that
// estimate. Needs the interpreter lock.
std::size_t DecodeToFrames(const uint8_t* in, std::size_t size, FrameRefs* frames,
                           transport::DecodeTally* tally, transport::StreamTally* streams,
                           int64_t rx_ns = 0, transport::ClockEstimator* clock = nullptr);

// (list of Frame, bytes consumed) for `data`; see the module's docstring.
py::tuple Deframe(ByteInput data);

// (Columns, bytes consumed) for `data`: the same decoding as Deframe, the
// messages delivered into one batch of columns with the lock released.
py::tuple DeframeColumns(ByteInput data);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_DEFRAME_H_
