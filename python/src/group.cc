#include "group.h"

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <new>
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
#include <kavro_schema/transport/clock_estimate.h>
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/link_counters.h>
#include <kavro_schema/transport/link_group.h>
#include <kavro_schema/transport/serial.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::binding {
namespace {

using transport::Columns;
using wire::Message;

// Puts one member's column blocks into the group's inbox, tagged with the
// member's index.
class TaggedReceiver final : public transport::ColumnReceiver {
 public:
  TaggedReceiver(transport::ColumnInbox* inbox, uint32_t tag) : inbox_(*inbox), tag_(tag) {}
  void Receive(Columns&& block) override { inbox_.Push(std::move(block), tag_); }
  void HandOver() override { inbox_.HandOver(); }

 private:
  transport::ColumnInbox& inbox_;
  const uint32_t tag_;
};

transport::WritePolicy Policy(uint64_t max_depth) {
  transport::WritePolicy policy;
  policy.drop_mode = transport::DropMode::kDropOldest;
  policy.batch_mode = transport::BatchMode::kOneFrame;
  policy.max_depth = max_depth;
  policy.max_bytes = transport::kUnlimitedBytes;
  policy.max_age_us = 0;
  policy.large_item_bytes = 0;
  return policy;
}

// The gadget's USB state, read for every member of a group. The state is
// the host's (the sysfs files name no serial device), and each member polls
// it every 200 ms: read by each, 32 members cost over a hundred failing
// opens a second on a host without a gadget, more than the group spends on
// a tenth of its reads. One reading serves every member for a quarter of
// that period, so a change reaches each member's watchdog at most 50 ms
// later than its own poll would have seen it.
class SharedUsbState {
 public:
  static constexpr int64_t kFreshForNs = transport::SerialEndpoint::kUsbPollIntervalNs / 4;

  std::string Read() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> lock(mu_);
    if (!read_ || now - read_at_ns_ >= kFreshForNs) {
      state_ = transport::SerialEndpoint::ReadUsbState();
      read_at_ns_ = now;
      read_ = true;
    }
    return state_;
  }

 private:
  std::mutex mu_;
  bool read_ = false;       // guarded by mu_
  int64_t read_at_ns_ = 0;  // guarded by mu_
  std::string state_;       // guarded by mu_
};

// One device of a group: its endpoint, as a Reader's, decoding into the
// group's inbox. Shared by the group and the member's Python handle, so that
// a handle kept after remove() still answers stats() (the figures stop).
struct Member {
  Member(transport::ColumnInbox* inbox, uint32_t index_in, std::string path_in, uint64_t max_depth,
         uint64_t keep_damaged, std::shared_ptr<SharedUsbState> usb_state, bool exclusive,
         RecordTarget record_in)
      : index(index_in),
        path(std::move(path_in)),
        receiver(inbox, index_in),
        endpoint(path, Policy(max_depth),
                 std::function<std::string()>([usb_state = std::move(usb_state)] {
                   return usb_state->Read();
                 }),
                 transport::SerialOptions{exclusive}) {
    endpoint.KeepDamagedRecords(static_cast<std::size_t>(keep_damaged));
    endpoint.SetColumnReceiver(&receiver);
    record = std::move(record_in);
    if (record.recorder) endpoint.SetRecorder(record.recorder, record.interface);
  }

  const uint32_t index;
  const std::string path;
  RecordTarget record;
  TaggedReceiver receiver;
  transport::SerialEndpoint endpoint;
  bool in_group = false;  // under the core's ops_mu_
  bool removed = false;   // under the core's ops_mu_
};

// The native side of a ReaderGroup: one LinkGroup thread serving every
// member, one column inbox for all of them.
//
// Thread rules: Python calls come with the interpreter lock; every call that
// waits (for the group's thread, for frames) releases it first, then takes
// `ops_mu_` where it changes membership. The group's thread never takes the
// interpreter lock; it touches only the inbox (under its own mutex) and the
// members' endpoints. Declared so that the LinkGroup goes first (it stops
// its thread and gives every member back), then the members, then the inbox
// they push into.
class GroupCore {
 public:
  GroupCore(uint64_t max_depth, int64_t coalesce_ns) : max_depth_(max_depth), inbox_(max_depth) {
    group_.SetHandOverInterval(coalesce_ns);
  }
  ~GroupCore() {
    group_.Stop();
    for (auto& [index, m] : members_) {
      if (m->in_group) group_.Remove(&m->endpoint);
    }
  }

  std::shared_ptr<Member> Add(std::string path, uint64_t keep_damaged, std::vector<uint32_t> clockless,
                              bool exclusive, RecordTarget record) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(ops_mu_);
    auto m = std::make_shared<Member>(&inbox_, next_index_++, std::move(path), max_depth_,
                                      keep_damaged, usb_state_, exclusive, std::move(record));
    m->endpoint.SetClocklessStreams(std::move(clockless));
    members_.emplace(m->index, m);
    JoinLocked(*m);
    return m;
  }

  void Remove(Member& m) {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(ops_mu_);
    if (m.removed) return;
    m.removed = true;
    LeaveLocked(m);
    members_.erase(m.index);
  }

  void Start() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(ops_mu_);
    if (running_) return;
    inbox_.Reopen();
    for (auto& [index, m] : members_) JoinLocked(*m);
    group_.Start();
    running_ = true;
  }

  // Every member leaves the thread (its device closed, as a stopped Reader
  // closes its own), then the thread stops; start() brings them back.
  void Stop() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(ops_mu_);
    if (!running_) return;
    for (auto& [index, m] : members_) LeaveLocked(*m);
    group_.Stop();
    inbox_.Close();
    running_ = false;
  }

  bool running() const { return running_; }

  std::vector<std::shared_ptr<Member>> Members() {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(ops_mu_);
    std::vector<std::shared_ptr<Member>> out;
    for (auto& [index, m] : members_) out.push_back(m);
    return out;
  }

  transport::ColumnInbox& inbox() { return inbox_; }
  uint64_t group_rounds() const { return group_.Rounds(); }
  uint64_t group_wakeups() const { return group_.Wakeups(); }
  uint64_t group_reads() const { return group_.Reads(); }

 private:
  void JoinLocked(Member& m) {
    if (m.in_group) return;
    group_.Add(&m.endpoint, [](Message, transport::Endpoint*) {}, [](transport::Endpoint*) {});
    m.in_group = true;
  }
  void LeaveLocked(Member& m) {
    if (!m.in_group) return;
    group_.Remove(&m.endpoint);
    m.endpoint.Stop();
    m.in_group = false;
  }

  const uint64_t max_depth_;
  const std::shared_ptr<SharedUsbState> usb_state_ = std::make_shared<SharedUsbState>();
  transport::ColumnInbox inbox_;
  std::mutex ops_mu_;
  std::map<uint32_t, std::shared_ptr<Member>> members_;  // guarded by ops_mu_
  uint32_t next_index_ = 0;                               // guarded by ops_mu_
  bool running_ = false;                                  // written under ops_mu_
  transport::LinkGroup group_;
};

// The Python handle of one member.
class GroupMember {
 public:
  GroupMember(std::shared_ptr<GroupCore> core, std::shared_ptr<Member> member)
      : core_(std::move(core)), m_(std::move(member)) {}

  uint32_t index() const { return m_->index; }
  py::object path() const {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(m_->path.data(), static_cast<Py_ssize_t>(m_->path.size())));
  }
  bool connected() const { return m_->endpoint.Connected(); }

  void Send(uint32_t stream_id, uint32_t seq, int64_t ts_ns, const ByteInput& payload) {
    Message message;
    message.stream_id = stream_id;
    message.seq = seq;
    message.ts_seconds = ts_ns / 1000000000;
    message.ts_nanos = static_cast<int32_t>(ts_ns - message.ts_seconds * 1000000000);
    message.payload =
        wire::Payload(std::make_shared<const std::string>(payload.data, payload.size));
    m_->endpoint.Send(message);
  }

  uint64_t Dropped() {
    py::gil_scoped_release release;
    return core_->inbox().dropped(m_->index);
  }

  py::object Stats() {
    transport::LinkCounters counters;
    transport::StreamTallySnapshot streams;
    uint64_t dropped;
    {
      py::gil_scoped_release release;
      counters = m_->endpoint.Counters();
      streams = m_->endpoint.StreamCounters();
      dropped = core_->inbox().dropped(m_->index);
    }
    py::object stats = MakeLinkStats(counters, streams, dropped, m_->record.Lost());
    DeliverRoutedLog();
    return stats;
  }

  py::dict StreamStats() {
    transport::StreamTallySnapshot streams;
    {
      py::gil_scoped_release release;
      streams = m_->endpoint.StreamCounters();
    }
    return StreamStatsDict(streams);
  }

  // The estimate of this device's clock, as Reader.clock() gives it.
  py::object Clock() {
    transport::ClockSnapshot clock;
    {
      py::gil_scoped_release release;
      clock = m_->endpoint.Clock();
    }
    return MakeClockEstimate(clock);
  }

  py::tuple TakeDamaged() {
    transport::DamagedTake take;
    {
      py::gil_scoped_release release;
      take = m_->endpoint.TakeDamagedRecords();
    }
    py::list records(take.records.size());
    for (std::size_t i = 0; i < take.records.size(); ++i) {
      transport::DamagedRecord& record = take.records[i];
      records[i] = py::make_tuple(record.rx_ns, py::str(record.reason), py::bytes(record.bytes));
      std::string().swap(record.bytes);
    }
    return py::make_tuple(std::move(records), take.lost);
  }

  void Remove() { core_->Remove(*m_); }

  py::str Repr() const {
    return py::str("<kavro_schema.GroupMember {} path={!r} connected={}>")
        .format(m_->index, path(), connected());
  }

 private:
  std::shared_ptr<GroupCore> core_;
  std::shared_ptr<Member> m_;
};

// The Python ReaderGroup.
class ReaderGroup {
 public:
  ReaderGroup(uint64_t max_depth, int64_t coalesce_us)
      : core_(std::make_shared<GroupCore>(max_depth, coalesce_us * 1000)) {}
  ~ReaderGroup() {
    // The group's thread stops with the last reference to the core; make it
    // stop now, so that devices close with the group, as a Reader's do.
    core_->Stop();
  }

  GroupMember Add(const ByteInput& path, uint64_t keep_damaged, std::vector<uint32_t> clockless,
                  bool exclusive, std::optional<Recording*> record) {
    std::string p(path.data, path.size);
    if (p.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    RecordTarget target = RecordTargetFor(record.value_or(nullptr), p);
    return GroupMember(core_, core_->Add(std::move(p), keep_damaged, std::move(clockless), exclusive,
                                         std::move(target)));
  }

  py::list Members() {
    py::list out;
    for (auto& m : core_->Members()) out.append(py::cast(GroupMember(core_, m)));
    return out;
  }

  void Start() { core_->Start(); }
  void Stop() { core_->Stop(); }
  bool running() const { return core_->running(); }

  // The batch with each message's member: the columns joined with the lock
  // released, the device column made with them. `min_frames` above 1 waits
  // until that many are queued across the members, as on a Reader.
  py::object PollColumns(int32_t timeout_ms, uint64_t max_frames, uint64_t min_frames) {
    Columns columns;
    std::vector<uint32_t> device;
    {
      py::gil_scoped_release release;
      columns = core_->inbox().PopColumns(timeout_ms, max_frames, &device, min_frames);
      columns.Trim();
    }
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set interrupt;
      py::gil_scoped_release release;
      core_->inbox().PutBack(std::move(columns), &device);
      throw interrupt;
    }
    return NewColumns(std::move(columns), std::move(device));
  }

  // [(member index, Frame)], the Frames made at poll time.
  py::list PollBatch(int32_t timeout_ms, uint64_t max_frames) {
    Columns taken;
    std::vector<uint32_t> device;
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      taken = core_->inbox().PopColumns(timeout_ms, max_frames, &device);
      batch.reserve(taken.size());
      for (std::size_t k = 0; k < taken.size(); ++k) batch.push_back(ColumnsRow(taken, k));
    }
    py::list frames = FramesToList(batch);
    py::list out(static_cast<std::size_t>(PyList_GET_SIZE(frames.ptr())));
    for (std::size_t k = 0; k < device.size(); ++k) {
      out[k] = py::make_tuple(device[k], frames[k]);
    }
    try {
      DeliverRoutedLogAndSignals();
    } catch (py::error_already_set&) {
      py::gil_scoped_release release;
      core_->inbox().PutBack(std::move(taken), &device);
      throw;
    }
    return out;
  }

  // The queued frames of every member, split by member: [(index, Columns)]
  // in the order each member's first frame came, each batch with its device
  // column. For a caller that hands each device's frames to a consumer of
  // its own (an event loop's per-device tasks): one take for all of them.
  py::list PollSplit(int32_t timeout_ms, uint64_t max_frames) {
    Columns taken;
    std::vector<uint32_t> device;
    std::vector<std::pair<uint32_t, Columns>> parts;
    {
      py::gil_scoped_release release;
      taken = core_->inbox().PopColumns(timeout_ms, max_frames, &device);
      std::size_t begin = 0;
      while (begin < taken.size()) {
        std::size_t end = begin + 1;
        while (end < taken.size() && device[end] == device[begin]) ++end;
        auto part = std::find_if(parts.begin(), parts.end(),
                                 [&](const auto& p) { return p.first == device[begin]; });
        if (part == parts.end()) {
          parts.emplace_back(device[begin], Columns());
          part = parts.end() - 1;
        }
        part->second.AppendFrom(taken, begin, end);
        begin = end;
      }
    }
    py::list out;
    for (auto& [index, columns] : parts) {
      std::vector<uint32_t> tags(columns.size(), index);
      out.append(py::make_tuple(index, NewColumns(std::move(columns), std::move(tags))));
    }
    return out;
  }

  // For AsyncReaderGroup's poll_columns with min_frames: until the next
  // take, the readiness descriptor turns readable only once min_frames are
  // queued across the members (or the group stops); true when they are
  // already (take now).
  bool ReadyAt(uint64_t min_frames, uint64_t max_frames) {
    py::gil_scoped_release release;
    return core_->inbox().ReadyAt(min_frames, max_frames);
  }

  uint64_t Dropped() const { return core_->inbox().dropped(); }

  int FileNo() {
    const int fd = core_->inbox().ReadyFd();
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return fd;
  }

  py::dict LoopFigures() const {
    py::dict d;
    d["rounds"] = core_->group_rounds();
    d["wakeups"] = core_->group_wakeups();
    d["reads"] = core_->group_reads();
    return d;
  }

  std::size_t Size() { return core_->Members().size(); }

  py::str Repr() { return py::str("<kavro_schema.ReaderGroup members={} running={}>").format(Size(), running()); }

 private:
  std::shared_ptr<GroupCore> core_;
};

// What ReaderGroup._taker() gives: the group's poll_columns(0) as a plain
// CPython function bound to the group. An event loop's readiness callback
// takes the batch with it right after the loop has woken from an idle wait,
// when every step runs from cold caches: the binding's argument dispatch
// costs several microseconds there, against well under one when warm, and
// this call has no arguments to dispatch.
constexpr const char* kTakerName = "kavro_schema.ReaderGroup.taker";

struct Taker {
  py::object owner;  // keeps the group alive while the function is
  ReaderGroup* group;
};

PyObject* TakeQueued(PyObject* capsule, PyObject* /*unused*/) {
  auto* taker = static_cast<Taker*>(PyCapsule_GetPointer(capsule, kTakerName));
  if (taker == nullptr) return nullptr;
  try {
    return taker->group->PollColumns(0, 0, 0).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef kTakeQueuedDef = {
    "take", TakeQueued, METH_NOARGS,
    "Every queued frame of the group, without waiting: poll_columns(0)."};

void DeleteTaker(PyObject* capsule) {
  delete static_cast<Taker*>(PyCapsule_GetPointer(capsule, kTakerName));
}

py::object MakeTaker(const py::object& self) {
  auto taker = std::make_unique<Taker>(Taker{self, &self.cast<ReaderGroup&>()});
  PyObject* capsule = PyCapsule_New(taker.get(), kTakerName, DeleteTaker);
  if (capsule == nullptr) throw py::error_already_set();
  taker.release();
  auto owned = py::reinterpret_steal<py::object>(capsule);
  PyObject* fn = PyCFunction_New(&kTakeQueuedDef, owned.ptr());
  if (fn == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

}  // namespace

void AddReaderGroupType(py::module_& m) {
  m.def(
      "_columns_slice",
      [](const py::object& cols, IntArg<uint64_t> begin, IntArg<uint64_t> end) {
        const std::vector<uint32_t>* device = nullptr;
        const Columns* from = ColumnsOf(cols.ptr(), &device);
        if (from == nullptr) throw py::type_error("a Columns batch is needed");
        const std::size_t b = std::min<std::size_t>(begin, from->size());
        const std::size_t e = std::min<std::size_t>(std::max<std::size_t>(end, b), from->size());
        Columns out;
        std::vector<uint32_t> tags;
        {
          py::gil_scoped_release release;
          out.AppendFrom(*from, b, e);
          if (device != nullptr) tags.assign(device->begin() + b, device->begin() + e);
        }
        // A part is read on the same device clock as the whole.
        if (device == nullptr) return NewColumns(std::move(out), ClockOf(cols.ptr()));
        return NewColumns(std::move(out), std::move(tags));
      },
      py::arg("cols"), py::arg("begin"), py::arg("end"),
      "Messages [begin, end) of a Columns batch as a new one (device column and clock kept).");

  py::class_<GroupMember>(m, "GroupMember", R"doc(One device of a ReaderGroup, as ReaderGroup.add returns it.

Sending, the link's figures and damaged records as on a Reader; its frames
come through the group's poll_batch and poll_columns, marked with `index`.)doc")
      .def_property_readonly("index", &GroupMember::index,
                             "The member's number in the group: the `device` of its frames.")
      .def_property_readonly("path", &GroupMember::path, "The device path as given to add().")
      .def_property_readonly("connected", &GroupMember::connected, "Whether the device is open now.")
      .def(
          "send",
          [](GroupMember& member, IntArg<uint32_t> stream_id, IntArg<uint32_t> seq,
             IntArg<int64_t> ts_ns, const ByteInput& payload) {
            member.Send(stream_id, seq, ts_ns, payload);
          },
          py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
          "Queues one message for the device on the control lane, as Reader.send.")
      .def("dropped", &GroupMember::Dropped,
           "This member's frames the group's max_depth bound has discarded so far.")
      .def("stats", &GroupMember::Stats, "A snapshot of the link's counters (LinkStats).")
      .def("clock", &GroupMember::Clock,
           "The estimate of this device's clock against the host's wall clock (ClockEstimate),\n"
           "as Reader.clock() gives it.")
      .def("stream_stats", &GroupMember::StreamStats,
           "The figures of each stream seen, by stream id (StreamStats).")
      .def("take_damaged", &GroupMember::TakeDamaged,
           "The damaged records kept since the last call, as Reader.take_damaged.")
      .def("remove", &GroupMember::Remove,
           "Takes the device out of the group and closes it; frames already queued stay\n"
           "queued. Figures stay readable. Does nothing the second time.")
      .def("close", &GroupMember::Remove, "Same as remove().")
      .def("__repr__", &GroupMember::Repr);

  py::class_<ReaderGroup>(m, "ReaderGroup", R"doc(Many devices served by one native I/O thread.

ReaderGroup(max_depth=65536, coalesce_us=0): add(path) a device at a time
(before or after start()); one thread waits on every device with one epoll,
decodes each read into columns and queues them for all members together, at
most max_depth messages (the oldest dropped beyond it, counted per member).
poll_columns gives a Columns batch whose `device` column names each
message's member; poll_batch gives (member index, Frame) pairs. fileno() is
one readiness descriptor for the whole group. coalesce_us > 0 wakes a
waiting consumer at most once per that many microseconds, however many
devices send, and reads the devices at most that often (one that fills a
whole read is read again at once): less CPU, up to that much more latency,
and rx_ns is when a frame was read.

    with ReaderGroup() as group:
        a = group.add("/dev/ttyACM0")
        cols = group.poll_columns(1000))doc")
      .def(py::init([](IntArg<uint64_t> max_depth, IntArg<int64_t> coalesce_us) {
             if (static_cast<int64_t>(coalesce_us) < 0) {
               throw py::value_error("coalesce_us must be 0 or more");
             }
             return std::make_unique<ReaderGroup>(max_depth, coalesce_us);
           }),
           py::arg("max_depth") = 65536, py::kw_only(), py::arg("coalesce_us") = 0)
      .def(
          "add",
          [](ReaderGroup& group, const ByteInput& path, IntArg<uint64_t> keep_damaged,
             const StreamIdsArg& clockless_streams, bool exclusive, std::optional<Recording*> record) {
            return group.Add(path, keep_damaged, clockless_streams.ids, exclusive, record.value_or(nullptr));
          },
          py::arg("path"), py::kw_only(), py::arg("keep_damaged") = 0,
          py::arg("clockless_streams") = py::tuple(), py::arg("exclusive").noconvert() = true,
          py::arg("record") = std::optional<Recording*>(),
          "Adds the device at path (opened now if it is there; reopened whenever it\n"
          "comes back, as by a Reader) and returns its GroupMember. clockless_streams,\n"
          "exclusive and record: as for a Reader (the streams left out of its clock\n"
          "estimate; the device taken alone with an advisory lock, by default; a\n"
          "Recording its frames go to, as an interface of their own).")
      .def("members", &ReaderGroup::Members, "The members now, in the order they were added.")
      .def("start", &ReaderGroup::Start, "Starts the group's thread. Does nothing when running.")
      .def("stop", &ReaderGroup::Stop,
           "Stops the thread, closes every device and wakes every waiting poll. Does\n"
           "nothing when not running; start() opens them again.")
      .def_property_readonly("running", &ReaderGroup::running, "Whether the thread runs.")
      .def(
          "poll_columns",
          [](ReaderGroup& group, IntArg<int32_t> timeout_ms, IntArg<uint64_t> max_frames,
             IntArg<uint64_t> min_frames) {
            return group.PollColumns(timeout_ms, max_frames, min_frames);
          },
          py::arg("timeout_ms"), py::arg("max_frames") = 0, py::kw_only(),
          py::arg("min_frames") = 0,
          "The oldest queued frames of every member, at most max_frames (0: all), as\n"
          "one Columns with a device column; waits up to timeout_ms with the\n"
          "interpreter lock released while none are queued. min_frames above 1\n"
          "waits until that many frames are queued, counted across every member\n"
          "(a consumer that wants large batches is woken once per batch, not per\n"
          "hand-over); the time-out takes what is there, and max_frames and half\n"
          "of max_depth cap the count, so the bound never drops while it waits.")
      .def(
          "poll_batch",
          [](ReaderGroup& group, IntArg<int32_t> timeout_ms, IntArg<uint64_t> max_frames) {
            return group.PollBatch(timeout_ms, max_frames);
          },
          py::arg("timeout_ms"), py::arg("max_frames") = 0,
          "As poll_columns, as a list of (member index, Frame).")
      .def(
          "_poll_split",
          [](ReaderGroup& group, IntArg<int32_t> timeout_ms, IntArg<uint64_t> max_frames) {
            return group.PollSplit(timeout_ms, max_frames);
          },
          py::arg("timeout_ms"), py::arg("max_frames") = 0,
          "As poll_columns, split by member: [(member index, Columns)].")
      .def(
          "_ready_at",
          [](ReaderGroup& group, IntArg<uint64_t> min_frames, IntArg<uint64_t> max_frames) {
            return group.ReadyAt(min_frames, max_frames);
          },
          py::arg("min_frames"), py::arg("max_frames") = 0,
          "For an event loop that wants batches of min_frames from poll_columns: until\n"
          "the next take fileno() turns readable only once that many frames are queued,\n"
          "counted across the members (at most max_frames when not 0, and half of\n"
          "max_depth), or the group stops. True when that many are queued already.")
      .def("dropped", &ReaderGroup::Dropped, "Frames the max_depth bound has discarded, all members.")
      .def("fileno", &ReaderGroup::FileNo,
           "A descriptor that polls readable while frames are queued or the group is\n"
           "stopped (level-triggered), owned by the group: never close it.")
      .def("_taker", &MakeTaker,
           "A function of no arguments that returns poll_columns(0) (for the event\n"
           "loop's readiness callback: a plain call, no argument dispatch).")
      .def("_loop_figures", &ReaderGroup::LoopFigures,
           "The thread's rounds, epoll wake-ups and link reads so far (for benchmarks).")
      .def("__len__", &ReaderGroup::Size)
      .def(
          "__enter__",
          [](py::object self) {
            self.cast<ReaderGroup&>().Start();
            return self;
          },
          "Starts the group (as start()) and returns it.")
      .def(
          "__exit__",
          [](ReaderGroup& group, const py::object&, const py::object&, const py::object&) {
            group.Stop();
          },
          py::arg("exc_type"), py::arg("exc"), py::arg("tb"), "Stops the group (as stop()).")
      .def("__repr__", &ReaderGroup::Repr);
}

}  // namespace kavro_schema::binding
