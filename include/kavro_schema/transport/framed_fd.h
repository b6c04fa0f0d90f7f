// The framed endpoint: one peer over one byte-stream descriptor.
//
// `Endpoint` is the interface through which the rest of the system talks to
// one peer: start it with two callbacks, hand it messages to send, stop it.
// `FramedFdEndpoint` implements it over a single non-blocking descriptor (a
// serial device, a socket, a pipe) with an I/O thread of its own ("ks_ep_io")
// that:
//   - reads at most 4096 bytes per pass, cuts them into frames and hands each
//     decoded message to the message callback;
//   - writes the frames queued by Send from two lanes, lane 0 (control) and
//     lane 1 (bulk, also video), never interleaving two frames on the stream;
//   - watches link health: a stall (output pending, nothing written for longer
//     than a threshold) makes Send refuse bulk and decimatable messages; bulk
//     lane evictions (congestion) turn on a keyframes-only gate for video;
//   - drops a failed link and, given an opener, reopens it from Tick;
//   - counts what happens to the link (Counters) and what each stream sent
//     (StreamCounters), before any message reaches the callback.
//
// Thread rules. Owner's thread: constructors, AdoptFd (before Start), Start,
// Stop, Send, SetStreamPolicy, RequestVideoDegrade, RequestBulkFlush,
// Stalled; Start and Stop never run concurrently with each other or
// themselves, and Send is not called from two threads at once, but one Send
// may overlap a Start or a Stop made on another thread. I/O thread:
// everything else, including both callbacks, which must not throw and must
// not call Stop. Counters and StreamCounters: any thread. The endpoint's
// only mutexes guard the stream tally and the USB state text, each held for a
// copy; each outbox locks itself, and no lock is held while a callback runs or
// the descriptor is written.
#ifndef KAVRO_SCHEMA_TRANSPORT_FRAMED_FD_H_
#define KAVRO_SCHEMA_TRANSPORT_FRAMED_FD_H_

#include <kavro_schema/export.h>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/framed_outbox.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/link_counters.h>
#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::transport {

class CaptureRecorder;

// One admission rule for one stream, keyed by Message::stream_id.
struct KAVRO_SCHEMA_API StreamRule {
  bool drop = false;            // every message of the stream is discarded, both lanes
  int64_t min_interval_us = 0;  // control lane: least spacing between admitted messages; 0 = none
};

using StreamPolicy = std::unordered_map<uint32_t, StreamRule>;

class KAVRO_SCHEMA_API Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Begins I/O. Both callbacks run on the I/O thread.
  virtual void Start(std::function<void(wire::Message, Endpoint*)> on_message,
                     std::function<void(Endpoint*)> on_closed) = 0;
  // Queues one message for the peer; reports nothing back.
  virtual void Send(const wire::Message& message) = 0;
  // Ends I/O, joins the I/O thread, closes the descriptors.
  virtual void Stop() = 0;
  virtual void SetStreamPolicy(std::shared_ptr<const StreamPolicy> stream_policy) = 0;
  virtual void RequestBulkFlush() = 0;
  virtual void RequestVideoDegrade() = 0;
  virtual bool Stalled() const = 0;
  // Periodic work on the I/O thread; `now_ns` is the steady clock.
  virtual void Tick(int64_t now_ns) = 0;
};

// Takes received messages as columns (the column path): each read's messages
// as one block, then a hand-over once the device has nothing more for now.
// Both run on the I/O thread and must not throw.
class KAVRO_SCHEMA_API ColumnReceiver {
 public:
  // The messages completed by one read, in arrival order; never empty.
  virtual void Receive(Columns&& block) = 0;
  // As Receive, and may move into *spare an empty block the consumer is
  // done with, for the next read to decode into without allocating; leaves
  // *spare as it is otherwise. Never a block a batch handed out refers to.
  virtual void ReceiveReusing(Columns&& block, Columns* spare) {
    (void)spare;
    Receive(std::move(block));
  }
  // The I/O thread read what the device had (a pass that found nothing more
  // to read), or SetHandOverDelay's bound passed, after one or more Receive
  // calls: the moment to wake a consumer. A lone message is handed over by
  // the pass right after the one that read it, which polls without waiting.
  virtual void HandOver() = 0;

 protected:
  ~ColumnReceiver() = default;
};

// A damaged record as it arrived (still COBS-stuffed, without its
// delimiter), why it was refused ("cobs" or a FrameStatusName) and the wall
// clock of the read that completed it, as a message's rx_ns.
struct KAVRO_SCHEMA_API DamagedRecord {
  int64_t rx_ns = 0;
  std::string reason;
  std::string bytes;
};

// What TakeDamagedRecords hands over: the kept records, oldest first, and how
// many did not fit since the previous take.
struct KAVRO_SCHEMA_API DamagedTake {
  std::vector<DamagedRecord> records;
  uint64_t lost = 0;
};

class KAVRO_SCHEMA_API FramedFdEndpoint : public Endpoint {
 public:
  static constexpr int kPollTimeoutMs = 200;
  static constexpr std::size_t kReadChunk = 4096;
  static constexpr int kMaxDrainsPerPump = 64;
  static constexpr int kIoNiceness = 5;
  static constexpr uint64_t kControlLaneDepth = 512;
  // Largest unfinished record kept while waiting for its delimiter: room for
  // the biggest video frames a link carries, and a ceiling on what a peer
  // that never sends a zero byte can make us hold.
  static constexpr std::size_t kDefaultMaxReceiveBytes = 16u << 20;

  // Over `fd` (adopted as by AdoptFd), without an opener: a lost link is
  // never reopened and is reported once through on_closed.
  FramedFdEndpoint(int fd, WritePolicy bulk_policy, int64_t stall_after_ns,
                   int64_t degrade_for_ns);
  // With an opener, called once here (a failure only leaves the link closed)
  // and again from Tick every `reopen_interval_ns` while the link is closed.
  FramedFdEndpoint(std::function<int()> opener, WritePolicy bulk_policy,
                   int64_t reopen_interval_ns, int64_t stall_after_ns, int64_t degrade_for_ns);
  ~FramedFdEndpoint() override;

  FramedFdEndpoint(const FramedFdEndpoint&) = delete;
  FramedFdEndpoint& operator=(const FramedFdEndpoint&) = delete;

  // Takes `fd` as the link, made non-blocking (closed and dropped if that
  // fails); a negative fd leaves the link closed. Only while the endpoint
  // holds no descriptor: before Start, or on the I/O thread after the link
  // was marked dead.
  void AdoptFd(int fd);

  // Installs the callbacks and starts the I/O thread. Throws
  // std::system_error when the thread cannot be created. On an endpoint whose
  // loop already ended (its peer closed, no opener) it joins that finished
  // thread first and keeps a descriptor adopted since, which on_closed will
  // report again when that link closes.
  void Start(std::function<void(wire::Message, Endpoint*)> on_message,
             std::function<void(Endpoint*)> on_closed) override;

  // Admission (stall door, keyframes-only gate, stream policy), then encodes
  // the message once into message.framed_cache, queues it on its lane and
  // wakes the I/O thread. A message whose lane is neither 0 nor 1 has no
  // outbox: it is refused and counted in bad_lane_dropped(). Owner's thread.
  void Send(const wire::Message& message) override;

  // Stop request, wake, join, then closes the descriptor. Queued frames stay
  // in the outboxes. Any number of times; also before Start. Never from a
  // callback. The wake pipe stays open until destruction, so a Send on
  // another thread may overlap a Stop: its message is queued for the next
  // Start.
  void Stop() override;

  void SetStreamPolicy(std::shared_ptr<const StreamPolicy> stream_policy) override;
  // The next pump with no bulk frame partly written discards the bulk lane.
  void RequestBulkFlush() override;
  // Turns on the keyframes-only gate for degrade_for_ns from now, silently.
  void RequestVideoDegrade() override;
  bool Stalled() const override { return stalled_.load(std::memory_order_relaxed); }
  // Whether the keyframes-only gate is on: bulk messages that are neither
  // keyframes nor exempt are shed until a keyframe arrives after its deadline.
  // Any thread.
  bool KeyframesOnly() const { return keyframes_only_until_ns_.load(std::memory_order_relaxed) != 0; }
  // Base behaviour: timed reopening through the opener.
  void Tick(int64_t now_ns) override;

  // Makes the I/O thread decode each read straight into columns for
  // `receiver` instead of calling on_message: no allocation per message.
  // Counters, the stream tally and kept damaged records are as on the
  // message path. Null goes back to messages. Before Start only; the
  // receiver must outlive the I/O thread.
  void SetColumnReceiver(ColumnReceiver* receiver) { column_receiver_ = receiver; }

  // The column path hands over when a pass finds nothing more to read, and
  // at the latest this long after the first block not yet handed over, so
  // that a stream which keeps the I/O thread reading without a pause still
  // reaches its consumer in good time (a wake-up per millisecond costs a
  // consumer a few percent, one per read about as much as the decoding).
  static constexpr int64_t kDefaultHandOverDelayNs = 1000000;
  // Changes that bound (default kDefaultHandOverDelayNs). Before Start only.
  void SetHandOverDelay(int64_t delay_ns) { handover_delay_ns_ = delay_ns; }

  // Caps the unfinished record kept in the receive buffer (default
  // kDefaultMaxReceiveBytes). Before Start only.
  void SetMaxReceiveBytes(std::size_t max_bytes) { max_rx_bytes_ = max_bytes; }

  // What one kept damaged record costs besides its bytes, charged against
  // the bound of KeepDamagedRecords: its entry here (about 72 bytes, and a
  // heap block for all but the shortest records) and what a Python caller
  // turns it into (a tuple, a bytes object and a list slot, over 100 bytes).
  // Without it a peer that sends nothing but one-byte damaged records would
  // make the store, and the take that empties it, cost a hundred times the
  // bound.
  static constexpr std::size_t kDamagedRecordCost = 256;

  // Keeps the damaged records read from the link, for a recorder, until
  // TakeDamagedRecords, up to `max_bytes` in all, each record charged its
  // bytes plus kDamagedRecordCost; further ones are counted as lost. So
  // whatever the peer sends, the store holds at most max_bytes /
  // kDamagedRecordCost records and about max_bytes of memory. 0 (the
  // default) keeps none and costs the receive path nothing. Before Start
  // only.
  void KeepDamagedRecords(std::size_t max_bytes) { keep_damaged_bytes_ = max_bytes; }

  // Moves the kept damaged records out. Any thread; holds the records' mutex
  // for a swap.
  DamagedTake TakeDamagedRecords();

  // Records every message and damaged record read from the link to
  // `recorder` as interface `interface` (see CaptureRecorder::AddInterface),
  // in the order they arrived, from the I/O thread: a copy of each read's
  // fields into the recorder's buffer, on the column path and the message
  // path alike, whatever the consumer keeps. Null stops recording. Before
  // Start only (or while no thread drives the endpoint); the endpoint holds
  // the recorder until it is replaced or the endpoint destroyed.
  void SetRecorder(std::shared_ptr<CaptureRecorder> recorder, uint32_t interface) {
    recorder_ = std::move(recorder);
    record_interface_ = interface;
  }
  const std::shared_ptr<CaptureRecorder>& recorder() const { return recorder_; }

  // Driving the endpoint from a loop that is not its own (a LinkGroup, which
  // serves many endpoints from one thread). Start is Prepare plus the
  // endpoint's own thread running passes; a group calls Prepare, then, on
  // its thread, one ServePass whenever the link descriptor or the wake
  // descriptor is ready, and at least every kPollTimeoutMs. Never both
  // drivers at once. Everything below but Prepare belongs to the thread
  // that drives the passes.
  //
  // Installs the callbacks and readies the endpoint for a first pass, as
  // Start does before its thread runs. Owner's thread, while no thread
  // drives the endpoint.
  virtual void Prepare(std::function<void(wire::Message, Endpoint*)> on_message,
                       std::function<void(Endpoint*)> on_closed);
  // One pass: writes what is queued, then, when `link_ready` says the
  // descriptor `polled_fd` (the link_fd() the caller waited on) polled
  // readable or hung up, one read of at most kReadChunk bytes decoded and
  // delivered, a hand-over when due, and Tick. Bounded work: one read, at
  // most kMaxDrainsPerPump writes. True when the loop is over for this
  // endpoint: its link is gone and nothing will reopen it.
  bool ServePass(int polled_fd, bool link_ready);
  // The descriptor to wait on for reading (-1 while the link is closed), and
  // whether to wait for it to be writable too.
  int link_fd() const { return fd_; }
  bool WantsWrite() const { return AnyOutputPending(); }
  // Descriptors taken as the link so far: a change says the link was
  // replaced, even by one that reuses the same number.
  uint64_t LinkGeneration() const { return opens_.Get(); }
  // The wake descriptor Send and the other owner operations signal; the
  // driver drains it (DrainWake) when it polled readable, before the pass.
  int wake_fd() const { return wake_.read_fd; }
  void DrainWake() { wake_.Drain(); }
  // Column blocks received and not yet handed over: the driver then serves
  // the endpoint again without waiting, so that a pass which finds nothing
  // more to read hands them over.
  bool HandOverDue() const { return handover_pending_; }
  // Hands column blocks over in the pass whose read came back shorter than
  // kReadChunk (the device had nothing more at that moment) instead of in
  // the next pass, the one that finds nothing to read: a driver that serves
  // many links saves that extra round for every batch. Off on the
  // endpoint's own thread. Set while no thread drives the endpoint.
  void SetHandOverOnShortRead(bool on) { handover_on_short_read_ = on; }
  // This pass read a whole kReadChunk: the device likely has more waiting.
  bool ReadFull() const { return read_data_ && !read_short_; }
  // Hands over what is pending at once (the loop is leaving the endpoint).
  void FlushHandOver() { HandOverPending(); }
  ColumnReceiver* column_receiver() const { return column_receiver_; }

  // Counters, readable from any thread; running totals, never reset.
  uint64_t door_dropped() const { return door_dropped_.load(); }
  uint64_t gate_shed() const { return gate_shed_.load(); }
  uint64_t bytes_written() const { return bytes_written_.load(); }
  uint64_t bad_lane_dropped() const { return bad_lane_dropped_.load(); }
  uint64_t rx_discarded_bytes() const { return rx_discarded_bytes_.load(); }
  uint64_t lane_dropped(int lane) const { return lanes_[lane == 0 ? 0 : 1].dropped(); }

  // Every counter of the endpoint, copied field by field (see LinkCounters).
  // Any thread; takes the USB state's mutex for the text.
  LinkCounters Counters() const;

  // Whether a descriptor is open as the link now. Any thread; one relaxed load.
  bool Connected() const { return link_up_.load(std::memory_order_relaxed); }

  // The per-stream figures of every message decoded so far, counted before
  // the message callback runs. Any thread; copies under the tally's lock.
  StreamTallySnapshot StreamCounters() const { return stream_tally_.Snapshot(); }

  // The device's clock on the host's, estimated from every decoded message
  // (see ClockEstimator); restarted whenever a descriptor becomes the link.
  // Any thread; copies under the estimate's lock.
  ClockSnapshot Clock() const {
    std::lock_guard<std::mutex> lock(clock_mu_);
    return clock_.Snapshot();
  }
  // Streams whose ts_ns is not a device clock, left out of Clock(). Before
  // Start only.
  void SetClocklessStreams(std::vector<uint32_t> stream_ids) {
    std::lock_guard<std::mutex> lock(clock_mu_);
    clock_.SetClocklessStreams(std::move(stream_ids));
  }

 protected:
  void Wake() { wake_.Signal(); }
  void OpenWakePipe();
  void JoinIoThread();
  void Loop();
  bool ReadInbound(int fd);
  // The column path's decoding of `len` new bytes at `data`. I/O thread.
  void DecodeToColumns(const uint8_t* data, std::size_t len, int64_t rx_ns);
  // The message path's: decoded messages go to on_message. I/O thread.
  void DecodeToMessages(const uint8_t* data, std::size_t len, int64_t rx_ns);
  // Calls the column receiver's HandOver if blocks came since the last one.
  void HandOverPending();
  void Pump();
  void MarkLinkDead();
  // A read or write found the link gone: counts it, reports it to a routed
  // log, then MarkLinkDead.
  void LoseLink(const char* reason);
  // Adds one read's decoding outcome to the counters. I/O thread.
  void CountDecoded(const DecodeTally& tally);
  // Makes `state` the text Counters reports. Whichever thread runs Tick.
  void PublishUsbState(const std::string& state);
  void ReportClosedOnce();
  bool Reopen();
  // After a pump that wrote `bytes_written_now` bytes; `idle`: nothing is
  // left to write.
  void UpdateStallState(int64_t bytes_written_now, bool idle);
  bool AnyOutputPending() const;
  void ResetReceiveBuffer();
  // Finds the damaged records among the complete records of `records` and
  // keeps them, within the bound. I/O thread, only when records are kept.
  void KeepDamaged(const uint8_t* records, std::size_t size, int64_t rx_ns);
  // Hands one read's `frames` messages and its damaged records (found among
  // the complete records of `records` when `damaged`) to the recorder in the
  // order they arrived: `emit(first, count)` records messages [first,
  // first + count). I/O thread, only while recording.
  void RecordRead(const uint8_t* records, std::size_t size, int64_t rx_ns, bool damaged,
                  std::size_t frames, const std::function<void(std::size_t, std::size_t)>& emit);
  // A new descriptor may be another device, or this one rebooted.
  void RestartClock() {
    std::lock_guard<std::mutex> lock(clock_mu_);
    clock_.Restart();
  }

  std::function<int()> opener_;
  int fd_ = -1;
  std::array<FramedOutbox, 2> lanes_;
  std::atomic<bool> bulk_flush_requested_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<uint64_t> door_dropped_{0};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<int64_t> keyframes_only_until_ns_{0};
  std::atomic<uint64_t> gate_shed_{0};
  uint64_t video_evictions_seen_ = 0;  // I/O thread
  int64_t last_progress_ns_ = 0;       // I/O thread; 0 = unset
  int64_t stall_after_ns_;
  int64_t degrade_for_ns_;
  std::shared_ptr<const StreamPolicy> stream_policy_;  // owner's thread
  std::unordered_map<uint32_t, int64_t> last_send_us_;  // owner's thread
  int64_t reopen_interval_ns_ = 0;
  int64_t next_reopen_ns_ = 0;   // I/O thread
  std::vector<uint8_t> rx_buf_;  // I/O thread
  WakeFd wake_;
  std::thread io_thread_;
  std::atomic<bool> stop_{false};
  std::function<void(wire::Message, Endpoint*)> on_message_;
  std::function<void(Endpoint*)> on_closed_;
  bool closed_reported_ = false;  // I/O thread
  ColumnReceiver* column_receiver_ = nullptr;  // set before Start
  // I/O thread: blocks received since the last hand-over, and whether this
  // pass read any bytes (then more may be waiting).
  bool handover_pending_ = false;
  bool read_data_ = false;
  bool read_short_ = false;  // this pass's read came back short of kReadChunk
  bool handover_on_short_read_ = false;
  Columns spare_block_;  // I/O thread: what the next read decodes into (empty)
  int64_t pending_since_ns_ = 0;  // I/O thread: steady clock of the first such block
  int64_t handover_delay_ns_ = kDefaultHandOverDelayNs;  // set before Start

  std::atomic<uint64_t> bad_lane_dropped_{0};
  std::size_t max_rx_bytes_ = kDefaultMaxReceiveBytes;
  bool rx_discarding_ = false;  // I/O thread: dropping bytes until the next zero
  std::atomic<uint64_t> rx_discarded_bytes_{0};
  std::size_t keep_damaged_bytes_ = 0;  // set before Start
  mutable std::mutex damaged_mu_;
  DamagedTake damaged_;              // guarded by damaged_mu_
  std::size_t damaged_held_bytes_ = 0;  // charged so far; guarded by damaged_mu_
  std::shared_ptr<CaptureRecorder> recorder_;  // set before Start
  uint32_t record_interface_ = 0;              // set before Start

  // Counters written by whichever thread holds the descriptor: the I/O
  // thread, or the owner while none runs (constructor, AdoptFd, Stop).
  std::atomic<bool> link_up_{false};
  OwnedCounter opens_;
  OwnedCounter links_lost_;
  OwnedCounter reopen_attempts_;
  OwnedCounter reopen_failures_;
  OwnedCounter bytes_received_;
  OwnedCounter records_received_;
  OwnedCounter damaged_cobs_;
  OwnedCounter damaged_too_short_;
  OwnedCounter damaged_header_len_;
  OwnedCounter damaged_crc_;
  OwnedCounter damaged_header_;
  OwnedCounter oversize_records_;
  OwnedCounter stalls_;
  OwnedCounter recoveries_;
  OwnedCounter congestion_events_;
  // Watchdog requests by SerialWatchdog::tick code (1, 2, 3 at 0, 1, 2).
  OwnedCounter watchdog_actions_[3];
  // Also turned on by RequestVideoDegrade on the owner's thread.
  std::atomic<uint64_t> keyframes_only_activations_{0};
  mutable std::mutex usb_state_mu_;
  std::string usb_state_seen_;  // guarded by usb_state_mu_
  StreamTally stream_tally_;    // written by the I/O thread
  mutable std::mutex clock_mu_;
  ClockEstimator clock_;  // guarded by clock_mu_; fed by the I/O thread
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_FRAMED_FD_H_
