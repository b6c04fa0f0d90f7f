/*
 * Gives Python the Recording type and a set of functions that each build one pcapng block. A path
 * becomes raw file system bytes before Recording opens it, and turns back into str only for
 * display. Devices are numbered by the recorder, and the write calls check that number before they
 * hand a message or damaged record over. Readers reach the same recorder through a RecordTarget,
 * which also reads back what was lost. The block functions use no Recording: each appends to a
 * fresh string and returns it as bytes.
 */
#include "recording.h"

#include <Python.h>

#include <cerrno>
#include <string>
#include <utility>

#include "byte_input.h"
#include "int_arg.h"
#include "transport/pcapng_blocks.h"

namespace kavro_schema::binding {
namespace {

using transport::CaptureRecorder;

// Borrows the bytes without copying, so the view must not outlive the memory that `b` points at.
std::string_view View(const ByteInput& b) { return std::string_view(b.data, b.size); }

py::bytes Bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// On POSIX, bytes that the file system encoding cannot decode normally become lone surrogates, so
// FsPath can turn the text back into the same bytes.
py::str FsText(const std::string& bytes) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace

// The bytes of a path given as str, bytes or os.PathLike, as os.fsencode
// makes them. TypeError for anything else, ValueError for a zero byte.
std::string FsPath(const py::object& path) {
  // Hands back str and bytes as they are and calls __fspath__ on other objects. A null result
  // means that a Python exception is already set, so it is passed on.
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!fs) throw py::error_already_set();
  // Only str needs encoding. Past this block `fs` is a bytes object, which the unchecked PyBytes
  // macros below rely on.
  if (PyUnicode_Check(fs.ptr())) {
    fs = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!fs) throw py::error_already_set();
  }
  // The explicit length copies zero bytes too; stopping at the first one would hide it from the
  // check below.
  std::string out(PyBytes_AS_STRING(fs.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(fs.ptr())));
  // A C file call ends the path at a zero byte, so "a\0b" would otherwise name the file "a".
  if (out.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return out;
}

py::str RecordingPathText(const std::string& bytes) { return FsText(bytes); }

// Adds lost messages and lost damaged records for this one device: 3 and 1 give 4. The figure
// comes from a fresh Stats() result each time, so nothing is cached here.
uint64_t RecordTarget::Lost() const {
  // An empty target, from a Reader that does not record, has lost nothing.
  if (!recorder) return 0;
  const auto all = recorder->Stats();
  if (interface >= all.size()) return 0;
  return all[interface].frames_lost + all[interface].damaged_lost;
}

// A null `record` yields the empty target. Otherwise the target shares ownership of the recorder,
// which therefore stays alive even if the Python Recording goes first.
RecordTarget RecordTargetFor(Recording* record, const std::string& path) {
  RecordTarget target;
  if (record == nullptr) return target;
  target.recorder = record->recorder();
  // The number returned is the index that Lost() later uses into the recorder's statistics.
  target.interface = record->AddDevice(path);
  return target;
}

// The lambdas run with the interpreter lock held; the constructor and Close() let go of it
// themselves. The one for __exit__ returns nothing, which Python sees as None, so an exception
// raised inside the with block carries on after the close.
void AddRecordingType(py::module_& m) {
  py::class_<Recording>(m, "Recording", R"doc(A pcapng capture written natively as devices' frames arrive.

Recording(path, *, buffer_bytes=16 MiB, flush_every=0.25) creates (or
replaces) the file. Give it to Reader(..., record=recording) or
ReaderGroup.add(..., record=recording): each device gets an interface of its
own, and its I/O thread copies every message and damaged record it reads
into the recording's buffer, in the order they arrived, whatever the program
takes from the Reader. A thread of the recording's own writes the blocks (the
same bytes CaptureWriter writes) at least every flush_every seconds. What
does not fit buffer_bytes while the disk lags is counted, never dropped
silently: in stats(), in each Reader's stats().recording_lost, and in the
capture's statistics blocks. close() writes those (one per device) and
closes the file; a context manager.

OSError when the file cannot be created.)doc")
      .def(py::init([](const py::object& path, IntArg<uint64_t> buffer_bytes, double flush_every) {
             // Written as a negated range so that NaN, which fails both comparisons, is refused
             // too. The upper bound also keeps the nanosecond conversion below well within
             // int64_t.
             if (!(flush_every > 0 && flush_every <= 1.0)) {
               throw py::value_error("flush_every must be more than 0 and at most 1 second");
             }
             // 4095 is refused and 4096 accepted. Both checks come before the Recording is built,
             // so a bad argument never replaces an existing file.
             if (static_cast<uint64_t>(buffer_bytes) < 4096) {
               throw py::value_error("buffer_bytes must be at least 4096");
             }
             // Seconds become whole nanoseconds here: the default 0.25 gives 250,000,000.
             return std::make_unique<Recording>(FsPath(path),
                                                static_cast<std::size_t>(buffer_bytes),
                                                static_cast<int64_t>(flush_every * 1e9));
           }),
           py::arg("path"), py::kw_only(), py::arg("buffer_bytes") = uint64_t{16} << 20,
           py::arg("flush_every") = 0.25)
      .def_property_readonly("path", &Recording::path, "The capture's path.")
      .def_property_readonly("closed", &Recording::Closed, "Whether close() has finished.")
      .def_property_readonly("error", &Recording::Error,
                             "The first write error (one line), or None.")
      .def(
          "add_device",
          [](Recording& r, const ByteInput& device) {
            return r.AddDevice(std::string(device.data, device.size));
          },
          py::arg("device"),
          "The interface number of device (a path), adding its interface block the\n"
          "first time it is named; a Reader given this recording adds its own.")
      .def(
          "write_frame",
          [](Recording& r, IntArg<uint32_t> device, IntArg<int64_t> rx_ns,
             IntArg<uint32_t> stream_id, IntArg<uint32_t> seq, IntArg<int64_t> ts_ns,
             const ByteInput& payload) {
            // Zero passes; only times below it are refused.
            if (static_cast<int64_t>(rx_ns) < 0) throw py::value_error("rx_ns must not be negative");
            // CheckedInterface raises IndexError before anything is recorded. With two devices
            // added, 0 and 1 pass and 2 does not.
            r.recorder()->RecordFrame(r.CheckedInterface(device), rx_ns, stream_id, seq, ts_ns,
                                      View(payload));
          },
          py::arg("device"), py::arg("rx_ns"), py::arg("stream_id"), py::arg("seq"),
          py::arg("ts_ns"), py::arg("payload"),
          "Records one message of device (its interface number) received at rx_ns,\n"
          "as a Reader recording to it would. Never waits: counted lost when the\n"
          "buffer is full.")
      .def(
          "write_damaged",
          [](Recording& r, IntArg<uint32_t> device, IntArg<int64_t> rx_ns, const ByteInput& reason,
             const ByteInput& record) {
            if (static_cast<int64_t>(rx_ns) < 0) throw py::value_error("rx_ns must not be negative");
            // Only the record itself must have content; an empty reason is let through.
            if (record.size == 0) throw py::value_error("a damaged record holds at least one byte");
            r.recorder()->RecordDamaged(r.CheckedInterface(device), rx_ns, View(reason),
                                        View(record));
          },
          py::arg("device"), py::arg("rx_ns"), py::arg("reason"), py::arg("record"),
          "Records one damaged record of device: its bytes as they arrived and why.")
      .def("stats", &Recording::Stats,
           "Per device, in the order they were added: a RecordingStats each.")
      .def("close", &Recording::Close,
           "Writes what waits and each device's statistics, and closes the file. Safe\n"
           "to call more than once. OSError naming the path when a write failed.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Recording& r, py::args) { r.Close(); })
      .def("__repr__", &Recording::Repr);

  // The blocks CaptureWriter writes, one call each.
  m.def("_pcapng_section",
        [](const ByteInput& application) {
          std::string out;
          transport::pcapng::AppendSectionHeader(&out, View(application));
          return Bytes(out);
        });
  // The link type is fixed here, so callers supply only the name and the comment.
  m.def("_pcapng_interface",
        [](const ByteInput& name, const ByteInput& comment) {
          std::string out;
          transport::pcapng::AppendInterface(&out, transport::kCaptureLinkType, View(name),
                                             View(comment));
          return Bytes(out);
        });
  // Takes the packet's data ready made, whereas _pcapng_frame below takes a message's separate
  // fields. None of these functions name their arguments, so Python must pass them by position.
  m.def("_pcapng_packet",
        [](IntArg<uint32_t> interface, IntArg<int64_t> ts_ns, const ByteInput& data,
           const ByteInput& comment) {
          std::string out;
          transport::pcapng::AppendPacket(&out, interface, ts_ns, View(data), View(comment));
          return Bytes(out);
        });
  m.def("_pcapng_frame",
        [](IntArg<uint32_t> interface, IntArg<int64_t> rx_ns, IntArg<uint32_t> stream_id,
           IntArg<uint32_t> seq, IntArg<int64_t> ts_ns, const ByteInput& payload) {
          std::string out;
          transport::pcapng::AppendFramePacket(&out, interface, rx_ns, stream_id, seq, ts_ns,
                                               View(payload));
          return Bytes(out);
        });
  m.def("_pcapng_statistics",
        [](IntArg<uint32_t> interface, IntArg<int64_t> start_ns, IntArg<int64_t> end_ns,
           IntArg<uint64_t> received, IntArg<uint64_t> dropped, IntArg<uint64_t> delivered) {
          std::string out;
          // `end_ns` goes in twice, on either side of `start_ns`, so the order differs from the
          // lambda's own. These are plain integers, and the compiler would not notice a swap.
          transport::pcapng::AppendStatistics(&out, interface, end_ns, start_ns, end_ns, received,
                                              dropped, delivered);
          return Bytes(out);
        });
}

}  // namespace kavro_schema::binding
