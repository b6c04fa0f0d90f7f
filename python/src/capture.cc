// The native reading of a capture file for kavro_schema.capture: packets in
// batches (for CaptureReader, sim --replay, plot), or columns decoded as
// `decode` decodes a capture (read_columns, decode's summary and tables).
// The file is read and parsed, and the packets decoded, with the
// interpreter lock released; it is taken only to make the batch's objects,
// and to read a Python file object that has no file of its own behind it.
#include "capture.h"

#include <Python.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "columns.h"
#include "log_bridge.h"
#include "snapshots.h"
#include "transport/capture_reader.h"

namespace kavro_schema::binding {
namespace {

using transport::CaptureFailure;

// What a Python file object raised other than an OSError (KeyboardInterrupt
// from Ctrl-C while it waited): carried through the native reading to be
// raised again in Python, where the packets read before it come first.
struct PythonRaised {
  py::error_already_set error;
};

// A Python binary file object read through its read1 (or read), the
// interpreter lock taken for each call: standard input, a pipe, BytesIO.
class PythonFileInput final : public transport::CaptureInput {
 public:
  PythonFileInput(py::object file, std::string name) : name_(std::move(name)) {
    py::object read = py::getattr(file, "read1", py::none());
    read_ = read.is_none() ? file.attr("read") : read;
  }
  ~PythonFileInput() override {
    py::gil_scoped_acquire gil;
    read_ = py::object();
  }
  // A pipe or a terminal may make a read wait.
  bool MayWait() const override { return true; }

  std::size_t Read(uint8_t* out, std::size_t n) override {
    py::gil_scoped_acquire gil;
    std::string failure;
    try {
      py::object part = read_(n);
      Py_buffer view;
      if (PyObject_GetBuffer(part.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
      const std::size_t got = std::min(n, static_cast<std::size_t>(view.len));
      std::memcpy(out, view.buf, got);
      PyBuffer_Release(&view);
      return got;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw PythonRaised{std::move(e)};
      py::object reason = py::getattr(e.value(), "strerror", py::none());
      failure = py::str(reason.is_none() ? e.value() : reason).cast<std::string>();
    }
    throw CaptureFailure("cannot read " + name_ + ": " + failure);
  }

 private:
  py::object read_;
  std::string name_;
};

// The input for a Python file object whose first bytes `head` were taken:
// its file descriptor, read with pread, where it is a regular file (the
// Python object's own buffer then does not matter: its position tells where
// the reader is); else the object itself.
std::unique_ptr<transport::CaptureInput> InputOf(const py::object& file, const std::string& name,
                                                 std::size_t head) {
  try {
    const int fd = file.attr("fileno")().cast<int>();
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file.attr("seekable")().cast<bool>()) {
      const auto here = file.attr("tell")().cast<long long>();
      if (here >= static_cast<long long>(head)) {
        return std::make_unique<transport::FdCaptureInput>(fd, static_cast<uint64_t>(here) - head, name, head);
      }
    }
  } catch (py::error_already_set&) {
    // No file descriptor (BytesIO) or none that can seek: read the object.
  }
  return std::make_unique<PythonFileInput>(file, name);
}

// A Python int of the 128-bit time, exactly.
py::object TimeObject(transport::CaptureTime ns) {
  const auto high = static_cast<uint64_t>(ns >> 64);
  const auto low = static_cast<uint64_t>(ns);
  if (high == 0) return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(low));
  py::object h = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(high));
  py::object shifted = h.attr("__lshift__")(64);
  return shifted.attr("__or__")(py::int_(low));
}

class CaptureFile {
 public:
  CaptureFile(const py::object& file, std::string name, const py::bytes& head) {
    std::string start = head;
    auto input = InputOf(file, name, start.size());
    columns_ = std::make_unique<transport::CaptureColumnsReader>(
        std::make_unique<transport::CaptureFileReader>(std::move(input), std::move(name), std::move(start)));
  }

  ~CaptureFile() {
    // The input may hold a Python object: let go of it with the lock held
    // only by its own destructor.
    py::gil_scoped_release release;
    columns_.reset();
  }

  // Up to about `budget` bytes of packets, each (rx_ns, data, damage,
  // device, interface); an empty list at the end. A failure is raised once
  // every packet before it has been handed out.
  py::list Packets(std::size_t budget) {
    struct Item {
      transport::CaptureTime rx_ns;
      std::size_t data;  // offset into bytes
      std::size_t size;
      std::string damage;
      bool damaged;
      std::string name;
      uint32_t interface;
    };
    std::vector<Item> items;
    std::string bytes;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock = Lock();
      py::gil_scoped_release release;
      if (pending_) {
        failure = std::move(pending_);
        pending_ = nullptr;
      } else {
        std::size_t taken = 0;
        transport::CapturePacket packet;
        transport::CaptureFileReader& file = columns_->file();
        try {
          // A batch ends where the bytes in hand do when more would have
          // to be waited for: a live pipe's packets come as they arrive.
          while (taken < budget && (items.empty() || file.NextReady()) && file.Next(&packet)) {
            items.push_back(Item{packet.rx_ns, bytes.size(), packet.data.size(), std::string(packet.damage),
                                 packet.damaged, std::string(packet.name), packet.interface});
            bytes.append(packet.data);
            taken += packet.data.size() + 64;
          }
        } catch (...) {
          (items.empty() ? failure : pending_) = std::current_exception();
        }
      }
    }
    if (failure) Rethrow(failure);
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      out[i] = py::make_tuple(TimeObject(item.rx_ns), py::bytes(bytes.data() + item.data, item.size),
                              item.damaged ? py::object(py::str(item.damage)) : py::object(py::none()),
                              py::str(item.name), item.interface);
    }
    return out;
  }

  // The next batch of columns (with the device column), or None at the end.
  py::object NextColumns(std::size_t budget) {
    transport::Columns columns;
    std::vector<uint32_t> device;
    bool more = false;
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock = Lock();
      py::gil_scoped_release release;
      try {
        more = columns_->NextBatch(budget, &columns, &device);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    DeliverRoutedLog();
    if (failure) Rethrow(failure);
    if (!more) return py::none();
    return NewColumns(std::move(columns), std::move(device));
  }

  uint64_t packets() {
    std::unique_lock<std::mutex> lock = Lock();
    return columns_->file().packets();
  }
  uint64_t damaged() {
    std::unique_lock<std::mutex> lock = Lock();
    return columns_->file().damaged();
  }
  uint64_t skipped() {
    std::unique_lock<std::mutex> lock = Lock();
    return columns_->file().skipped();
  }
  bool classic() {
    std::unique_lock<std::mutex> lock = Lock();
    return columns_->file().classic();
  }

  py::list Devices() {
    std::vector<std::string> labels;
    {
      std::unique_lock<std::mutex> lock = Lock();
      for (std::size_t i = 0; i < columns_->file().devices(); ++i) {
        labels.push_back(columns_->file().device_label(static_cast<uint32_t>(i)));
      }
    }
    py::list out;
    for (const std::string& label : labels) out.append(py::str(label));
    return out;
  }

  py::object RxRange() {
    int64_t low = 0;
    int64_t high = 0;
    bool any;
    {
      std::unique_lock<std::mutex> lock = Lock();
      any = columns_->file().rx_range(&low, &high);
    }
    if (!any) return py::none();
    return py::make_tuple(low, high);
  }

  // Per account (a device; the further ones together last): its label (None
  // for the further ones), DecoderStats and {stream_id: StreamStats}.
  py::list Accounts() {
    struct Copy {
      std::string label;
      bool further;
      DecoderFigures figures;
      transport::StreamTallySnapshot streams;
    };
    std::vector<Copy> copies;
    {
      std::unique_lock<std::mutex> lock = Lock();
      for (std::size_t i = 0; i < columns_->accounts(); ++i) {
        const transport::CaptureDeviceFigures& f = columns_->figures(i);
        Copy copy;
        copy.further = i >= transport::kMaxCaptureDevices;
        if (!copy.further) copy.label = columns_->file().device_label(static_cast<uint32_t>(i));
        copy.figures.bytes_fed = f.bytes_fed;
        copy.figures.tally = f.tally;
        copy.streams = f.streams.Snapshot();
        copies.push_back(std::move(copy));
      }
    }
    py::list out;
    for (const Copy& copy : copies) {
      out.append(py::make_tuple(copy.further ? py::object(py::none()) : py::object(py::str(copy.label)),
                                MakeDecoderStats(copy.figures, copy.streams), StreamStatsDict(copy.streams)));
    }
    return out;
  }

 private:
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    return lock;
  }
  // Raises a failure of the reading in Python, the interpreter lock held: a
  // Python file object's own exception as it was.
  static void Rethrow(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (PythonRaised& raised) {
      throw std::move(raised.error);
    }
  }

  std::mutex mu_;
  std::unique_ptr<transport::CaptureColumnsReader> columns_;
  std::exception_ptr pending_;  // a failure found after the packets handed out last
};

}  // namespace

void AddCaptureType(py::module_& m) {
  py::register_exception<CaptureFailure>(m, "_CaptureFault", PyExc_ValueError);
  py::class_<CaptureFile>(m, "_CaptureFile")
      .def(py::init<const py::object&, std::string, const py::bytes&>(), py::arg("file"), py::arg("name"),
           py::arg("head"))
      .def("packets", &CaptureFile::Packets, py::arg("budget"))
      .def("columns", &CaptureFile::NextColumns, py::arg("budget"))
      .def_property_readonly("packet_count", &CaptureFile::packets)
      .def_property_readonly("damaged_count", &CaptureFile::damaged)
      .def_property_readonly("skipped_count", &CaptureFile::skipped)
      .def_property_readonly("classic", &CaptureFile::classic)
      .def_property_readonly("devices", &CaptureFile::Devices)
      .def_property_readonly("rx_range", &CaptureFile::RxRange)
      .def("accounts", &CaptureFile::Accounts);
}

}  // namespace kavro_schema::binding
