#include <kavro_schema/transport/framed_fd.h>

#include <kavro_schema/transport/capture_recorder.h>

#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/log.h>

namespace kavro_schema::transport {
namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WritePolicy ControlLanePolicy() {
  WritePolicy policy;
  policy.drop_mode = DropMode::kDropOldest;
  policy.batch_mode = BatchMode::kCoalesce;
  policy.max_depth = FramedFdEndpoint::kControlLaneDepth;
  policy.max_bytes = kUnlimitedBytes;
  policy.max_age_us = 0;
  policy.large_item_bytes = 0;
  return policy;
}

}  // namespace

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy bulk_policy, int64_t stall_after_ns,
                                   int64_t degrade_for_ns)
    : lanes_{{FramedOutbox(ControlLanePolicy(), &FramedOutbox::SteadyNowUs),
              FramedOutbox(bulk_policy, &FramedOutbox::SteadyNowUs)}},
      stall_after_ns_(stall_after_ns),
      degrade_for_ns_(degrade_for_ns) {
  OpenWakePipe();
  AdoptFd(fd);
}

FramedFdEndpoint::FramedFdEndpoint(std::function<int()> opener, WritePolicy bulk_policy,
                                   int64_t reopen_interval_ns, int64_t stall_after_ns,
                                   int64_t degrade_for_ns)
    : opener_(std::move(opener)),
      lanes_{{FramedOutbox(ControlLanePolicy(), &FramedOutbox::SteadyNowUs),
              FramedOutbox(bulk_policy, &FramedOutbox::SteadyNowUs)}},
      stall_after_ns_(stall_after_ns),
      degrade_for_ns_(degrade_for_ns),
      reopen_interval_ns_(reopen_interval_ns) {
  OpenWakePipe();
  if (opener_) AdoptFd(opener_());
}

FramedFdEndpoint::~FramedFdEndpoint() {
  Stop();
  wake_.Close();
}

void FramedFdEndpoint::OpenWakePipe() {
  // The pipe lives as long as the endpoint: a Send that overlaps a Stop on
  // another thread then always signals a descriptor this endpoint owns, never
  // one already closed or handed by the kernel to something else.
  (void)wake_.Open();  // without a pipe the loop still runs on its poll time-out
}

void FramedFdEndpoint::AdoptFd(int fd) {
  if (fd < 0) {
    fd_ = -1;
    return;
  }
  if (!SetNonblocking(fd)) {
    CloseFd(fd);
    fd_ = -1;
    return;
  }
  fd_ = fd;
  opens_.Add(1);
  RestartClock();
  link_up_.store(true, std::memory_order_relaxed);
}

void FramedFdEndpoint::Start(std::function<void(wire::Message, Endpoint*)> on_message,
                             std::function<void(Endpoint*)> on_closed) {
  // A loop that ended by itself (peer gone, no opener) leaves a joinable
  // thread behind; assigning over it would terminate the process. Only the
  // thread goes: a descriptor adopted since then is the new link.
  JoinIoThread();
  Prepare(std::move(on_message), std::move(on_closed));
  stop_.store(false);
  io_thread_ = std::thread([this] { Loop(); });
}

void FramedFdEndpoint::Prepare(std::function<void(wire::Message, Endpoint*)> on_message,
                               std::function<void(Endpoint*)> on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  closed_reported_ = false;
  // A started endpoint tries its opener at the first Tick: a failed attempt
  // before Stop does not hold it back.
  next_reopen_ns_ = 0;
}

void FramedFdEndpoint::JoinIoThread() {
  stop_.store(true);
  Wake();
  if (io_thread_.joinable()) io_thread_.join();
}

void FramedFdEndpoint::Stop() {
  JoinIoThread();
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
  }
  link_up_.store(false, std::memory_order_relaxed);
}

bool FramedFdEndpoint::AnyOutputPending() const {
  return lanes_[0].in_flight_pending() || lanes_[0].depth() != 0 ||
         lanes_[1].in_flight_pending() || lanes_[1].depth() != 0;
}

void FramedFdEndpoint::Loop() {
  SetCurrentThreadName("ks_ep_io");
  (void)setpriority(PRIO_PROCESS, 0, kIoNiceness);
  if (stop_.load()) return;
  while (true) {
    const int fd = fd_;
    // Blocks received and not yet handed over: look again without waiting,
    // and hand them over as soon as a pass finds nothing more to read. A
    // lone message costs one more poll that returns at once; a stream that
    // keeps the descriptor readable is handed over when the thread has
    // caught up with it (or at the inbox's threshold), not after every read.
    const int timeout_ms = handover_pending_ ? 0 : kPollTimeoutMs;
    pollfd fds[2];
    fds[0] = {wake_.read_fd, POLLIN, 0};
    nfds_t count = 1;
    if (fd >= 0) {
      fds[1] = {fd, static_cast<short>(POLLIN | (AnyOutputPending() ? POLLOUT : 0)), 0};
      count = 2;
    }
    if (poll(fds, count, timeout_ms) <= 0) {
      for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    }
    if ((fds[0].revents & POLLIN) && wake_.read_fd >= 0) wake_.Drain();
    if (stop_.load()) break;
    if (ServePass(fd, fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))) break;
    if (stop_.load()) break;
  }
  HandOverPending();
}

bool FramedFdEndpoint::ServePass(int polled_fd, bool link_ready) {
  read_data_ = false;
  read_short_ = false;
  Pump();
  if (polled_fd >= 0 && link_ready && fd_ == polled_fd) {
    if (ReadInbound(polled_fd)) return true;
  }
  const int64_t now_ns = SteadyNowNs();
  if (!read_data_ || (handover_on_short_read_ && read_short_) ||
      (handover_pending_ && now_ns - pending_since_ns_ >= handover_delay_ns_)) {
    HandOverPending();
  }
  Tick(now_ns);
  return false;
}

void FramedFdEndpoint::HandOverPending() {
  if (!handover_pending_) return;
  handover_pending_ = false;
  if (column_receiver_ != nullptr) column_receiver_->HandOver();
}

void FramedFdEndpoint::ResetReceiveBuffer() {
  rx_buf_.clear();
  rx_discarding_ = false;
}

namespace {

int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each complete record of a read (the unfinished one at its end, still in
// rx_buf_, left out) checked again with the codec: `visit(record, reason)`
// with the reason it is damaged, or nullptr for a message.
template <typename Visit>
void CheckRecords(const uint8_t* records, std::size_t size, Visit&& visit) {
  std::vector<uint8_t> scratch;
  wire::Message ignored;
  std::size_t pos = 0;
  while (pos < size) {
    const void* hit = std::memchr(records + pos, 0, size - pos);
    if (hit == nullptr) break;
    const std::size_t z = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - records);
    if (z > pos) {
      const std::string_view record(reinterpret_cast<const char*>(records + pos), z - pos);
      scratch.clear();
      const char* reason = nullptr;
      if (!wire::CobsDecodeRecord(record, &scratch)) {
        reason = "cobs";
      } else {
        const wire::FrameStatus status = wire::DecodeFrame(
            std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()),
            &ignored);
        if (status != wire::FrameStatus::kOk) reason = wire::FrameStatusName(status);
      }
      visit(record, reason);
    }
    pos = z + 1;
  }
}

}  // namespace

bool FramedFdEndpoint::ReadInbound(int fd) {
  uint8_t chunk[kReadChunk];
  bool peer_closed = false;
  const ssize_t n = ReadSome(fd, chunk, sizeof chunk, &peer_closed);
  if (n == 0) return false;
  if (n < 0) {
    const bool no_opener = !opener_;
    LoseLink(peer_closed ? "peer closed" : "read failed");
    return no_opener;
  }
  // The receive time of every message this read completes: the moment the
  // bytes were in hand, not when decoding them was done.
  const int64_t rx_ns = WallNowNs();
  bytes_received_.Add(static_cast<uint64_t>(n));
  read_data_ = true;
  read_short_ = static_cast<std::size_t>(n) < sizeof chunk;
  const uint8_t* data = chunk;
  std::size_t len = static_cast<std::size_t>(n);
  if (rx_discarding_) {
    // Throwing away an over-long record: resume after its delimiter.
    const void* zero = std::memchr(data, 0, len);
    const std::size_t skip =
        zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - data) + 1 : len;
    rx_discarded_bytes_.fetch_add(skip);
    data += skip;
    len -= skip;
    if (zero == nullptr) return false;
    rx_discarding_ = false;
  }
  if (column_receiver_ != nullptr) {
    DecodeToColumns(data, len, rx_ns);
  } else {
    DecodeToMessages(data, len, rx_ns);
  }
  if (rx_buf_.size() > max_rx_bytes_) {
    // A record this long is not one the peer meant to send: drop it rather
    // than let the buffer grow without limit, and find the next delimiter.
    rx_discarded_bytes_.fetch_add(rx_buf_.size());
    rx_buf_.clear();
    rx_buf_.shrink_to_fit();
    rx_discarding_ = true;
    oversize_records_.Add(1);
    LogLine(LogLevel::kError,
            "kavro-schema: receive buffer over " + std::to_string(max_rx_bytes_) +
                " bytes without a delimiter \u2014 discarding the unfinished record\n");
  }
  return false;
}

void FramedFdEndpoint::DecodeToColumns(const uint8_t* data, std::size_t len, int64_t rx_ns) {
  // What was buffered before holds no delimiter, so a read without one cannot
  // complete a record.
  if (std::memchr(data, 0, len) == nullptr) {
    rx_buf_.insert(rx_buf_.end(), data, data + len);
    return;
  }
  // With no unfinished record buffered (the usual case for small messages)
  // the records are decoded where the read put them.
  const bool in_place = rx_buf_.empty();
  if (!in_place) rx_buf_.insert(rx_buf_.end(), data, data + len);
  const uint8_t* records = in_place ? data : rx_buf_.data();
  const std::size_t size = in_place ? len : rx_buf_.size();
  // A block the consumer gave back, when there is one: its arrays are
  // allocated already, and the read costs no malloc.
  Columns block = std::move(spare_block_);
  block.Clear();
  DecodeTally tally;
  const std::size_t used = DecodeRecordsToColumns(records, size, &block, rx_ns, &tally);
  CountDecoded(tally);
  if (tally.damaged() > 0 && keep_damaged_bytes_ > 0) KeepDamaged(records, used, rx_ns);
  if (recorder_ != nullptr && (block.size() > 0 || tally.damaged() > 0)) {
    RecordRead(records, used, rx_ns, tally.damaged() > 0, block.size(),
               [&](std::size_t first, std::size_t count) {
                 recorder_->RecordColumns(record_interface_, block, first, count);
               });
  }
  if (in_place) {
    rx_buf_.assign(data + used, data + len);
  } else {
    rx_buf_.erase(rx_buf_.begin(), rx_buf_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  if (block.size() == 0) {
    spare_block_ = std::move(block);
    return;
  }
  // Counted before the receiver sees them, as on the message path.
  stream_tally_.Add(block.stream_id(), block.seq(), block.payload_offsets(), block.size());
  {
    std::lock_guard<std::mutex> lock(clock_mu_);
    clock_.Add(block.stream_id(), block.ts_ns(), block.rx_ns(), block.size());
  }
  column_receiver_->ReceiveReusing(std::move(block), &spare_block_);
  if (!handover_pending_) {
    handover_pending_ = true;
    pending_since_ns_ = SteadyNowNs();
  }
}

void FramedFdEndpoint::DecodeToMessages(const uint8_t* data, std::size_t len, int64_t rx_ns) {
  rx_buf_.insert(rx_buf_.end(), data, data + len);
  // What was buffered before holds no delimiter, so a read without one cannot
  // complete a record: skip re-scanning a large frame's bytes on every read.
  if (std::memchr(data, 0, len) != nullptr) {
    // The complete records, copied only for a recorder that keeps damaged
    // ones: decoding consumes them from the buffer.
    std::vector<uint8_t> records;
    if (keep_damaged_bytes_ > 0 || recorder_ != nullptr) records = rx_buf_;
    DecodeTally tally;
    std::vector<wire::Message> messages = ExtractFrames(rx_buf_, &tally);
    CountDecoded(tally);
    // One receive time per read, shared by every message it completed.
    if (!messages.empty() || tally.damaged() > 0) {
      for (wire::Message& message : messages) message.rx_ns = rx_ns;
      if (tally.damaged() > 0 && keep_damaged_bytes_ > 0) {
        KeepDamaged(records.data(), records.size(), rx_ns);
      }
      if (recorder_ != nullptr) {
        RecordRead(records.data(), records.size(), rx_ns, tally.damaged() > 0, messages.size(),
                   [&](std::size_t first, std::size_t count) {
                     recorder_->RecordMessages(record_interface_, messages.data() + first, count);
                   });
      }
    }
    // Counted before the callback sees them: the figures describe what the
    // peer sent, not what a consumer kept.
    stream_tally_.Add(messages);
    {
      std::lock_guard<std::mutex> lock(clock_mu_);
      clock_.Add(messages.data(), messages.size());
    }
    for (wire::Message& message : messages) {
      if (on_message_) on_message_(std::move(message), this);
    }
  }
}

void FramedFdEndpoint::KeepDamaged(const uint8_t* records, std::size_t size, int64_t rx_ns) {
  // Damage is rare: checking each record again with the codec costs nothing
  // on a clean link and keeps the decoder itself unchanged.
  std::vector<DamagedRecord> found;
  CheckRecords(records, size, [&](std::string_view record, const char* reason) {
    if (reason != nullptr) found.push_back(DamagedRecord{rx_ns, reason, std::string(record)});
  });
  std::lock_guard<std::mutex> lock(damaged_mu_);
  for (DamagedRecord& record : found) {
    const std::size_t cost = record.bytes.size() + kDamagedRecordCost;
    if (cost > keep_damaged_bytes_ - damaged_held_bytes_) {
      ++damaged_.lost;
      continue;
    }
    damaged_held_bytes_ += cost;
    damaged_.records.push_back(std::move(record));
  }
}

void FramedFdEndpoint::RecordRead(const uint8_t* records, std::size_t size, int64_t rx_ns,
                                  bool damaged, std::size_t frames,
                                  const std::function<void(std::size_t, std::size_t)>& emit) {
  if (!damaged) {
    // Every complete record is a message: recorded as it arrived.
    std::size_t complete = size;
    while (complete > 0 && records[complete - 1] != 0) --complete;  // the unfinished record
    if (complete > 0) recorder_->RecordRecords(record_interface_, rx_ns, records, complete, frames);
    return;
  }
  // Damage is rare: the read's records are checked again, as KeepDamaged
  // does, to put each damaged one between the messages it came between.
  std::size_t done = 0;  // messages recorded so far
  std::size_t good = 0;  // messages among the records checked so far
  CheckRecords(records, size, [&](std::string_view record, const char* reason) {
    if (reason == nullptr) {
      ++good;
      return;
    }
    const std::size_t upto = std::min(good, frames);
    if (upto > done) emit(done, upto - done);
    done = upto;
    recorder_->RecordDamaged(record_interface_, rx_ns, reason, record);
  });
  if (frames > done) emit(done, frames - done);
}

DamagedTake FramedFdEndpoint::TakeDamagedRecords() {
  DamagedTake take;
  std::lock_guard<std::mutex> lock(damaged_mu_);
  std::swap(take, damaged_);
  damaged_held_bytes_ = 0;
  return take;
}

void FramedFdEndpoint::Pump() {
  if (fd_ < 0) return;
  // Nothing to write and no flush asked for: the pass of a link that only
  // receives, most passes of a group serving many such links. No drain,
  // and the stall bookkeeping told that the lanes are idle rather than
  // asking again (each look at a lane's depth takes its lock).
  if (!lanes_[0].in_flight_pending() && !lanes_[1].in_flight_pending() &&
      !bulk_flush_requested_.load(std::memory_order_relaxed) && lanes_[0].depth() == 0 &&
      lanes_[1].depth() == 0) {
    UpdateStallState(0, /*idle=*/true);
    return;
  }
  // The request is taken before the lane is cleared, so one that arrives
  // during the clear stays set and is honoured by the next pump.
  if (!lanes_[1].in_flight_pending() && bulk_flush_requested_.exchange(false)) {
    lanes_[1].Clear();
  }
  int64_t written = 0;
  const auto writer = [this, &written](const unsigned char* data, unsigned long len) -> long {
    const ssize_t r = WriteSome(fd_, data, len);
    if (r > 0) written += r;
    return static_cast<long>(r);
  };
  for (int i = 0; i < kMaxDrainsPerPump; ++i) {
    FramedOutbox* lane;
    if (lanes_[1].in_flight_pending()) {
      lane = &lanes_[1];
    } else if (lanes_[0].in_flight_pending() || lanes_[0].depth() != 0) {
      lane = &lanes_[0];
    } else {
      lane = &lanes_[1];
    }
    if (!lane->Drain(writer)) {
      LoseLink("write failed");
      return;
    }
    if (lane->in_flight_pending()) break;  // the descriptor is full
    if (!AnyOutputPending()) break;
  }
  UpdateStallState(written, !AnyOutputPending());
}

void FramedFdEndpoint::MarkLinkDead() {
  const bool no_opener = !opener_;
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
  }
  link_up_.store(false, std::memory_order_relaxed);
  lanes_[0].Clear();
  lanes_[1].Clear();
  ResetReceiveBuffer();
  next_reopen_ns_ = 0;
  stalled_.store(false, std::memory_order_relaxed);
  keyframes_only_until_ns_.store(0);
  video_evictions_seen_ = lanes_[1].dropped();
  if (no_opener) ReportClosedOnce();
  last_progress_ns_ = 0;
}

void FramedFdEndpoint::LoseLink(const char* reason) {
  links_lost_.Add(1);
  LogLineIfRouted(LogLevel::kInfo, std::string("kavro-schema: link lost (") + reason + ")\n");
  MarkLinkDead();
}

void FramedFdEndpoint::ReportClosedOnce() {
  if (closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(this);
}

bool FramedFdEndpoint::Reopen() {
  if (!opener_) return false;
  reopen_attempts_.Add(1);
  int fd = opener_();
  if (fd < 0) {
    reopen_failures_.Add(1);
    return fd_ >= 0;
  }
  if (!SetNonblocking(fd)) {
    CloseFd(fd);
    fd = -1;
  }
  fd_ = fd;
  ResetReceiveBuffer();
  link_up_.store(fd_ >= 0, std::memory_order_relaxed);
  if (fd_ < 0) {
    reopen_failures_.Add(1);
    return false;
  }
  opens_.Add(1);
  RestartClock();
  LogLineIfRouted(LogLevel::kInfo, "kavro-schema: link reopened\n");
  return true;
}

void FramedFdEndpoint::Tick(int64_t now_ns) {
  if (fd_ >= 0 || !opener_ || next_reopen_ns_ > now_ns) return;
  (void)Reopen();
  if (fd_ < 0) next_reopen_ns_ = now_ns + reopen_interval_ns_;
}

void FramedFdEndpoint::Send(const wire::Message& message) {
  if (message.lane > 1) {
    // Only lanes 0 and 1 exist; guessing a lane for the message could put
    // control traffic behind video or the reverse.
    bad_lane_dropped_.fetch_add(1);
    return;
  }
  const bool was_stalled = stalled_.load(std::memory_order_relaxed);
  if (was_stalled && (message.lane != 0 || message.decimatable)) {
    door_dropped_.fetch_add(1);
    return;
  }
  if (!was_stalled && message.lane != 0 && !message.keyframe_gate_exempt) {
    int64_t deadline = keyframes_only_until_ns_.load();
    if (deadline != 0) {
      if (!message.keyframe) {
        gate_shed_.fetch_add(1);
        return;
      }
      if (SteadyNowNs() >= deadline &&
          keyframes_only_until_ns_.compare_exchange_strong(deadline, 0)) {
        LogLine(LogLevel::kInfo,
                "kavro-schema: link congestion cleared \u2014 resuming full-rate video (" +
                std::to_string(gate_shed_.load()) +
                " frames shed at the keyframes-only gate)\n");
      }
    }
  }
  if (stream_policy_) {
    const auto rule = stream_policy_->find(message.stream_id);
    if (rule != stream_policy_->end()) {
      if (rule->second.drop) return;
      if (rule->second.min_interval_us != 0 && message.lane == 0) {
        const int64_t now_us = FramedOutbox::SteadyNowUs();
        int64_t& last = last_send_us_[message.stream_id];
        if (now_us - last < rule->second.min_interval_us) return;
        last = now_us;
      }
    }
  }
  if (!message.framed_cache) {
    message.framed_cache = std::make_shared<const std::vector<uint8_t>>(EncodeFramed(message));
  }
  lanes_[message.lane].Enqueue(message.framed_cache, message.keyframe);
  if (!was_stalled) Wake();
}

void FramedFdEndpoint::UpdateStallState(int64_t bytes_written_now, bool idle) {
  const int64_t now = SteadyNowNs();
  if (bytes_written_now > 0) bytes_written_.fetch_add(static_cast<uint64_t>(bytes_written_now));

  const uint64_t evictions = lanes_[1].dropped();
  if (evictions != video_evictions_seen_) {
    video_evictions_seen_ = evictions;
    congestion_events_.Add(1);
    if (keyframes_only_until_ns_.exchange(now + degrade_for_ns_) == 0) {
      keyframes_only_activations_.fetch_add(1, std::memory_order_relaxed);
      LogLine(
          LogLevel::kWarning,
          "kavro-schema: link congested (video outbox evicting) \u2014 degrading to "
          "keyframes-only\n");
    }
  }

  if (bytes_written_now > 0 || idle) {
    last_progress_ns_ = now;
    if (bytes_written_now > 0 && stalled_.load(std::memory_order_relaxed)) {
      stalled_.store(false, std::memory_order_relaxed);
      recoveries_.Add(1);
      LogLine(LogLevel::kInfo, "kavro-schema: link recovered (" + std::to_string(door_dropped_.load()) +
              " frames door-dropped while stalled)\n");
      RequestBulkFlush();
    }
    return;
  }
  if (last_progress_ns_ == 0) {
    last_progress_ns_ = now;
    return;
  }
  if (now - last_progress_ns_ > stall_after_ns_ && !stalled_.load(std::memory_order_relaxed)) {
    stalled_.store(true, std::memory_order_relaxed);
    stalls_.Add(1);
    LogLine(LogLevel::kWarning, "kavro-schema: link stalled (no reader for " +
            std::to_string(stall_after_ns_ / 1000000) + " ms) \u2014 shedding bulk/decimatable\n");
  }
}

void FramedFdEndpoint::SetStreamPolicy(std::shared_ptr<const StreamPolicy> stream_policy) {
  stream_policy_ = std::move(stream_policy);
}

void FramedFdEndpoint::RequestBulkFlush() {
  bulk_flush_requested_.store(true);
  Wake();
}

void FramedFdEndpoint::RequestVideoDegrade() {
  if (keyframes_only_until_ns_.exchange(SteadyNowNs() + degrade_for_ns_) == 0) {
    keyframes_only_activations_.fetch_add(1, std::memory_order_relaxed);
  }
}

void FramedFdEndpoint::CountDecoded(const DecodeTally& tally) {
  records_received_.Add(tally.records);
  if (tally.damaged() == 0) return;
  damaged_cobs_.Add(tally.damaged_cobs);
  damaged_too_short_.Add(tally.damaged_too_short);
  damaged_header_len_.Add(tally.damaged_header_len);
  damaged_crc_.Add(tally.damaged_crc);
  damaged_header_.Add(tally.damaged_header);
}

void FramedFdEndpoint::PublishUsbState(const std::string& state) {
  std::lock_guard<std::mutex> lock(usb_state_mu_);
  usb_state_seen_ = state;
}

LinkCounters FramedFdEndpoint::Counters() const {
  LinkCounters c;
  c.connected = link_up_.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(usb_state_mu_);
    c.usb_state = usb_state_seen_;
  }
  c.opens = opens_.Get();
  c.links_lost = links_lost_.Get();
  c.reopen_attempts = reopen_attempts_.Get();
  c.reopen_failures = reopen_failures_.Get();
  c.watchdog_configured_edge = watchdog_actions_[0].Get();
  c.watchdog_stuck_writes = watchdog_actions_[1].Get();
  c.watchdog_retry_absent = watchdog_actions_[2].Get();
  c.bytes_received = bytes_received_.Get();
  c.records_received = records_received_.Get();
  c.damaged_cobs = damaged_cobs_.Get();
  c.damaged_too_short = damaged_too_short_.Get();
  c.damaged_header_len = damaged_header_len_.Get();
  c.damaged_crc = damaged_crc_.Get();
  c.damaged_header = damaged_header_.Get();
  c.oversize_records = oversize_records_.Get();
  c.oversize_bytes = rx_discarded_bytes_.load(std::memory_order_relaxed);
  c.frames_written_control = lanes_[0].frames_written();
  c.frames_written_bulk = lanes_[1].frames_written();
  c.bytes_written_control = lanes_[0].bytes_written();
  c.bytes_written_bulk = lanes_[1].bytes_written();
  c.queued_control = lanes_[0].depth();
  c.queued_bulk = lanes_[1].depth();
  c.stalls = stalls_.Get();
  c.recoveries = recoveries_.Get();
  c.congestion_events = congestion_events_.Get();
  c.keyframes_only_activations = keyframes_only_activations_.load(std::memory_order_relaxed);
  c.door_dropped = door_dropped_.load(std::memory_order_relaxed);
  c.gate_shed = gate_shed_.load(std::memory_order_relaxed);
  c.evicted_control = lanes_[0].dropped();
  c.evicted_bulk = lanes_[1].dropped();
  c.bad_lane_dropped = bad_lane_dropped_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace kavro_schema::transport
