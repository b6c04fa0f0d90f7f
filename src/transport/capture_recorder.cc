/*
 * Queues received frames and damaged records as compact entries in a bounded memory buffer, and
 * lets one writer thread turn them into pcapng blocks for a sink, so recording callers do not wait
 * for the write itself. Under mu_ the Record methods append to waiting_; the writer swaps that
 * buffer with taken_, releases the lock, formats into out_ and writes. An interface has to be
 * added before records can name it. What finds no room or cannot be written is counted as lost per
 * interface. Close stops intake, joins the writer, then appends the statistics and closes the
 * sink.
 */
#include <kavro_schema/transport/capture_recorder.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <utility>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/transport/link.h>
#include "transport/pcapng_blocks.h"

namespace kavro_schema::transport {

// Written into the comment of an interface block, followed by "; device NAME", so a capture
// explains its own packet layout to someone without this code.
const char* const kCaptureFormat =
    "kavro-schema frames: one unstuffed frame per packet (header length, header, payload, "
    "CRC-16 low byte first); damaged records as received, COBS-stuffed, with a comment";

namespace {

// What waits for the writer: entries of a kind byte and their fields, copied
// in and out with memcpy (no alignment is assumed).
enum Kind : uint8_t { kSection = 1, kInterface = 2, kFrames = 3, kDamaged = 4, kRecords = 5 };

// A read's records as they arrived: kind, interface, rx_ns, frames, size,
// then the stuffed records with their delimiters.
constexpr std::size_t kRecordsFields = 1 + 4 + 8 + 4 + 4;

// A run of frames (one read's, usually): kind, interface, count, then the
// fields as arrays, count of each, as a block of columns holds them
// (stream_id, seq, ts_ns, rx_ns, payload length) and the payloads one after
// the other. A read's run costs the I/O thread a few copies, not a few per
// message.
constexpr std::size_t kRunFields = 1 + 4 + 4;
// Sizes the per-frame part of a run: two frames with 10 payload bytes together take 9 + 2 * 28 +
// 10 = 75 bytes. It has to match what the fill callbacks of AddFrames write.
constexpr std::size_t kFrameFields = 4 + 4 + 8 + 8 + 4;
// A damaged record: kind, interface, rx_ns, reason length, record length,
// then the reason and the record.
constexpr std::size_t kDamagedFields = 1 + 4 + 8 + 4 + 4;

constexpr const char* kDamagedPrefix = "damaged record: ";

// Returns the position after the value, so calls chain. Callers name T explicitly because its size
// is the entry's layout; the bytes stay in host order, as they never leave the process in this
// form.
template <typename T>
uint8_t* Put(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
  return p + sizeof value;
}
// The counterpart of Put: T comes from the variable passed, so that variable's type must be the
// one the field was put with, or all later fields shift.
template <typename T>
const uint8_t* Get(const uint8_t* p, T* value) {
  std::memcpy(value, p, sizeof *value);
  return p + sizeof *value;
}

// Wall-clock time, not a steady clock: it supplies the start and end times in the capture's
// interface statistics, which count from the epoch.
int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Owns its descriptor: closed by Close, or by the destructor if Close was not called.
class FileSink final : public CaptureSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Write(const uint8_t* data, std::size_t len, std::string* error) override {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is repeated. On failure, part of the data may already be in the file.
    while (len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = std::strerror(errno);
        return false;
      }
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Close(std::string* error) override {
    const int fd = fd_;
    // Forgotten before the close is tried, so the destructor cannot close the same number again,
    // which by then may belong to another file.
    fd_ = -1;
    // EINTR counts as closed: Linux has released the descriptor by then, and a retry could hit one
    // opened meanwhile by another thread.
    if (::close(fd) != 0 && errno != EINTR) {
      *error = std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<CaptureSink> OpenCaptureFile(const std::string& path, std::string* error) {
  // An existing file is emptied at once. The descriptor is not passed on to programs the process
  // executes, and the umask narrows the mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int saved = errno;
    *error = std::strerror(saved);
    // strerror may change errno, so it is put back for callers that look at errno as well as the
    // message.
    errno = saved;
    return nullptr;
  }
  return std::make_unique<FileSink>(fd);
}

// Extends the buffer by n bytes and returns where they start, uninitialized: the caller must fill
// all of them. A later Grow may move the storage, so pointers into it do not outlast that call.
uint8_t* CaptureRecorder::Bytes::Grow(std::size_t n) {
  if (n > capacity - size) {
    // Doubling keeps the copying cheap over many small entries, while a large one gets exactly its
    // room: with capacity 100 and size 90, n = 20 gives 200 and n = 300 gives 390.
    const std::size_t room = std::max(size + n, capacity * 2);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[room]);
    // With nothing stored yet the old pointer may be null, which memcpy must not be given even for
    // zero bytes.
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = room;
  }
  uint8_t* at = data.get() + size;
  size += n;
  return at;
}

// The section entry is queued before the thread exists, so it needs no lock and is bound to be the
// first block of the file, as pcapng requires.
CaptureRecorder::CaptureRecorder(std::unique_ptr<CaptureSink> sink, Options options)
    : options_(options), sink_(std::move(sink)) {
  *waiting_.Grow(1) = kSection;
  writer_ = std::thread([this] {
    SetCurrentThreadName("ks_capture_wr");
    WriterLoop();
  });
}

// Joins the writer through Close; destroying a std::thread that is still joinable would end the
// process. The result is dropped, so callers who care about errors call Close themselves.
CaptureRecorder::~CaptureRecorder() { Close(); }

// Returns the existing number for a device already known, so one that reconnects under the same
// name keeps its interface and statistics. Numbers are indexes into interfaces_, and pcapng
// numbers interfaces by the order of their blocks; assigning the number and queueing the entry
// under one lock keeps the two equal.
uint32_t CaptureRecorder::AddInterface(const std::string& device) {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < interfaces_.size(); ++i) {
    if (interfaces_[i].stats.device == device) return static_cast<uint32_t>(i);
  }
  const auto number = static_cast<uint32_t>(interfaces_.size());
  Interface added;
  added.stats.device = device;
  added.stats.start_ns = WallNowNs();
  interfaces_.push_back(std::move(added));
  // After closing begins the number is still returned, but nothing is queued, since the writer may
  // already have made its last pass.
  if (!closing_) {
    // Never dropped: every packet after it names it.
    uint8_t* p = waiting_.Grow(1 + 4 + 4 + device.size());
    p = Put<uint8_t>(p, kInterface);
    p = Put<uint32_t>(p, number);
    p = Put<uint32_t>(p, static_cast<uint32_t>(device.size()));
    std::memcpy(p, device.data(), device.size());
  }
  return number;
}

// Room for one whole entry in waiting_, or null when closing, after a failed write, or when the
// entry does not fit the bound. Called with mu_ held, which must stay held until the entry is
// filled. The batch being written was swapped out and does not count against the bound.
uint8_t* CaptureRecorder::Reserve(std::size_t need) {
  if (closing_ || failed_) return nullptr;
  const std::size_t before = waiting_.size;
  // Interface entries ignore the bound, so before can exceed it; the min keeps the unsigned
  // subtraction from wrapping. With a bound of 1000 and 900 waiting, 100 more fit and 101 do not;
  // with 1200 waiting nothing does.
  if (need > options_.buffer_bytes - std::min(before, options_.buffer_bytes)) return nullptr;
  uint8_t* at = waiting_.Grow(need);
  // Waking the writer before the entry is filled does no harm: it needs mu_ to take the buffer,
  // and the caller still holds it.
  WakeWriterIfDue(before, before + need);
  return at;
}

void CaptureRecorder::WakeWriterIfDue(std::size_t before, std::size_t after) {
  // One wake-up as the waiting bytes pass a quarter of the bound; the
  // writer's own timer covers everything below it.
  const std::size_t due = options_.buffer_bytes / 4;
  // With a bound of 1000, due is 250: going from 200 to 300 notifies, going from 300 to 400 does
  // not.
  if (before < due && after >= due) wake_.notify_one();
}

// Queues one run, with mu_ held by the caller. fill gets the position after the run's header and
// must write exactly count * kFrameFields + payload bytes in the order WriteEntries reads them. A
// run is kept or lost as a whole; one for an unknown interface is ignored without being counted.
template <typename Fill>
void CaptureRecorder::AddFrames(uint32_t interface, std::size_t count, std::size_t payload,
                                const Fill& fill) {
  if (interface >= interfaces_.size()) return;
  uint8_t* p = Reserve(kRunFields + count * kFrameFields + payload);
  if (p == nullptr) {
    interfaces_[interface].stats.frames_lost += count;
    return;
  }
  p = Put<uint8_t>(p, kFrames);
  p = Put<uint32_t>(p, interface);
  p = Put<uint32_t>(p, static_cast<uint32_t>(count));
  fill(p);
}

// Copies the stuffed bytes as they are and leaves unstuffing to the writer thread, so the caller
// pays for one memcpy. frames is the caller's claim; the writer checks it against what really
// decodes.
void CaptureRecorder::RecordRecords(uint32_t interface, int64_t rx_ns, const uint8_t* records,
                                    std::size_t size, std::size_t frames) {
  if (frames == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (interface >= interfaces_.size()) return;
  uint8_t* p = Reserve(kRecordsFields + size);
  if (p == nullptr) {
    interfaces_[interface].stats.frames_lost += frames;
    return;
  }
  p = Put<uint8_t>(p, kRecords);
  p = Put<uint32_t>(p, interface);
  p = Put<int64_t>(p, rx_ns);
  p = Put<uint32_t>(p, static_cast<uint32_t>(frames));
  p = Put<uint32_t>(p, static_cast<uint32_t>(size));
  std::memcpy(p, records, size);
}

void CaptureRecorder::RecordColumns(uint32_t interface, const Columns& block, std::size_t first,
                                    std::size_t count) {
  if (count == 0) return;
  const uint64_t* offsets = block.payload_offsets();
  // Offsets are positions in the block's whole payload area, and one past the last row is read.
  // With offsets 0, 10, 25, 30, first = 1 and count = 2, payload is 20 and the lengths stored are
  // 15 and 5.
  const std::size_t payload = offsets[first + count] - offsets[first];
  std::lock_guard<std::mutex> lock(mu_);
  AddFrames(interface, count, payload, [&](uint8_t* p) {
    std::memcpy(p, block.stream_id() + first, count * 4);
    p += count * 4;
    std::memcpy(p, block.seq() + first, count * 4);
    p += count * 4;
    std::memcpy(p, block.ts_ns() + first, count * 8);
    p += count * 8;
    std::memcpy(p, block.rx_ns() + first, count * 8);
    p += count * 8;
    for (std::size_t i = first; i < first + count; ++i) {
      p = Put<uint32_t>(p, static_cast<uint32_t>(offsets[i + 1] - offsets[i]));
    }
    std::memcpy(p, block.payloads() + offsets[first], payload);
  });
}

void CaptureRecorder::RecordMessages(uint32_t interface, const wire::Message* messages,
                                     std::size_t count) {
  if (count == 0) return;
  std::size_t payload = 0;
  // Summed before taking the lock to keep it short; the messages must not change until the copy
  // below, which relies on this size.
  for (std::size_t i = 0; i < count; ++i) payload += messages[i].payload.str().size();
  std::lock_guard<std::mutex> lock(mu_);
  AddFrames(interface, count, payload, [&](uint8_t* p) {
    for (std::size_t i = 0; i < count; ++i) p = Put<uint32_t>(p, messages[i].stream_id);
    for (std::size_t i = 0; i < count; ++i) p = Put<uint32_t>(p, messages[i].seq);
    for (std::size_t i = 0; i < count; ++i) {
      p = Put<int64_t>(p, wire::TimestampNs(messages[i].ts_seconds, messages[i].ts_nanos));
    }
    for (std::size_t i = 0; i < count; ++i) p = Put<int64_t>(p, messages[i].rx_ns);
    for (std::size_t i = 0; i < count; ++i) {
      p = Put<uint32_t>(p, static_cast<uint32_t>(messages[i].payload.str().size()));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& bytes = messages[i].payload.str();
      std::memcpy(p, bytes.data(), bytes.size());
      p += bytes.size();
    }
  });
}

// A run of one: with a count of 1 the arrays shrink to single fields, so the writer needs no
// separate case.
void CaptureRecorder::RecordFrame(uint32_t interface, int64_t rx_ns, uint32_t stream_id,
                                  uint32_t seq, int64_t ts_ns, std::string_view payload) {
  std::lock_guard<std::mutex> lock(mu_);
  AddFrames(interface, 1, payload.size(), [&](uint8_t* p) {
    p = Put<uint32_t>(p, stream_id);
    p = Put<uint32_t>(p, seq);
    p = Put<int64_t>(p, ts_ns);
    p = Put<int64_t>(p, rx_ns);
    p = Put<uint32_t>(p, static_cast<uint32_t>(payload.size()));
    std::memcpy(p, payload.data(), payload.size());
  });
}

void CaptureRecorder::RecordDamaged(uint32_t interface, int64_t rx_ns, std::string_view reason,
                                    std::string_view record) {
  std::lock_guard<std::mutex> lock(mu_);
  if (interface >= interfaces_.size()) return;
  uint8_t* p = Reserve(kDamagedFields + reason.size() + record.size());
  if (p == nullptr) {
    ++interfaces_[interface].stats.damaged_lost;
    return;
  }
  p = Put<uint8_t>(p, kDamaged);
  p = Put<uint32_t>(p, interface);
  p = Put<int64_t>(p, rx_ns);
  p = Put<uint32_t>(p, static_cast<uint32_t>(reason.size()));
  p = Put<uint32_t>(p, static_cast<uint32_t>(record.size()));
  std::memcpy(p, reason.data(), reason.size());
  std::memcpy(p + reason.size(), record.data(), record.size());
}

void CaptureRecorder::WriterLoop() {
  const auto interval = std::chrono::nanoseconds(options_.flush_interval_ns);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const std::size_t due = options_.buffer_bytes / 4;
    // A timeout goes on as well, so a small amount waiting is written after at most about one
    // interval. The predicate also holds if closing_ was set while the writer was busy and missed
    // the notification.
    wake_.wait_for(lock, interval, [&] { return closing_ || waiting_.size >= due; });
    // Read under the same lock hold as the swap below. Nothing is queued once closing_ is set, so
    // a pass that sees it takes the final entries.
    const bool last = closing_;
    if (waiting_.size > 0) {
      std::swap(taken_, waiting_);
      waiting_.Clear();
      // Recording goes on into the other buffer while this one is formatted and written.
      // WriteEntries locks mu_ itself, so it must be called without it.
      lock.unlock();
      WriteEntries(taken_);
      taken_.Clear();
      lock.lock();
    }
    if (last && waiting_.size == 0) return;
  }
}

// Walks the entries in the order they were queued, formats them all into out_, hands that to the
// sink in one write, and only then books the counts, since whether they are delivered or lost
// depends on that write.
void CaptureRecorder::WriteEntries(const Bytes& entries) {
  out_.Clear();
  // Per interface: frames and damaged records in this write.
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  auto count = [&](uint32_t interface, uint64_t frames, uint64_t damaged) {
    if (counts.size() <= interface) counts.resize(interface + 1);
    counts[interface].first += frames;
    counts[interface].second += damaged;
  };
  // Blocks formatted by the pcapng functions go through a string first
  // (they are few: the header, interfaces, damaged records).
  std::string block;
  auto append = [&] {
    std::memcpy(out_.Grow(block.size()), block.data(), block.size());
    block.clear();
  };
  const uint8_t* p = entries.data.get();
  const uint8_t* end = p + entries.size;
  std::string comment;
  std::vector<std::pair<uint32_t, uint64_t>> lost_frames;
  while (p < end) {
    uint8_t kind = 0;
    p = Get(p, &kind);
    switch (kind) {
      case kSection:
        pcapng::AppendSectionHeader(&block, "kavro-schema");
        append();
        break;
      case kInterface: {
        uint32_t number = 0;
        uint32_t len = 0;
        p = Get(p, &number);
        p = Get(p, &len);
        const std::string_view name(reinterpret_cast<const char*>(p), len);
        p += len;
        comment.assign(kCaptureFormat).append("; device ").append(name);
        pcapng::AppendInterface(&block, kCaptureLinkType, name, comment);
        append();
        break;
      }
      case kFrames: {
        uint32_t interface = 0;
        uint32_t n = 0;
        p = Get(p, &interface);
        p = Get(p, &n);
        const uint8_t* stream_ids = p;
        // The arrays lie back to back, n values each, so a start is the previous start plus n
        // times its element size. They may be unaligned, hence the memcpy reads below.
        const uint8_t* seqs = stream_ids + 4 * n;
        const uint8_t* ts = seqs + 4 * n;
        const uint8_t* rx = ts + 8 * n;
        const uint8_t* lens = rx + 8 * n;
        const uint8_t* payload = lens + 4 * n;
        // Room for the longest blocks these can make, then each written in place.
        std::size_t payload_bytes = 0;
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t len;
          std::memcpy(&len, lens + 4 * i, 4);
          payload_bytes += len;
        }
        const std::size_t before = out_.size;
        out_.Grow(n * pcapng::kFramePacketOverhead + payload_bytes);
        // Taken after Grow, which may have moved the buffer. Nothing grows out_ inside the loop,
        // so w stays valid.
        char* w = reinterpret_cast<char*>(out_.data.get() + before);
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t stream_id, seq, len;
          int64_t ts_ns, rx_ns;
          std::memcpy(&stream_id, stream_ids + 4 * i, 4);
          std::memcpy(&seq, seqs + 4 * i, 4);
          std::memcpy(&ts_ns, ts + 8 * i, 8);
          std::memcpy(&rx_ns, rx + 8 * i, 8);
          std::memcpy(&len, lens + 4 * i, 4);
          w = pcapng::PutFramePacket(w, interface, rx_ns, stream_id, seq, ts_ns,
                                     reinterpret_cast<const char*>(payload), len);
          payload += len;
        }
        // Gives back what the longest-case estimate left over, so the next block follows directly.
        out_.size = static_cast<std::size_t>(reinterpret_cast<uint8_t*>(w) - out_.data.get());
        // payload has advanced over all the frames and now stands at the next entry.
        p = payload;
        count(interface, n, 0);
        break;
      }
      case kRecords: {
        uint32_t interface = 0;
        int64_t rx_ns = 0;
        uint32_t frames = 0;
        uint32_t size = 0;
        p = Get(p, &interface);
        p = Get(p, &rx_ns);
        p = Get(p, &frames);
        p = Get(p, &size);
        // A record unstuffs to at most its own length: room for each block
        // at its longest, then each unstuffed in place.
        const std::size_t before = out_.size;
        // Per frame, 28 bytes of fields before the data, 4 of closing length and up to 3 of
        // padding. For 3 frames in 60 stuffed bytes that is 60 + 3 * 35 = 165.
        out_.Grow(size + static_cast<std::size_t>(frames) * (32 + 3));
        char* w = reinterpret_cast<char*>(out_.data.get() + before);
        const uint8_t* r = p;
        const uint8_t* records_end = p + size;
        uint64_t written = 0;
        while (r < records_end) {
          const auto* zero = static_cast<const uint8_t*>(
              std::memchr(r, 0, static_cast<std::size_t>(records_end - r)));
          if (zero == nullptr) break;
          const std::size_t len = static_cast<std::size_t>(zero - r);
          // Empty records are skipped. The limit on written keeps the output within the room
          // reserved, which was sized by frames and not by the delimiters found.
          if (len > 0 && written < frames) {
            std::size_t frame_len = 0;
            // Decoded straight to its final place behind the 28 bytes of fields, which
            // FinishPacket completes once the length is known. If decoding fails w does not move,
            // and the next record overwrites the attempt.
            if (wire::CobsDecodeRecordSplit(std::string_view(reinterpret_cast<const char*>(r), len),
                                            nullptr, 0, reinterpret_cast<uint8_t*>(w + 28),
                                            &frame_len)) {
              w = pcapng::FinishPacket(w, interface, rx_ns, frame_len);
              ++written;
            }
          }
          r = zero + 1;
        }
        out_.size = static_cast<std::size_t>(reinterpret_cast<uint8_t*>(w) - out_.data.get());
        p = records_end;
        count(interface, written, 0);
        // With 5 frames announced and 4 decoded, 4 are counted as written and 1 goes to
        // frames_lost.
        if (written < frames) lost_frames.push_back({interface, frames - written});
        break;
      }
      case kDamaged: {
        uint32_t interface = 0;
        int64_t rx_ns = 0;
        uint32_t reason_len = 0;
        uint32_t len = 0;
        p = Get(p, &interface);
        p = Get(p, &rx_ns);
        p = Get(p, &reason_len);
        p = Get(p, &len);
        comment.assign(kDamagedPrefix).append(reinterpret_cast<const char*>(p), reason_len);
        // Keeps text after the prefix, so the comment reads "damaged record: unknown".
        if (reason_len == 0) comment.append("unknown");
        p += reason_len;
        pcapng::AppendPacket(&block, interface, rx_ns,
                             std::string_view(reinterpret_cast<const char*>(p), len), comment);
        append();
        p += len;
        count(interface, 0, 1);
        break;
      }
      default:
        return;  // cannot happen: only this file writes entries
    }
  }
  const bool ok = WriteOut(out_.data.get(), out_.size);
  std::lock_guard<std::mutex> lock(mu_);
  // Records that were not the frames they were said to be: never written.
  for (const auto& [interface, n] : lost_frames) {
    if (interface < interfaces_.size()) interfaces_[interface].stats.frames_lost += n;
  }
  for (std::size_t i = 0; i < counts.size() && i < interfaces_.size(); ++i) {
    InterfaceStats& s = interfaces_[i].stats;
    // The batch is booked as a whole: after a failed write all its packets count as lost, even if
    // the sink took some of the bytes.
    if (ok) {
      s.frames += counts[i].first;
      s.damaged += counts[i].second;
    } else {
      s.frames_lost += counts[i].first;
      s.damaged_lost += counts[i].second;
    }
  }
}

// Called by the writer thread and, after the join, by Close, so the sink has one user at a time.
// mu_ is not held during the write, which may take long.
bool CaptureRecorder::WriteOut(const uint8_t* bytes, std::size_t len) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first failure is final: it may have left a block cut short, and blocks appended behind
    // it could not be read.
    if (failed_) return false;
  }
  if (len == 0) return true;
  std::string error;
  if (sink_->Write(bytes, len, &error)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  failed_ = true;
  if (error_.empty()) error_ = error.empty() ? "write failed" : error;
  return false;
}
bool CaptureRecorder::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated call, such as the destructor's after an explicit Close, does nothing more and
    // reports whether an error is recorded.
    if (closing_) return error_.empty();
    closing_ = true;
  }
  wake_.notify_all();
  // The join comes before Stats because the writer's last pass still changes the counts, and it
  // must happen without mu_, which that pass needs.
  if (writer_.joinable()) writer_.join();
  // Nothing records any more: the statistics are final.
  std::vector<InterfaceStats> stats = Stats();
  const int64_t end_ns = WallNowNs();
  std::string tail;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    const InterfaceStats& s = stats[i];
    const uint64_t delivered = s.frames + s.damaged;
    // With 98 frames and 1 damaged record written and 1 frame lost, the block gets 100 in total, 1
    // dropped and 99 delivered.
    const uint64_t dropped = s.frames_lost + s.damaged_lost;
    pcapng::AppendStatistics(&tail, static_cast<uint32_t>(i), end_ns, s.start_ns, end_ns,
                             delivered + dropped, dropped, delivered);
  }
  // Written directly, since the queue takes nothing more. After an earlier failure this is
  // skipped, but the sink is still closed below.
  WriteOut(reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
  std::string error;
  const bool closed = sink_->Close(&error);
  std::lock_guard<std::mutex> lock(mu_);
  // An earlier write error is kept, being the likelier cause of a failing close.
  if (!closed && error_.empty()) error_ = error.empty() ? "close failed" : error;
  closed_ = true;
  return error_.empty();
}

// Copies under the lock, so the counts agree with one another. The vector index is the interface
// number.
std::vector<CaptureRecorder::InterfaceStats> CaptureRecorder::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<InterfaceStats> out;
  out.reserve(interfaces_.size());
  for (const Interface& i : interfaces_) out.push_back(i.stats);
  return out;
}

std::string CaptureRecorder::Error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

// Becomes true only after the sink's Close has returned, whether or not it succeeded; Error tells
// the two apart.
bool CaptureRecorder::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace kavro_schema::transport
