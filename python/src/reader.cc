#include "reader.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "byte_input.h"
#include "clock.h"
#include <kavro_schema/codec/frame.h>
#include "columns.h"
#include "frame.h"
#include "int_arg.h"
#include "log_bridge.h"
#include "recording.h"
#include <pybind11/stl.h>
#include "snapshots.h"
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/link_counters.h>
#include <kavro_schema/transport/message_inbox.h>
#include <kavro_schema/transport/serial.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::binding {
namespace {

using wire::Message;

// Hands the endpoint's column blocks to the column inbox (the column path).
class InboxReceiver final : public transport::ColumnReceiver {
 public:
  explicit InboxReceiver(transport::ColumnInbox* inbox) : inbox_(*inbox) {}
  void Receive(transport::Columns&& block) override { inbox_.Push(std::move(block)); }
  void ReceiveReusing(transport::Columns&& block, transport::Columns* spare) override {
    inbox_.Push(std::move(block), 0, spare);
  }
  void HandOver() override { inbox_.HandOver(); }

 private:
  transport::ColumnInbox& inbox_;
};

// A live link to one device. Owns the inboxes and the endpoint, declared in
// that order so that the endpoint, whose I/O thread pushes into an inbox, is
// destroyed first.
//
// Two ways to receive, chosen at construction: the message path (the
// default: one Message per frame in a MessageInbox, handed to poll_batch as
// Frames) and the column path (`columns`: the I/O thread decodes each read
// into a block of columns in a ColumnInbox; poll_columns hands blocks over
// without a copy per message, poll_batch makes Frames from them at poll
// time). One type for both, so that everything else of a Reader (sending,
// stats, fileno, AsyncReader, the command line) is the same whichever path
// it takes. Only the inbox of the chosen path is ever used.
//
// Thread rules: every method runs on a Python thread holding the interpreter
// lock, except where it releases it (the wait in PollBatch, the endpoint's
// Stop). The I/O thread only ever touches the inbox, under its own mutex
// (which also covers the inbox's readiness descriptor behind fileno()).
// Lock order: interpreter lock before the inbox mutex; `lifecycle_mu_` is
// only waited for with the interpreter lock released.
class Reader {
 public:
  Reader(std::string path, uint64_t max_depth, uint64_t keep_damaged, bool columns,
         std::vector<uint32_t> clockless, bool exclusive, Recording* record)
      : path_(CheckedPath(std::move(path))),
        clockless_(std::move(clockless)),
        columns_(columns),
        inbox_(Policy(max_depth)),
        column_inbox_(max_depth),
        receiver_(&column_inbox_),
        endpoint_(path_, Policy(max_depth),
                  std::function<std::string()>(&kavro_schema::transport::SerialEndpoint::ReadUsbState),
                  kavro_schema::transport::SerialOptions{exclusive}) {
    endpoint_.KeepDamagedRecords(static_cast<std::size_t>(keep_damaged));
    if (columns_) endpoint_.SetColumnReceiver(&receiver_);
    endpoint_.SetClocklessStreams(clockless_);
    record_ = RecordTargetFor(record, path_);
    if (record_.recorder) endpoint_.SetRecorder(record_.recorder, record_.interface);
  }

  ~Reader() { Stop(); }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Start() {
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (started_) return;
    started_ = true;
    // A restarted Reader waits in poll_batch as a new one does.
    if (columns_) {
      column_inbox_.Reopen();
    } else {
      inbox_.Reopen();
    }
    endpoint_.Start(
        [this](Message message, kavro_schema::transport::Endpoint*) {
          inbox_.Push(std::move(message));
        },
        [](kavro_schema::transport::Endpoint*) {});
  }

  // Two Python threads may stop one Reader at once: the second waits for the
  // first (with the interpreter lock released) instead of joining the I/O
  // thread a second time, and returns once the Reader is stopped.
  void Stop() {
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (!started_) return;
    {
      py::gil_scoped_release release;
      endpoint_.Stop();
    }
    if (columns_) {
      column_inbox_.Close();
    } else {
      inbox_.Close();
    }
    started_ = false;
  }

  py::list PollBatch(int32_t timeout_ms, uint64_t max_frames) {
    if (columns_) return PollBatchFromColumns(timeout_ms, max_frames);
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    py::list frames = FramesToList(batch);
    try {
      DeliverRoutedLogAndSignals();
    } catch (py::error_already_set&) {
      // The frames hold the only copy of the batch; messages share their
      // payloads, so copying them back costs no payload bytes.
      batch.clear();  // moved from
      for (py::handle frame : frames) batch.push_back(FrameMessage(frame.ptr()));
      PutBack(std::move(batch));
      throw;
    }
    return frames;
  }

  // One snapshot of the link's counters. The copies take the endpoint's
  // small locks, which the I/O thread holds only to copy or add, and are made
  // with the interpreter lock released all the same.
  py::object Stats() {
    transport::LinkCounters counters;
    transport::StreamTallySnapshot streams;
    uint64_t inbox_dropped;
    {
      py::gil_scoped_release release;
      counters = endpoint_.Counters();
      streams = endpoint_.StreamCounters();
      inbox_dropped = Dropped();
    }
    py::object stats = MakeLinkStats(counters, streams, inbox_dropped, record_.Lost());
    DeliverRoutedLog();
    return stats;
  }

  py::dict StreamStats() {
    transport::StreamTallySnapshot streams;
    {
      py::gil_scoped_release release;
      streams = endpoint_.StreamCounters();
    }
    return StreamStatsDict(streams);
  }

  bool Connected() const { return endpoint_.Connected(); }

  // The estimate of the device's clock, copied with the interpreter lock
  // released (the I/O thread holds the estimate's lock only to add a read).
  py::object Clock() {
    transport::ClockSnapshot clock;
    {
      py::gil_scoped_release release;
      clock = endpoint_.Clock();
    }
    return MakeClockEstimate(clock);
  }

  // poll_batch's batch as one Columns: the messages are copied into the
  // columns with the lock still released, so the only Python object made
  // is the batch itself.
  // On the column path `min_frames` makes the wait last until that many
  // are queued (see ColumnInbox::PopColumns); the message path returns as
  // soon as anything is queued, as without it.
  py::object PollColumns(int32_t timeout_ms, uint64_t max_frames, uint64_t min_frames) {
    if (columns_) {
      // The queued blocks as they are: a batch of one whole block is that
      // block, a batch spanning blocks joins them column by column.
      kavro_schema::transport::Columns columns;
      ColumnsClock clock;
      {
        py::gil_scoped_release release;
        columns = column_inbox_.PopColumns(timeout_ms, max_frames, nullptr, min_frames);
        columns.Trim();
        clock = BatchClock();
      }
      if (PyErr_CheckSignals() != 0) {
        py::error_already_set interrupt;
        PutBack(std::move(columns));
        throw interrupt;
      }
      return NewColumns(std::move(columns), std::move(clock));
    }
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    kavro_schema::transport::Columns columns;
    ColumnsClock clock;
    {
      py::gil_scoped_release release;
      // Each message keeps the receive time its read was stamped with.
      std::size_t bytes = 0;
      for (const Message& message : batch) bytes += message.payload.size();
      columns.Reserve(batch.size(), bytes);
      for (const Message& message : batch) columns.Append(message, message.rx_ns);
      clock = BatchClock();
    }
    if (PyErr_CheckSignals() != 0) {
      // As in PollBatch: Ctrl-C during the wait or the copy costs no frames.
      py::error_already_set interrupt;
      PutBack(std::move(batch));
      throw interrupt;
    }
    return NewColumns(std::move(columns), std::move(clock));
  }

  // The estimate a polled batch's host_ns is worked out by: the one of the
  // moment it was taken. Without the interpreter lock.
  ColumnsClock BatchClock() const { return ColumnsClock{endpoint_.Clock(), clockless_}; }

  // One frame for `for frame in reader`: the oldest queued, waiting for one
  // while the Reader runs; StopIteration once it is not running and nothing
  // is queued, so a stop from another thread ends the loop after the frames
  // still queued. Takes one message at a time, so a loop left early leaves
  // the rest queued for the next poll. The wait is cut into slices with the
  // interpreter lock released and signals checked between them: Ctrl-C ends
  // a loop that waits.
  py::object Next() {
    while (true) {
      // Before the take, so that an interrupt raised while the lines are
      // delivered never costs a frame already taken.
      DeliverRoutedLog();
      const bool running = started_;
      std::vector<Message> one;
      {
        py::gil_scoped_release release;
        if (columns_) {
          one = Rows(column_inbox_.PopColumns(running ? kIterationSliceMs : 0, 1));
        } else {
          one = inbox_.PopBatch(running ? kIterationSliceMs : 0, 1);
        }
      }
      if (!one.empty()) {
        PyObject* frame = NewFrame(std::move(one.front()));
        if (frame == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(frame);
      }
      if (!running) throw py::stop_iteration();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  // <kavro_schema.Reader path='/dev/ttyACM0' running=True connected=False>
  py::str Repr() const {
    // The path as os.fsdecode would show it: bytes that are not UTF-8 stay
    // visible as escapes instead of failing the repr.
    py::object path = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path_.data(), static_cast<Py_ssize_t>(path_.size())));
    if (!path) throw py::error_already_set();
    return py::str("<kavro_schema.Reader path={!r} running={} connected={}>")
        .format(path, started_, Connected());
  }

  void Send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, const ByteInput& payload) {
    Message message;
    message.stream_id = stream_id;
    message.seq = seq;
    // Truncation toward zero: both parts carry the sign of ts_ns, and
    // seconds * 1e9 + nanos gives ts_ns back exactly.
    message.ts_seconds = ts_ns / 1000000000;
    message.ts_nanos = static_cast<int32_t>(ts_ns - message.ts_seconds * 1000000000);
    message.payload = kavro_schema::wire::Payload(
        std::make_shared<const std::string>(payload.data, payload.size));
    endpoint_.Send(message);
  }

  uint64_t Dropped() const { return columns_ ? column_inbox_.dropped() : inbox_.dropped(); }

  bool ColumnPath() const { return columns_; }

  // The damaged records kept since the last call (with keep_damaged), as
  // ([(rx_ns, reason, record bytes)], records lost to the bound).
  py::tuple TakeDamaged() {
    transport::DamagedTake take;
    {
      py::gil_scoped_release release;
      take = endpoint_.TakeDamagedRecords();
    }
    // The store's bound charges each record for the objects made here, so
    // keep them few: records of one read share their time, every record of a
    // reason shares one string, and each record's bytes are let go once
    // copied.
    py::list records(take.records.size());
    py::object rx_ns;
    int64_t rx_ns_value = 0;
    std::vector<std::pair<std::string, py::str>> reasons;
    for (std::size_t i = 0; i < take.records.size(); ++i) {
      transport::DamagedRecord& record = take.records[i];
      if (!rx_ns || record.rx_ns != rx_ns_value) {
        rx_ns = py::int_(record.rx_ns);
        rx_ns_value = record.rx_ns;
      }
      auto reason = std::find_if(reasons.begin(), reasons.end(),
                                 [&](const auto& known) { return known.first == record.reason; });
      if (reason == reasons.end()) {
        reasons.emplace_back(record.reason, py::str(record.reason));
        reason = reasons.end() - 1;
      }
      records[i] = py::make_tuple(rx_ns, reason->second, py::bytes(record.bytes));
      std::string().swap(record.bytes);
    }
    return py::make_tuple(std::move(records), take.lost);
  }

  // For AsyncReader's poll_columns with min_frames: on the column path the
  // readiness descriptor turns readable only once min_frames are queued,
  // until the next take; true when they are already (take now). The message
  // path has no such wait: always true.
  bool ReadyAt(uint64_t min_frames, uint64_t max_frames) {
    if (!columns_) return true;
    py::gil_scoped_release release;
    return column_inbox_.ReadyAt(min_frames, max_frames);
  }

  // The inbox's readiness descriptor, for event loops: readable while frames
  // are queued or the Reader is stopped. Made on the first call and owned by
  // the Reader until it is freed, across stop() and start(); the caller
  // watches it but never closes it.
  int FileNo() {
    const int fd = columns_ ? column_inbox_.ReadyFd() : inbox_.ReadyFd();
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return fd;
  }

 private:
  static kavro_schema::transport::WritePolicy Policy(uint64_t max_depth) {
    kavro_schema::transport::WritePolicy policy;
    policy.drop_mode = kavro_schema::transport::DropMode::kDropOldest;
    policy.batch_mode = kavro_schema::transport::BatchMode::kOneFrame;
    policy.max_depth = max_depth;
    policy.max_bytes = kavro_schema::transport::kUnlimitedBytes;
    policy.max_age_us = 0;
    policy.large_item_bytes = 0;
    return policy;
  }

  // A batch taken but not handed over, because Python code that ran between
  // the take and the return (a logging handler, a signal handler) raised:
  // back to the front of the inbox for the next call, so that an interrupt
  // (Ctrl-C) leaves the call without costing frames.
  void PutBack(std::vector<Message>&& batch) {
    py::gil_scoped_release release;
    inbox_.PutBack(std::move(batch));
  }
  void PutBack(kavro_schema::transport::Columns&& batch) {
    py::gil_scoped_release release;
    column_inbox_.PutBack(std::move(batch));
  }

  // The messages of a batch, each with a copy of its payload: what Frames
  // are made of. Without the interpreter lock.
  static std::vector<Message> Rows(const kavro_schema::transport::Columns& columns) {
    std::vector<Message> rows;
    rows.reserve(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) rows.push_back(ColumnsRow(columns, k));
    return rows;
  }

  // poll_batch on the column path: the Frames are made at poll time from
  // the batch taken, which is kept until the call returns, so that an
  // interrupt can give it back whole.
  py::list PollBatchFromColumns(int32_t timeout_ms, uint64_t max_frames) {
    kavro_schema::transport::Columns taken;
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      taken = column_inbox_.PopColumns(timeout_ms, max_frames);
      batch = Rows(taken);
    }
    py::list frames = FramesToList(batch);
    try {
      DeliverRoutedLogAndSignals();
    } catch (py::error_already_set&) {
      PutBack(std::move(taken));
      throw;
    }
    return frames;
  }

  // The device is opened by name through the C library, which would stop at
  // an embedded zero byte and open some other file; refuse such a path as
  // the os module does.
  static std::string CheckedPath(std::string path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
  }

  // Waits for the lifecycle mutex without holding the interpreter lock, so
  // that a stop in progress (which needs the lock back) can finish.
  std::unique_lock<std::mutex> LockLifecycle() {
    std::unique_lock<std::mutex> lock(lifecycle_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    return lock;
  }

  // Longest wait of one slice of Next(): bounds how late Ctrl-C ends a loop.
  static constexpr int kIterationSliceMs = 100;

  const std::string path_;  // as given, for the repr
  const std::vector<uint32_t> clockless_;  // sorted: streams whose ts_ns is no clock
  const bool columns_;      // the column path
  kavro_schema::transport::MessageInbox inbox_;           // the message path's
  kavro_schema::transport::ColumnInbox column_inbox_;     // the column path's
  InboxReceiver receiver_;                                // into column_inbox_
  kavro_schema::transport::SerialEndpoint endpoint_;
  RecordTarget record_;      // set at construction
  bool started_ = false;     // read and written with the interpreter lock held
  std::mutex lifecycle_mu_;  // serialises start and stop
};

}  // namespace

void AddReaderType(py::module_& m) {
  py::class_<Reader>(m, "Reader", R"doc(A live link to one serial device.

Reader(path, max_depth=4096, keep_damaged=0) opens the device (a str, bytes
or bytearray path, e.g. /dev/ttyACM0 or a /dev/serial/by-id link); a device
that is not there is not an error: once started, the Reader keeps trying, and
reopens a device that vanished or was plugged in again. A native I/O thread
reads and decodes the device's frames and queues them, at most max_depth
(the oldest are dropped beyond it and counted by dropped()). keep_damaged, a
bound in bytes, keeps damaged records for take_damaged(). columns=True takes
the column path: the I/O thread decodes straight into columns, for programs
that take poll_columns (poll_batch still works, making Frames when called).
clock() estimates the device's clock on the host's from every message, but
those of clockless_streams (stream ids whose ts_ns is not a clock).
exclusive=True (the default) takes the device for this Reader alone with an
advisory lock (flock) held while it is open: another program's Reader, or
anything else that locks the same way (pyserial's exclusive=True), cannot
open it meanwhile, and two readers never split its frames between them. A
device held so is logged once per holder ("PATH is in use by another program
(pid N: COMMAND)"), retried as an absent one is, and each refused open counted
in stats().port_busy. exclusive=False shares the device as any terminal is.
record=Recording(path) records every message and damaged record the I/O
thread reads to that pcapng capture, natively, on either path; what the
recording could not keep is in stats().recording_lost.

    with Reader("/dev/ttyACM0") as reader:   # started, and stopped at the end
        for frame in reader:                 # waits for each frame
            print(frame)

Raises TypeError for arguments of the wrong type or out of range, and
ValueError for a path with a zero byte in it.)doc")
      .def(py::init([](const ByteInput& path, IntArg<uint64_t> max_depth,
                       IntArg<uint64_t> keep_damaged, bool columns,
                       const StreamIdsArg& clockless_streams, bool exclusive,
                       std::optional<Recording*> record) {
             return std::make_unique<Reader>(std::string(path.data, path.size), max_depth,
                                             keep_damaged, columns,
                                             clockless_streams.ids, exclusive, record.value_or(nullptr));
           }),
           py::arg("path"), py::arg("max_depth") = 4096, py::arg("keep_damaged") = 0,
           py::kw_only(), py::arg("columns").noconvert() = false,
           py::arg("clockless_streams") = py::tuple(), py::arg("exclusive").noconvert() = true,
           py::arg("record") = std::optional<Recording*>())
      .def("start", &Reader::Start,
           "Starts the I/O thread, which opens the device when it can. Does nothing when\n"
           "running. RuntimeError when the thread cannot be made.")
      .def("stop", &Reader::Stop,
           "Stops the I/O thread, closes the device (output not yet written is dropped)\n"
           "and wakes every waiting poll_batch and loop. Does nothing when not running.")
      .def(
          "poll_batch",
          [](Reader& reader, IntArg<int32_t> timeout_ms, IntArg<uint64_t> max_frames) {
            return reader.PollBatch(timeout_ms, max_frames);
          },
          py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "The oldest queued frames, at most max_frames (0: all), oldest first; while\n"
           "none are queued, waits up to timeout_ms with the interpreter lock released.\n"
           "A stopped Reader never waits. [] when nothing came. TypeError for arguments\n"
           "of the wrong type or out of range.")
      .def(
          "poll_columns",
          [](Reader& reader, IntArg<int32_t> timeout_ms, IntArg<uint64_t> max_frames,
             IntArg<uint64_t> min_frames) {
            return reader.PollColumns(timeout_ms, max_frames, min_frames);
          },
          py::arg("timeout_ms"), py::arg("max_frames") = 0, py::kw_only(),
          py::arg("min_frames") = 0,
           "As poll_batch, as one Columns batch (empty when nothing came). On the column\n"
           "path (columns=True), min_frames above 1 waits until that many frames are\n"
           "queued (at most max_frames, and at most half of max_depth) or timeout_ms has\n"
           "passed, then takes what is queued: fewer, larger batches for a program that\n"
           "wants them, each a wake-up of the caller. 0 (the default) returns as soon as\n"
           "anything is queued; so does the message path whatever min_frames says.")
      .def(
          "send",
          [](Reader& reader, IntArg<uint32_t> stream_id, IntArg<uint32_t> seq,
             IntArg<int64_t> ts_ns, const ByteInput& payload) {
            reader.Send(stream_id, seq, ts_ns, payload);
          },
          py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
           "Queues one message for the device on the control lane (a str payload is\n"
           "sent as UTF-8); the I/O thread writes it. Never waits and never raises\n"
           "because of the link: at most 512 messages wait while the device does not\n"
           "read, the oldest dropped first. TypeError for arguments of the wrong type\n"
           "or out of range (stream_id and seq unsigned 32-bit, ts_ns signed 64-bit\n"
           "nanoseconds).")
      .def("dropped", &Reader::Dropped,
           "Frames the max_depth bound has discarded so far (never reset).")
      .def("take_damaged", &Reader::TakeDamaged,
           "The damaged records kept since the last call, when made with keep_damaged\n"
           "(a bound in bytes): ([(rx_ns, reason, record as it arrived)], how many did\n"
           "not fit).")
      .def("stats", &Reader::Stats, "A snapshot of the link's counters (LinkStats).")
      .def("stream_stats", &Reader::StreamStats,
           "The figures of each stream seen, by stream id (StreamStats).")
      .def("clock", &Reader::Clock,
           "The estimate of the device's clock against the host's wall clock and of the\n"
           "link's latency (ClockEstimate), restarted when the device is reopened or its\n"
           "clock jumps. Batches from poll_columns carry it as their host_ns column.")
      .def_property_readonly("connected", &Reader::Connected, "Whether the device is open now.")
      .def_property_readonly("columns", &Reader::ColumnPath,
                             "Whether the Reader takes the column path (columns=True).")
      .def(
          "_ready_at",
          [](Reader& reader, IntArg<uint64_t> min_frames, IntArg<uint64_t> max_frames) {
            return reader.ReadyAt(min_frames, max_frames);
          },
          py::arg("min_frames"), py::arg("max_frames") = 0,
          "For an event loop that wants batches of min_frames from poll_columns: on the\n"
          "column path, until the next take fileno() turns readable only once that many\n"
          "frames are queued (at most max_frames when not 0, and half of max_depth) or\n"
          "the Reader stops. True when that many are queued already. The message path:\n"
          "always True, without effect.")
      .def("fileno", &Reader::FileNo,
           "A descriptor that polls readable while frames are queued or the Reader is\n"
           "stopped (level-triggered), for selectors and event loops. The same for the\n"
           "Reader's life and owned by it: never close it, and stop watching it before\n"
           "the Reader is freed. OSError when it cannot be made.")
      .def(
          "__enter__",
          [](py::object self) {
            self.cast<Reader&>().Start();
            return self;
          },
          "Starts the Reader (as start()) and returns it.")
      .def(
          "__exit__",
          [](Reader& reader, const py::object&, const py::object&, const py::object&) {
            reader.Stop();
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("tb"),
          "Stops the Reader (as stop()); an exception leaving the block goes on.")
      .def(
          "__iter__", [](py::object self) { return self; },
          "The Reader itself: `for frame in reader` takes frames one by one.")
      .def("__next__", &Reader::Next,
           "The next frame, waiting for it with the interpreter lock released while the\n"
           "Reader runs; StopIteration once it is stopped (or was never started) and\n"
           "nothing is queued. Ctrl-C raises KeyboardInterrupt in a loop that waits.")
      .def("__repr__", &Reader::Repr);
}

}  // namespace kavro_schema::binding
