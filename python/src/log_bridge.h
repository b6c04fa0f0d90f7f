// The library's log lines, routed to Python's logging on request.
//
// The transport writes its lines to fd 2 unless a program routes them to its
// queue (transport/log.h). These functions let the Python side switch the
// route, take and wait for queued lines, and register the Python function
// that hands them to `logging`; the binding's own calls (poll_batch, stats,
// feed) call DeliverRoutedLog on their way out so that lines reach `logging`
// no later than the call that follows them.
#ifndef KAVRO_SCHEMA_PYTHON_LOG_BRIDGE_H_
#define KAVRO_SCHEMA_PYTHON_LOG_BRIDGE_H_

#include <pybind11/pybind11.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers the private functions _route_log, _log_routed, _take_log_lines,
// _wait_log_lines, _wake_log_waiters and _set_log_deliverer in `m`.
void AddLogFunctions(py::module_& m);

// While lines are routed to the queue and a deliverer is registered, calls
// it. Needs the interpreter lock. A failure of the deliverer (an Exception)
// is reported as unraisable, so the caller's own result is not lost to a
// failing handler; an interrupt that arrives meanwhile (KeyboardInterrupt,
// SystemExit) is thrown as py::error_already_set, as the caller's own.
void DeliverRoutedLog();

// For a call that has taken data the caller cannot get again (a batch out of
// an inbox, frames decoded from consumed input), before it hands the data
// over: DeliverRoutedLog, then the handlers of signals that arrived during
// the call (Ctrl-C while it waited or decoded). Either may raise; the
// exception is thrown as py::error_already_set, and the caller keeps its data
// for its next call before letting it leave. Run here rather than by the
// interpreter a moment after the call returns, where an exception would drop
// the returned data. Needs the interpreter lock.
void DeliverRoutedLogAndSignals();

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_LOG_BRIDGE_H_
