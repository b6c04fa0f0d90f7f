// The Python Frame type: one received message, read-only, with a zero-copy
// payload view. Frames are made only by the binding, by moving a decoded
// message into a new object.
#ifndef KAVRO_SCHEMA_PYTHON_FRAME_H_
#define KAVRO_SCHEMA_PYTHON_FRAME_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// Registers the type as `Frame` in `m`. Once, from the module definition.
void AddFrameType(py::module_& m);

// A new Python Frame holding `message`, moved in. Needs the interpreter lock.
PyObject* NewFrame(wire::Message&& message);

// The Frame of one unstuffed frame read from a capture file, stamped with the
// capture's `rx_ns`; None when the bytes are not a valid frame. Decodes with
// the interpreter lock released. Needs the lock on entry.
PyObject* FrameFromCapture(const py::bytes& frame, int64_t rx_ns);

// The message a Frame holds. `frame` must be a Frame (as made by NewFrame);
// the reference is valid while it lives. Needs the interpreter lock.
const wire::Message& FrameMessage(PyObject* frame);

// One list of Frames, in order, built in a single pass.
py::list FramesToList(std::vector<wire::Message>& messages);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_FRAME_H_
