#include "log_bridge.h"

#include <Python.h>

#include <cstdint>

#include <kavro_schema/transport/log.h>

namespace kavro_schema::binding {
namespace {

// The registered deliverer, an owned reference; guarded by the interpreter
// lock. Deliberately never released at exit: the interpreter may already be
// gone when static objects are destroyed.
PyObject* g_deliverer = nullptr;

void SetDeliverer(py::object deliverer) {
  PyObject* old = g_deliverer;
  g_deliverer = deliverer.is_none() ? nullptr : deliverer.release().ptr();
  Py_XDECREF(old);
}

py::tuple TakeLines() {
  transport::LogTake take = transport::TakeLogLines();
  py::list lines(take.lines.size());
  for (std::size_t i = 0; i < take.lines.size(); ++i) {
    const transport::LogEntry& entry = take.lines[i];
    lines[i] = py::make_tuple(static_cast<int32_t>(entry.level),
                              py::str(entry.text.data(), entry.text.size()));
  }
  return py::make_tuple(lines, take.lost);
}

bool WaitLines(int64_t timeout_ms, uint64_t since_generation) {
  py::gil_scoped_release release;
  return transport::WaitForLogLines(timeout_ms, since_generation);
}

}  // namespace

void DeliverRoutedLog() {
  if (g_deliverer == nullptr || !transport::LogRoutedToQueue()) return;
  // Held for the call: another thread may switch the route meanwhile and
  // drop the registered reference.
  PyObject* deliverer = Py_NewRef(g_deliverer);
  PyObject* result = PyObject_CallNoArgs(deliverer);
  if (result != nullptr) {
    Py_DECREF(result);
    Py_DECREF(deliverer);
    return;
  }
  // Ctrl-C (or another signal handler's exception, or SystemExit) can land
  // while the lines are being delivered: it is meant for the program, which
  // would otherwise never see it, so it leaves the call as it would have a
  // moment later.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    Py_DECREF(deliverer);
    throw py::error_already_set();
  }
  // The caller's result (frames already taken from a queue) must not be lost
  // to a failing handler: a failure is reported as unraisable instead.
  PyErr_WriteUnraisable(deliverer);
  Py_DECREF(deliverer);
}

void DeliverRoutedLogAndSignals() {
  DeliverRoutedLog();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void AddLogFunctions(py::module_& m) {
  m.def("_route_log", &transport::RouteLogToQueue, py::arg("routed"));
  m.def("_log_routed", &transport::LogRoutedToQueue);
  m.def("_take_log_lines", &TakeLines);
  m.def("_wait_log_lines", &WaitLines, py::arg("timeout_ms"), py::arg("since_generation"));
  m.def("_wake_log_waiters", &transport::WakeLogWaiters);
  m.def("_log_wake_generation", &transport::LogWakeGeneration);
  m.def("_set_log_deliverer", &SetDeliverer, py::arg("deliverer"));
}

}  // namespace kavro_schema::binding
