// The _creader extension module: the Python face of the transport library.
//
// `Frame` is one decoded message as Python sees it (read-only fields and a
// zero-copy payload view); `Reader` owns a live serial link whose I/O thread
// decodes frames into an inbox that Python drains in batches; `deframe`
// decodes the messages of a captured byte stream; `Columns` holds a batch of
// messages as one array per field, which `deframe_columns` fills
// through the same decoder as `deframe` and `Reader.poll_columns` fills from
// the inbox. The interpreter lock is
// released around all decoding and waiting, and the I/O thread never takes it.
//
// Each Python type has a unit of its own (frame, columns, reader,
// stream_decoder, deframe), the log bridge and the snapshots theirs; all of
// them are internal to the extension, whose only exported symbol is
// PyInit__creader.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "byte_input.h"
#include "capture.h"
#include "clock.h"
#include "columns.h"
#include "deframe.h"
#include "frame.h"
#include "group.h"
#include "log_bridge.h"
#include "reader.h"
#include "recording.h"
#include "stream_decoder.h"
#include "wire_records.h"

namespace py = pybind11;

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kavro_schema.";

  kavro_schema::binding::AddFrameType(m);
  kavro_schema::binding::AddRecordingType(m);
  kavro_schema::binding::AddReaderType(m);
  kavro_schema::binding::AddStreamDecoderType(m);
  kavro_schema::binding::AddLogFunctions(m);
  kavro_schema::binding::AddColumnsType(m);
  kavro_schema::binding::AddClockType(m);
  kavro_schema::binding::AddReaderGroupType(m);
  kavro_schema::binding::AddCaptureType(m);

  m.def(
      "_frame_from_capture",
      [](const py::bytes& frame, int64_t rx_ns) {
        PyObject* result = kavro_schema::binding::FrameFromCapture(frame, rx_ns);
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
      },
      py::arg("frame"), py::arg("rx_ns"));
  m.def("deframe", &kavro_schema::binding::Deframe, py::arg("data"),
        "Decodes the frames in a captured byte stream; returns (frames, consumed).\n\n"
        "consumed counts bytes: for a str, bytes of its UTF-8 encoding, not characters.\n"
        "To keep the unfinished tail of a str, slice its encoding:\n"
        "data.encode()[consumed:]. Damaged records are skipped and reported.\n"
        "TypeError for any other type of data.");
  m.def("deframe_columns", &kavro_schema::binding::DeframeColumns, py::arg("data"),
        "Decodes the frames in a captured byte stream into one batch of columns;\n"
        "returns (columns, consumed), consumed counted as for deframe.\n"
        "TypeError for any other type of data.");
  m.def("_wire_records", &kavro_schema::binding::WireRecords, py::arg("columns"),
        "The batch's messages as stuffed, zero-delimited wire records, back to back.");
  m.def("_encode_framed", &kavro_schema::binding::EncodeFramedOne, py::arg("stream_id"),
        py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
        "One message's stuffed record and zero delimiter, as wire.encode_framed.");
  m.def("_encode_frame", &kavro_schema::binding::EncodeFrameOne, py::arg("stream_id"),
        py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
        "One message's unstuffed frame, as wire.encode_frame.");
}
