// Recording what links receive to a pcapng capture, from the I/O side.
//
// A CaptureRecorder writes the capture the Python `CaptureWriter` writes, for
// the same packets byte for byte: a section header naming "kavro-schema", one
// interface block per device (link type USER0, 147, nanosecond timestamps,
// named after the device, with a comment naming the format), then one
// enhanced packet block per record received, in receive order:
//   - a message as its unstuffed frame (header length, header, payload,
//     CRC-16): as it arrived when recorded from the link's records, encoded
//     again from its fields otherwise (the same bytes for every header this
//     system writes);
//   - a damaged record as it arrived (COBS-stuffed, without its delimiter),
//     with a comment "damaged record: REASON";
// each timestamped with the receive time of the read that completed it, and
// at Close one interface statistics block per device: packets offered to
// the recording (isb_ifrecv), lost because the recording could not keep up
// (isb_ifdrop) and written (isb_usrdeliv).
//
// Who calls it. An endpoint given a recorder (FramedFdEndpoint::SetRecorder)
// hands it each read's messages and damaged records from its I/O thread; a
// program may call the Record functions itself as well. Those calls only
// copy the packets' fields into a bounded buffer under a mutex held for that
// copy: no file I/O, no allocation once the buffer has grown, and a wake-up
// of the writer only when a quarter of the buffer is waiting. A writer
// thread of the recorder's own ("ks_capture_wr") takes everything waiting at
// once, formats the blocks and writes them in one large write, at the latest
// `flush_interval_ns` after the previous one (default 250 ms), so a crash
// loses at most that much. The writer is a thread of its own rather than the
// consumer's side of a Reader so that the recording goes on at the link's
// rate whatever the consumer does (a Python program that stops polling, a
// slow disk), and neither the I/O thread nor the consumer ever waits for the
// disk.
//
// Overflow. What would take the waiting packets over `buffer_bytes` is not
// kept: a read's messages are dropped together and counted as lost frames of
// their interface, a damaged record as a lost damaged record. Nothing is
// lost silently: the counts are in Stats() and in the capture's statistics
// blocks (isb_ifdrop). Interface blocks are never dropped.
//
// A write that fails stops the writing: the error is kept (Error()), and
// every packet after it counts as lost.
//
// Thread rules. Record*, Stats, Error: any thread, any number at once.
// AddInterface: any thread. Close: any thread but never concurrently with
// itself; Record* calls after (or racing with) Close count as lost. The
// destructor closes. Lock order: the recorder's mutex is a leaf: nothing
// else is locked while it is held.
#ifndef KAVRO_SCHEMA_TRANSPORT_CAPTURE_RECORDER_H_
#define KAVRO_SCHEMA_TRANSPORT_CAPTURE_RECORDER_H_

#include <kavro_schema/export.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/columns.h>

namespace kavro_schema::transport {

// The link type of every interface of a capture: USER0.
inline constexpr uint16_t kCaptureLinkType = 147;

// The interface comment, followed by "; device NAME": what a packet of ours
// holds.
KAVRO_SCHEMA_API extern const char* const kCaptureFormat;

// Where a recorder's bytes go. Write is called from the recorder's writer
// thread only (and from Close, after that thread ended), never from two
// threads at once.
class KAVRO_SCHEMA_API CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // Writes all `len` bytes. False on failure, with *error saying why (one
  // line); the recorder then writes nothing more.
  virtual bool Write(const uint8_t* data, std::size_t len, std::string* error) = 0;
  // Called once, after the last Write. False on failure, as Write.
  virtual bool Close(std::string* error) = 0;
};

// A sink writing to a file: created (mode 0666 less the umask) or truncated,
// close-on-exec. Null when the file cannot be opened, with *error set to the
// system's text for errno (which stays as open left it).
KAVRO_SCHEMA_API std::unique_ptr<CaptureSink> OpenCaptureFile(const std::string& path,
                                                              std::string* error);

class KAVRO_SCHEMA_API CaptureRecorder {
 public:
  struct Options {
    // Bytes of packets waiting for the writer, at most (each packet is
    // charged its fields and bytes, about 28 bytes plus the payload).
    std::size_t buffer_bytes = 16u << 20;
    // The writer writes what waits at least this often.
    int64_t flush_interval_ns = 250000000;
  };

  // Per interface, running totals.
  struct InterfaceStats {
    std::string device;
    uint64_t frames = 0;          // frames written
    uint64_t damaged = 0;         // damaged records written
    uint64_t frames_lost = 0;     // frames the recording could not keep
    uint64_t damaged_lost = 0;    // damaged records it could not keep
    int64_t start_ns = 0;         // wall clock when the interface was added
  };

  // Writes the section header to `sink` (through the writer) and starts the
  // writer thread. Throws std::system_error when the thread cannot be made.
  CaptureRecorder(std::unique_ptr<CaptureSink> sink, Options options);
  ~CaptureRecorder();

  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  // The interface number for `device`: a new interface block the first time
  // a name is given, the same number after that.
  uint32_t AddInterface(const std::string& device);

  // Records the messages of one read as they arrived: `records`, `size`
  // bytes of complete COBS-stuffed records each ended by its zero byte
  // (empty records are skipped), every one of them a good frame, `frames`
  // in all, read at `rx_ns`. The cheapest way in: one copy, and the writer
  // only unstuffs them (no encoding, no CRC).
  void RecordRecords(uint32_t interface, int64_t rx_ns, const uint8_t* records, std::size_t size,
                     std::size_t frames);
  // Records `count` messages of `block` from `first`, each at its rx_ns.
  // Cost: one lock and a copy of the fields and payloads.
  void RecordColumns(uint32_t interface, const Columns& block, std::size_t first, std::size_t count);
  // Records `count` messages at `messages`, each at its rx_ns.
  void RecordMessages(uint32_t interface, const wire::Message* messages, std::size_t count);
  // Records one message given by its fields.
  void RecordFrame(uint32_t interface, int64_t rx_ns, uint32_t stream_id, uint32_t seq,
                   int64_t ts_ns, std::string_view payload);
  // Records one damaged record: its bytes as they arrived and the reason.
  void RecordDamaged(uint32_t interface, int64_t rx_ns, std::string_view reason,
                     std::string_view record);

  // Writes what waits, then one statistics block per interface (timestamped
  // now, from the time it was added), and closes the sink. True when every
  // write succeeded. Only the first call does anything.
  bool Close();

  std::vector<InterfaceStats> Stats() const;
  // The first write error, one line; empty while none.
  std::string Error() const;
  bool Closed() const;

 private:
  struct Interface {
    InterfaceStats stats;
  };
  // A growing byte buffer that keeps its room across Clear and never fills
  // what it grows by: its bytes are all written over at once.
  struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    // `n` more bytes at the end, their address returned.
    uint8_t* Grow(std::size_t n);
    void Clear() { size = 0; }
  };
  // Adds a run of `count` frames of `payload` bytes in all to waiting_,
  // `fill(p)` writing the run's arrays at p; or counts them lost. Under mu_.
  template <typename Fill>
  void AddFrames(uint32_t interface, std::size_t count, std::size_t payload, const Fill& fill);
  // Reserves `need` bytes of the waiting buffer for `interface`'s packets,
  // or counts them lost. Under mu_.
  uint8_t* Reserve(std::size_t need);
  void WakeWriterIfDue(std::size_t before, std::size_t after);
  void WriterLoop();
  // Formats `entries` into out_ and writes it; counts what was written.
  void WriteEntries(const Bytes& entries);
  bool WriteOut(const uint8_t* bytes, std::size_t len);

  const Options options_;
  std::unique_ptr<CaptureSink> sink_;  // writer thread; Close after it ended
  mutable std::mutex mu_;
  std::condition_variable wake_;
  Bytes waiting_;                      // guarded by mu_: entries for the writer
  std::vector<Interface> interfaces_;  // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  bool failed_ = false;                // guarded by mu_
  std::string error_;                  // guarded by mu_
  Bytes taken_;                        // writer thread
  Bytes out_;                          // writer thread: the blocks of one write
  std::thread writer_;
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_CAPTURE_RECORDER_H_
