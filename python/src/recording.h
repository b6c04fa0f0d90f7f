// The Python Recording type: a pcapng capture written natively as devices'
// frames arrive (CaptureRecorder), and the block formatting CaptureWriter
// writes with.
#ifndef KAVRO_SCHEMA_PYTHON_RECORDING_H_
#define KAVRO_SCHEMA_PYTHON_RECORDING_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include <kavro_schema/transport/capture_recorder.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// What a Reader or a group member records to: the recorder and the
// interface its device was given. Empty (no recorder) when not recording.
struct RecordTarget {
  std::shared_ptr<transport::CaptureRecorder> recorder;
  uint32_t interface = 0;
  // Packets of this device the recording could not keep, so far.
  uint64_t Lost() const;
};

// The target for device `path` of the `record` argument: None, or a
// Recording (TypeError otherwise). With the interpreter lock held.
RecordTarget RecordTargetFor(const py::object& record, const std::string& path);

// Registers `Recording` and the pcapng block functions in `m`. Once, from the
// module definition.
void AddRecordingType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_RECORDING_H_
