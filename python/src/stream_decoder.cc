#include "stream_decoder.h"

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "columns.h"
#include "deframe.h"
#include "frame.h"
#include "int_arg.h"
#include "log_bridge.h"
#include "snapshots.h"
#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/log.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::binding {
namespace {

// The data argument of feed() and feed_columns(), taken as it comes: FeedInput
// reads it, and refuses what it cannot read with a TypeError of its own.
// Its own type only so that the signatures name what is accepted.
struct FeedData {
  py::object obj;
};

}  // namespace
}  // namespace kavro_schema::binding

namespace pybind11::detail {

template <>
struct type_caster<kavro_schema::binding::FeedData> {
  PYBIND11_TYPE_CASTER(kavro_schema::binding::FeedData,
                       const_name("bytes | bytearray | memoryview | str"));

  bool load(handle src, bool /*convert*/) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
};

}  // namespace pybind11::detail

namespace kavro_schema::binding {
namespace {

// The bytes of one feed() argument. bytes and str are read where they are
// (immutable, and kept alive by the caller for the call); any other buffer
// (bytearray, memoryview, array) is copied once, since its owner could change
// it while the interpreter lock is released.
class FeedInput {
 public:
  explicit FeedInput(const py::object& data) {
    PyObject* obj = data.ptr();
    if (PyBytes_Check(obj)) {
      data_ = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
      size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
      return;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
      if (utf8 == nullptr) throw py::error_already_set();
      data_ = reinterpret_cast<const uint8_t*>(utf8);
      size_ = static_cast<std::size_t>(size);
      return;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error("feed() takes bytes, bytearray, memoryview or str, not " +
                           std::string(Py_TYPE(obj)->tp_name));
    }
    const auto* bytes = static_cast<const uint8_t*>(view.buf);
    owned_.assign(bytes, bytes + view.len);
    PyBuffer_Release(&view);
    data_ = owned_.data();
    size_ = owned_.size();
  }

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Keeps the unfinished record between feeds, so a caller never slices its
// buffers; decodes everything else where it lies.
//
// Thread rules: any Python thread. Calls on one decoder are serialised by
// `mu_`, which is only waited for with the interpreter lock released.
class StreamDecoder {
 public:
  StreamDecoder(uint64_t max_record_bytes, std::vector<uint32_t> clockless)
      : max_record_bytes_(max_record_bytes), clockless_(std::move(clockless)) {
    clock_.SetClocklessStreams(clockless_);
  }

  py::list Feed(const py::object& data, int64_t rx_ns) {
    FeedInput input(data);
    FrameRefs frames;
    {
      std::unique_lock<std::mutex> lock = Lock();
      FeedLocked(input, [&](const uint8_t* bytes, std::size_t size) {
        return DecodeToFrames(bytes, size, &frames, &figures_.tally, &streams_, rx_ns, &clock_);
      });
      TakeHeld(&frames);
    }
    try {
      DeliverRoutedLogAndSignals();
    } catch (py::error_already_set&) {
      std::vector<wire::Message> messages;
      messages.reserve(frames.refs().size());
      for (PyObject* frame : frames.refs()) messages.push_back(FrameMessage(frame));
      Hold(std::move(messages));
      throw;
    }
    return frames.ToList();
  }

  // Feed, delivering one Columns batch: decoded with the interpreter lock
  // released, no Python object per message.
  py::object FeedColumns(const py::object& data, int64_t rx_ns) {
    FeedInput input(data);
    transport::Columns columns;
    ColumnsClock clock;
    {
      std::unique_lock<std::mutex> lock = Lock();
      FeedLocked(input, [&](const uint8_t* bytes, std::size_t size) {
        py::gil_scoped_release release;
        const std::size_t before = columns.size();
        const std::size_t used =
            transport::DecodeRecordsToColumns(bytes, size, &columns, rx_ns, &figures_.tally);
        streams_.Add(columns.stream_id() + before, columns.seq() + before,
                     columns.payload_offsets() + before, columns.size() - before);
        if (rx_ns != 0) {
          clock_.Add(columns.stream_id() + before, columns.ts_ns() + before,
                     columns.rx_ns() + before, columns.size() - before);
        }
        return used;
      });
      TakeHeld(&columns);
      py::gil_scoped_release release;
      columns.Trim();
      clock = ColumnsClock{clock_.Snapshot(), clockless_};
    }
    try {
      DeliverRoutedLogAndSignals();
    } catch (py::error_already_set&) {
      std::vector<wire::Message> messages;
      messages.reserve(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) messages.push_back(ColumnsRow(columns, i));
      Hold(std::move(messages));
      throw;
    }
    return NewColumns(std::move(columns), std::move(clock));
  }

  py::object Clock() {
    transport::ClockSnapshot clock;
    {
      std::unique_lock<std::mutex> lock = Lock();
      clock = clock_.Snapshot();
    }
    return MakeClockEstimate(clock);
  }

  uint64_t Flush() {
    uint64_t dropped;
    {
      std::unique_lock<std::mutex> lock = Lock();
      dropped = FlushLocked();
    }
    DeliverRoutedLog();
    return dropped;
  }

  uint64_t Close() {
    uint64_t dropped;
    {
      std::unique_lock<std::mutex> lock = Lock();
      dropped = FlushLocked();
      closed_ = true;
    }
    DeliverRoutedLog();
    return dropped;
  }

  py::object Stats() {
    DecoderFigures figures;
    transport::StreamTallySnapshot streams;
    {
      std::unique_lock<std::mutex> lock = Lock();
      figures = figures_;
      figures.bytes_pending = pending_.size();
      streams = streams_.Snapshot();
    }
    py::object stats = MakeDecoderStats(figures, streams);
    DeliverRoutedLog();
    return stats;
  }

  py::dict StreamStats() {
    transport::StreamTallySnapshot streams;
    {
      std::unique_lock<std::mutex> lock = Lock();
      streams = streams_.Snapshot();
    }
    return StreamStatsDict(streams);
  }

 private:
  // Waits for another thread's call without holding the interpreter lock,
  // which that call may need to finish.
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    return lock;
  }

  // The work of one feed, with `mu_` held: skips the rest of an over-long
  // record, completes a pending one, decodes the rest where it lies through
  // `decode` (which returns the bytes it used) and keeps the unfinished tail.
  template <class Decode>
  void FeedLocked(const FeedInput& input, Decode decode) {
    if (closed_) throw py::value_error("feed() on a closed StreamDecoder");
    figures_.bytes_fed += input.size();
    const uint8_t* in = input.data();
    std::size_t left = input.size();
    if (discarding_) SkipToDelimiter(&in, &left);
    if (!discarding_ && !pending_.empty() && left != 0) {
      // The record begun by an earlier feed: completed by this input up to
      // its first zero byte and decoded alone, or extended by all of it.
      const void* zero = std::memchr(in, 0, left);
      const std::size_t take =
          zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - in) + 1 : left;
      pending_.insert(pending_.end(), in, in + take);
      in += take;
      left -= take;
      if (zero != nullptr) {
        decode(pending_.data(), pending_.size());
        pending_.clear();
      }
    }
    if (!discarding_ && left != 0 && pending_.empty()) {
      const std::size_t used = decode(in, left);
      pending_.assign(in + used, in + left);
    }
    CapPending();
  }

  // Frames decoded by a call that did not return them, because Python code
  // that ran before its return (a logging handler, a signal handler) raised:
  // an interrupt (Ctrl-C) leaves that call, and the frames come first in the
  // next feed or feed_columns instead of being lost with the consumed input.
  void Hold(std::vector<wire::Message>&& messages) {
    std::unique_lock<std::mutex> lock = Lock();
    held_.insert(held_.end(), std::make_move_iterator(messages.begin()),
                 std::make_move_iterator(messages.end()));
  }

  // Puts the held frames ahead of a call's own; `mu_` held. Rare: only after
  // an interrupted call.
  void TakeHeld(FrameRefs* frames) {
    if (held_.empty()) return;
    std::vector<PyObject*>& refs = frames->refs();
    std::vector<PyObject*> held;
    held.reserve(held_.size());
    for (wire::Message& message : held_) {
      PyObject* frame = NewFrame(std::move(message));
      if (frame == nullptr) {
        for (PyObject* made : held) Py_DECREF(made);
        throw py::error_already_set();
      }
      held.push_back(frame);
    }
    held_.clear();
    refs.insert(refs.begin(), held.begin(), held.end());
  }

  void TakeHeld(transport::Columns* columns) {
    if (held_.empty()) return;
    transport::Columns joined;
    for (const wire::Message& message : held_) joined.Append(message, message.rx_ns);
    for (std::size_t i = 0; i < columns->size(); ++i) {
      joined.Append(columns->stream_id()[i], columns->seq()[i], columns->ts_ns()[i],
                    columns->rx_ns()[i], columns->payload(i));
    }
    held_.clear();
    *columns = std::move(joined);
  }

  // Throws away input up to and including the next zero byte, the end of an
  // over-long record.
  void SkipToDelimiter(const uint8_t** in, std::size_t* left) {
    const void* zero = std::memchr(*in, 0, *left);
    const std::size_t skip =
        zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - *in) + 1 : *left;
    figures_.oversize_bytes += skip;
    *in += skip;
    *left -= skip;
    if (zero != nullptr) discarding_ = false;
  }

  // An unfinished record longer than the cap is not one a peer meant to
  // send: drop it and resume after the next delimiter, as a live link does.
  void CapPending() {
    if (pending_.size() <= max_record_bytes_) return;
    ++figures_.oversize_records;
    figures_.oversize_bytes += pending_.size();
    pending_.clear();
    pending_.shrink_to_fit();
    discarding_ = true;
    transport::LogLine(transport::LogLevel::kError,
                       "kavro-schema: receive buffer over " + std::to_string(max_record_bytes_) +
                           " bytes without a delimiter \u2014 discarding the unfinished record\n");
  }

  uint64_t FlushLocked() {
    discarding_ = false;
    const uint64_t dropped = pending_.size();
    if (dropped == 0) return 0;
    ++figures_.unfinished_records;
    figures_.unfinished_bytes += dropped;
    pending_.clear();
    transport::LogLineIfRouted(
        transport::LogLevel::kWarning,
        "kavro-schema: unfinished record at end of stream (" + std::to_string(dropped) +
            " bytes)\n");
    return dropped;
  }

  std::mutex mu_;
  const uint64_t max_record_bytes_;
  std::vector<uint8_t> pending_;  // guarded by mu_: the unfinished record
  bool discarding_ = false;       // guarded by mu_: skipping an over-long record
  bool closed_ = false;           // guarded by mu_
  DecoderFigures figures_;        // guarded by mu_
  transport::StreamTally streams_;
  const std::vector<uint32_t> clockless_;  // sorted
  transport::ClockEstimator clock_;  // guarded by mu_: from the receive times given to feed
  std::vector<wire::Message> held_;  // guarded by mu_: see Hold
};

}  // namespace

void AddStreamDecoderType(py::module_& m) {
  py::class_<StreamDecoder>(m, "StreamDecoder", R"doc(Decodes a byte stream piece by piece.

StreamDecoder(max_record_bytes=16777216) keeps the unfinished record between
feeds, so the pieces may be cut anywhere; a record longer than
max_record_bytes without a delimiter is thrown away and counted, and decoding
resumes after the next delimiter. Damaged records are skipped and counted in
stats(). Any thread; the calls on one decoder take turns.

Raises TypeError for an argument of the wrong type or out of range.)doc")
      .def(py::init([](IntArg<uint64_t> max_record_bytes, const StreamIdsArg& clockless_streams) {
             return std::make_unique<StreamDecoder>(
                 max_record_bytes, clockless_streams.ids);
           }),
           py::arg("max_record_bytes") = transport::FramedFdEndpoint::kDefaultMaxReceiveBytes,
           py::kw_only(), py::arg("clockless_streams") = py::tuple())
      .def(
          "feed",
          [](StreamDecoder& decoder, const FeedData& data, IntArg<int64_t> rx_ns) {
            return decoder.Feed(data.obj, rx_ns);
          },
          py::arg("data"), py::kw_only(), py::arg("rx_ns") = 0,
          "The frames that data completes, oldest first (a str stands for its UTF-8\n"
          "bytes). rx_ns, when these bytes were received (wall clock, ns), becomes\n"
          "the frames' rx_ns and feeds clock(). TypeError for any other type;\n"
          "ValueError once closed.")
      .def(
          "feed_columns",
          [](StreamDecoder& decoder, const FeedData& data, IntArg<int64_t> rx_ns) {
            return decoder.FeedColumns(data.obj, rx_ns);
          },
          py::arg("data"), py::kw_only(), py::arg("rx_ns") = 0,
          "As feed, as one Columns batch (with host_ns once clock() has an estimate).")
      .def("clock", &StreamDecoder::Clock,
           "The estimate of the device's clock from the frames fed with an rx_ns\n"
           "(ClockEstimate).")
      .def("flush", &StreamDecoder::Flush,
           "Ends the stream here: drops the unfinished record, if any, and returns its\n"
           "length in bytes (counted in stats()). Feeding may go on.")
      .def("close", &StreamDecoder::Close,
           "As flush, and no more feeding: a later feed raises ValueError.")
      .def("stats", &StreamDecoder::Stats, "A snapshot of the decoder's counters (DecoderStats).")
      .def("stream_stats", &StreamDecoder::StreamStats,
           "The figures of each stream seen, by stream id (StreamStats).");
}

}  // namespace kavro_schema::binding
