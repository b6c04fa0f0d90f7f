#include "reader.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/frame.h"
#include "columns.h"
#include "frame.h"
#include "log_bridge.h"
#include "snapshots.h"
#include "transport/columns.h"
#include "transport/drop_bound.h"
#include "transport/link_counters.h"
#include "transport/message_inbox.h"
#include "transport/serial.h"
#include "transport/stream_tally.h"

namespace kavro_schema::binding {
namespace {

using wire::Message;

// A live link to one device. Owns the inbox and the endpoint, declared in
// that order so that the endpoint, whose I/O thread pushes into the inbox, is
// destroyed first.
//
// Thread rules: every method runs on a Python thread holding the interpreter
// lock, except where it releases it (the wait in PollBatch, the endpoint's
// Stop). The I/O thread only ever touches the inbox, under its own mutex
// (which also covers the inbox's readiness descriptor behind fileno()).
// Lock order: interpreter lock before the inbox mutex; `lifecycle_mu_` is
// only waited for with the interpreter lock released.
class Reader {
 public:
  Reader(std::string path, uint64_t max_depth, uint64_t keep_damaged)
      : inbox_(Policy(max_depth)),
        endpoint_(CheckedPath(std::move(path)), Policy(max_depth),
                  std::function<std::string()>(&kavro_schema::transport::SerialEndpoint::ReadUsbState)) {
    endpoint_.KeepDamagedRecords(static_cast<std::size_t>(keep_damaged));
  }

  ~Reader() { Stop(); }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Start() {
    std::unique_lock<std::mutex> lifecycle = LockLifecycle();
    if (started_) return;
    started_ = true;
    // A restarted Reader waits in poll_batch as a new one does.
    inbox_.Reopen();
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
    inbox_.Close();
    started_ = false;
  }

  py::list PollBatch(int32_t timeout_ms, uint64_t max_frames) {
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
      inbox_dropped = inbox_.dropped();
    }
    py::object stats = MakeLinkStats(counters, streams, inbox_dropped);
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

  // poll_batch's batch as one Columns: the messages are copied into the
  // columns with the lock still released, so the only Python object made
  // is the batch itself.
  py::object PollColumns(int32_t timeout_ms, uint64_t max_frames) {
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    kavro_schema::transport::Columns columns;
    {
      py::gil_scoped_release release;
      // Each message keeps the receive time its read was stamped with.
      std::size_t bytes = 0;
      for (const Message& message : batch) bytes += message.payload.size();
      columns.Reserve(batch.size(), bytes);
      for (const Message& message : batch) columns.Append(message, message.rx_ns);
    }
    if (PyErr_CheckSignals() != 0) {
      // As in PollBatch: Ctrl-C during the wait or the copy costs no frames.
      py::error_already_set interrupt;
      PutBack(std::move(batch));
      throw interrupt;
    }
    return NewColumns(std::move(columns));
  }

  void Send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, std::string payload) {
    Message message;
    message.stream_id = stream_id;
    message.seq = seq;
    // Truncation toward zero: both parts carry the sign of ts_ns, and
    // seconds * 1e9 + nanos gives ts_ns back exactly.
    message.ts_seconds = ts_ns / 1000000000;
    message.ts_nanos = static_cast<int32_t>(ts_ns - message.ts_seconds * 1000000000);
    message.payload = kavro_schema::wire::Payload(
        std::make_shared<const std::string>(std::move(payload)));
    endpoint_.Send(message);
  }

  uint64_t Dropped() const { return inbox_.dropped(); }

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

  // The inbox's readiness descriptor, for event loops: readable while frames
  // are queued or the Reader is stopped. Made on the first call and owned by
  // the Reader until it is freed, across stop() and start(); the caller
  // watches it but never closes it.
  int FileNo() {
    const int fd = inbox_.ReadyFd();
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

  kavro_schema::transport::MessageInbox inbox_;
  kavro_schema::transport::SerialEndpoint endpoint_;
  bool started_ = false;     // read and written with the interpreter lock held
  std::mutex lifecycle_mu_;  // serialises start and stop
};

}  // namespace

void AddReaderType(py::module_& m) {
  py::class_<Reader>(m, "Reader")
      .def(py::init<std::string, uint64_t, uint64_t>(), py::arg("path"), py::arg("max_depth") = 4096,
           py::arg("keep_damaged") = 0)
      .def("start", &Reader::Start)
      .def("stop", &Reader::Stop)
      .def("poll_batch", &Reader::PollBatch, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def("poll_columns", &Reader::PollColumns, py::arg("timeout_ms"),
           py::arg("max_frames") = 0)
      .def("send", &Reader::Send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"))
      .def("dropped", &Reader::Dropped)
      .def("take_damaged", &Reader::TakeDamaged)
      .def("stats", &Reader::Stats)
      .def("stream_stats", &Reader::StreamStats)
      .def_property_readonly("connected", &Reader::Connected)

      .def("fileno", &Reader::FileNo);
}

}  // namespace kavro_schema::binding
