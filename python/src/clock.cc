/*
 * Wraps a transport::ClockEstimator as a Python type and parses the stream ids it is made with.
 * Samples arrive one at a time, from an iterable of frames or as a whole Columns batch, and all go
 * into the one estimator under `mu_`; a snapshot is copied out under the same mutex and then
 * turned into a Python object. The `clockless_streams` argument passes through the type caster at
 * the end, which hands the constructor a sorted list without repeats.
 */
#include "clock.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "columns.h"
#include "frame.h"
#include "int_arg.h"
#include "snapshots.h"
#include <kavro_schema/transport/clock_estimate.h>

namespace kavro_schema::binding {
namespace {

// The estimate of one device's clock, fed by the caller. Any thread: calls
// take turns on `mu_`, which add_columns holds with the interpreter lock
// released (it calls nothing of Python while holding it).
class ClockEstimatorObject {
 public:
  // No lock is needed here: no other thread can reach the object before it is constructed.
  explicit ClockEstimatorObject(std::vector<uint32_t> clockless) {
    estimator_.SetClocklessStreams(std::move(clockless));
  }

  void Add(uint32_t stream_id, int64_t ts_ns, int64_t rx_ns) {
    std::lock_guard<std::mutex> lock(mu_);
    estimator_.Add(stream_id, ts_ns, rx_ns);
  }

  // Frames from read_capture, a StreamDecoder or a Reader's poll_batch.
  void AddFrames(const py::iterable& frames) {
    // The attributes are read before Add takes `mu_`, since reading them may run Python code. The
    // mutex is taken anew for each frame, so samples from other threads may fall in between, and
    // if a frame raises, the ones before it stay counted.
    for (py::handle frame : frames) {
      const auto stream_id = frame.attr("stream_id").cast<uint32_t>();
      const auto ts_ns = frame.attr("ts_ns").cast<int64_t>();
      const auto rx_ns = frame.attr("rx_ns").cast<int64_t>();
      Add(stream_id, ts_ns, rx_ns);
    }
  }

  void AddColumns(const py::handle& columns) {
    // Checked while the interpreter lock is held, as a wrong type raises TypeError.
    const transport::Columns& c = ColumnsOf(columns);
    // Released before waiting for `mu_`, and taken back only after `mu_` is unlocked, as
    // destructors run in reverse order. Swapping these two lines could deadlock with a thread in
    // Add, which waits for `mu_` while holding the interpreter lock.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(mu_);
    estimator_.Add(c.stream_id(), c.ts_ns(), c.rx_ns(), c.size());
  }

  void Restart() {
    std::lock_guard<std::mutex> lock(mu_);
    estimator_.Restart();
  }

  py::object Snapshot() {
    transport::ClockSnapshot snapshot;
    {
      // Held for the copy only; the Python object is made after it is let go.
      std::lock_guard<std::mutex> lock(mu_);
      snapshot = estimator_.Snapshot();
    }
    return MakeClockEstimate(snapshot);
  }

 private:
  std::mutex mu_;
  transport::ClockEstimator estimator_;  // guarded by mu_
};

}  // namespace

void AddClockType(py::module_& m) {
  py::class_<ClockEstimatorObject>(m, "ClockEstimator", R"doc(The estimate of one device's clock.

ClockEstimator(clockless_streams=()) learns the offset and drift of a
device's clock against the host's wall clock, and the link's latency, from
(stream_id, ts_ns, rx_ns) of the device's messages in the order they
arrived: the estimate a Reader keeps for its link (Reader.clock()), for
frames that came another way, such as a capture read back. Messages with
ts_ns 0, and those of the clockless streams, are left out. snapshot() gives
a ClockEstimate. Any thread.

Raises TypeError for arguments of the wrong type or out of range.)doc")
      .def(py::init([](const StreamIdsArg& clockless_streams) {
             return std::make_unique<ClockEstimatorObject>(clockless_streams.ids);
           }),
           py::arg("clockless_streams") = py::tuple())
      .def(
          "add",
          [](ClockEstimatorObject& self, IntArg<uint32_t> stream_id, IntArg<int64_t> ts_ns,
             IntArg<int64_t> rx_ns) { self.Add(stream_id, ts_ns, rx_ns); },
          py::arg("stream_id"), py::arg("ts_ns"), py::arg("rx_ns"),
          "One message: its stream, its device time and when the host received it.")
      .def("add_frames", &ClockEstimatorObject::AddFrames, py::arg("frames"),
           "Every frame of an iterable (anything with stream_id, ts_ns and rx_ns),\n"
           "in order of arrival.")
      .def("add_columns", &ClockEstimatorObject::AddColumns, py::arg("columns"),
           "Every message of a Columns batch, with the interpreter lock released.")
      .def("restart", &ClockEstimatorObject::Restart,
           "Forgets every sample, as when the link is reopened.")
      .def("snapshot", &ClockEstimatorObject::Snapshot, "The estimate now (ClockEstimate).");
}

}  // namespace kavro_schema::binding

namespace pybind11::detail {

bool type_caster<kavro_schema::binding::StreamIdsArg>::load(handle src, bool /*convert*/) {
  // A str or bytes is iterable but is no list of ids.
  if (PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) return false;
  object iterator = reinterpret_steal<object>(PyObject_GetIter(src.ptr()));
  if (!iterator) {
    PyErr_Clear();
    return false;
  }
  std::vector<uint32_t> ids;
  while (true) {
    object item = reinterpret_steal<object>(PyIter_Next(iterator.ptr()));
    if (!item) {
      // PyIter_Next returns null both at the end and on an error. An exception from the iterable
      // itself is passed on as it was, not turned into a refusal of the argument.
      if (PyErr_Occurred() != nullptr) throw error_already_set();
      break;
    }
    if (!PyLong_Check(item.ptr())) return false;
    const unsigned long long id = PyLong_AsUnsignedLongLong(item.ptr());
    // The all-ones value is an error only with an exception set: -1 sets one, while 2**64 - 1
    // converts without one and is refused by the range test, as 4294967296 is.
    if ((id == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) ||
        id > 0xFFFFFFFFull) {
      PyErr_Clear();
      return false;
    }
    ids.push_back(static_cast<uint32_t>(id));
  }
  // Sorting puts repeats side by side for unique: 7, 3, 7 becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  value.ids = std::move(ids);
  return true;
}

}  // namespace pybind11::detail
