// The Python Recording type: a pcapng capture written natively as devices'
// frames arrive (CaptureRecorder), and the block formatting CaptureWriter
// writes with.
#ifndef KAVRO_SCHEMA_PYTHON_RECORDING_H_
#define KAVRO_SCHEMA_PYTHON_RECORDING_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// The path's bytes as the file system's str.
py::str RecordingPathText(const std::string& bytes);

// A capture being written. The recorder is shared with every Reader and
// member that records to it, so that it outlives their I/O threads.
//
// Thread rules: Python calls hold the interpreter lock; close() lets go of
// it while the writer finishes. stats() and error take the recorder's mutex
// (held by others only for a copy, never while waiting) without letting go:
// the recorder's threads never take the interpreter lock.
class Recording {
 public:
  Recording(std::string path, std::size_t buffer_bytes, int64_t flush_ns)
      : path_(std::move(path)) {
    std::string error;
    std::unique_ptr<transport::CaptureSink> sink;
    {
      py::gil_scoped_release release;  // a FIFO's open waits for its reader
      sink = transport::OpenCaptureFile(path_, &error);
    }
    if (!sink) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, RecordingPathText(path_).ptr());
      throw py::error_already_set();
    }
    transport::CaptureRecorder::Options options;
    options.buffer_bytes = buffer_bytes;
    options.flush_interval_ns = flush_ns;
    recorder_ = std::make_shared<transport::CaptureRecorder>(std::move(sink), options);
  }

  const std::shared_ptr<transport::CaptureRecorder>& recorder() const { return recorder_; }
  py::str path() const { return RecordingPathText(path_); }

  uint32_t AddDevice(const std::string& device) { return recorder_->AddInterface(device); }

  void Close() {
    if (closing_) return;  // said once, by the first close
    closing_ = true;
    bool ok;
    {
      py::gil_scoped_release release;
      ok = recorder_->Close();
    }
    if (!ok) {
      PyErr_Format(PyExc_OSError, "cannot write %U: %s", path().ptr(), recorder_->Error().c_str());
      throw py::error_already_set();
    }
  }

  py::object Error() const {
    const std::string e = recorder_->Error();
    return e.empty() ? py::object(py::none()) : py::object(py::str(e));
  }

  py::tuple Stats() const {
    const auto all = recorder_->Stats();
    const py::object cls = py::module_::import("kavro_schema.stats").attr("RecordingStats");
    py::tuple out(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& s = all[i];
      out[i] = cls(py::arg("device") = RecordingPathText(s.device), py::arg("frames") = s.frames,
                   py::arg("damaged") = s.damaged, py::arg("frames_lost") = s.frames_lost,
                   py::arg("damaged_lost") = s.damaged_lost);
    }
    return out;
  }

  bool Closed() const { return recorder_->Closed(); }

  uint32_t CheckedInterface(uint32_t device) const {
    if (device >= recorder_->Stats().size()) throw py::index_error("no such device in the recording");
    return device;
  }

  std::string Repr() const {
    return "<Recording " + std::string(py::repr(path())) + (Closed() ? " closed>" : ">");
  }

 private:
  std::string path_;
  std::shared_ptr<transport::CaptureRecorder> recorder_;
  bool closing_ = false;  // with the interpreter lock held
};

// The target for device `path` of the `record` argument (null: none). With
// the interpreter lock held.
RecordTarget RecordTargetFor(Recording* record, const std::string& path);

// Registers `Recording` and the pcapng block functions in `m`. Once, from the
// module definition.
void AddRecordingType(py::module_& m);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_RECORDING_H_
