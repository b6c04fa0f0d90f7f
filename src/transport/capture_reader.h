// Reading a capture file block by block: pcapng (what `listen --save` and
// CaptureWriter write) or a classic pcap file, without a Python object per
// packet.
//
// A capture holds one packet per record received: an unstuffed frame, or a
// damaged record as it arrived (still stuffed) with a packet comment that
// starts with "damaged record: ". Only packets of link type USER0 (147) are
// ours; the others are counted as skipped.
//
// Every block is checked before anything of it is used, and a file that
// does not hold together ends the reading with one line naming the byte
// where the block at fault starts:
//   "NAME: the capture is truncated at byte N"  the file ends inside a block
//   "NAME: the capture is corrupt at byte N: WHAT"  its fields do not agree
// after every packet before that block has been delivered. No more than one
// block is held at a time (and a block longer than kMaxCaptureBlock is taken
// for a lying length field), so memory stays flat whatever the file's size
// and whatever its length fields claim.
#ifndef KAVRO_SCHEMA_TRANSPORT_CAPTURE_READER_H_
#define KAVRO_SCHEMA_TRANSPORT_CAPTURE_READER_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::transport {

// Nanoseconds since the epoch: a foreign file's clock may need more than 64
// bits of them.
__extension__ typedef unsigned __int128 CaptureTime;

inline constexpr uint32_t kLinkTypeUser0 = 147;
// The longest packet a capture holds: four times the receive cap of a
// Reader. A block may hold it, its fields and a comment.
inline constexpr std::size_t kMaxCapturePacket = std::size_t{64} << 20;
inline constexpr std::size_t kMaxCaptureBlock = kMaxCapturePacket + (std::size_t{64} << 10);
// Bytes asked of the input at once.
inline constexpr std::size_t kCaptureReadPiece = std::size_t{1} << 20;

// Why the reading of a capture stopped: its one-line message, the file
// named.
class CaptureFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a capture's bytes come from.
class CaptureInput {
 public:
  virtual ~CaptureInput() = default;
  // Up to `n` bytes into `out`; 0 only at the end. Throws CaptureFailure
  // when the reading fails.
  virtual std::size_t Read(uint8_t* out, std::size_t n) = 0;
  // Whether the input holds its first `end` bytes: false only where it is
  // a regular file (asked again: it may be growing) shorter than that.
  virtual bool Holds(uint64_t end) {
    (void)end;
    return true;
  }
  // The four bytes at `position`, read without moving on; false where the
  // input cannot look ahead (a pipe) or they are not there.
  virtual bool PeekAt(uint64_t position, uint8_t out[4]) {
    (void)position;
    (void)out;
    return false;
  }
  // Whether a read may wait for bytes to come (a pipe, a terminal): then a
  // batch ends where the bytes in hand do, rather than wait for more.
  virtual bool MayWait() const { return false; }
};

// A file descriptor (not owned) read from `offset` on: with pread where it
// is a regular file (its size then known), else with read.
class FdCaptureInput final : public CaptureInput {
 public:
  // `start`: bytes of it the reader already holds (its head).
  FdCaptureInput(int fd, uint64_t offset, std::string name, uint64_t start = 0);
  std::size_t Read(uint8_t* out, std::size_t n) override;
  bool Holds(uint64_t end) override;
  bool PeekAt(uint64_t position, uint8_t out[4]) override;
  bool MayWait() const override { return !regular_; }
  bool regular() const { return regular_; }

 private:
  int fd_;
  uint64_t base_;      // the file offset of the input's position 0
  uint64_t read_ = 0;  // bytes read so far
  uint64_t size_ = 0;  // the file's size when last asked (regular files)
  bool regular_ = false;
  std::string name_;
};

// An input held in memory (tests, fuzzing), as a regular file is: its
// size known, looked into ahead. `start`: the bytes before `data` that the
// reader already holds (its head).
class MemoryCaptureInput final : public CaptureInput {
 public:
  explicit MemoryCaptureInput(std::string_view data, std::size_t start = 0) : data_(data), start_(start) {}
  std::size_t Read(uint8_t* out, std::size_t n) override;
  bool Holds(uint64_t end) override { return end <= start_ + data_.size(); }
  bool PeekAt(uint64_t position, uint8_t out[4]) override;

 private:
  std::string_view data_;
  std::size_t start_;
  std::size_t at_ = 0;
};

// One packet of ours. Views valid until the next call to Next.
struct CapturePacket {
  uint32_t interface = 0;  // its number within its section
  uint32_t device = 0;     // CaptureFileReader::device_label(device)
  std::string_view name;   // its interface's name ("" where it has none)
  CaptureTime rx_ns = 0;
  bool damaged = false;
  std::string_view damage;  // the reason, for a damaged record
  std::string_view data;
};

// The packets of one capture, in file order.
class CaptureFileReader {
 public:
  // `head`: bytes already taken from the input, to be read as its start.
  // `piece`: bytes asked of the input at once (and the length beyond which
  // a block's closing length is looked at before the block is read).
  CaptureFileReader(std::unique_ptr<CaptureInput> input, std::string name, std::string head = {},
                    std::size_t piece = kCaptureReadPiece);

  // The next packet of ours into *out: false at the end of the file.
  // Throws CaptureFailure where the file is truncated or corrupt (every
  // packet before the block at fault has been delivered) or cannot be read.
  bool Next(CapturePacket* out);

  // Whether Next can go on without waiting for the input: the next block
  // (or record) is whole in hand, or the input never waits.
  bool NextReady() const;

  uint64_t packets() const { return packets_; }  // delivered
  uint64_t damaged() const { return damaged_; }  // damaged records among them
  uint64_t skipped() const { return skipped_; }  // packets of another link type
  bool classic() const { return pcap_; }         // a classic pcap file
  // The devices packets came from, numbered by their first packet: each one
  // interface of a section (a classic file has one, unnamed).
  // Told apart by their labels: an interface's name, or "interface N" for
  // one without (interfaces of several sections that share a label are one
  // device).
  std::size_t devices() const { return devices_.size(); }
  const std::string& device_label(uint32_t device) const { return devices_[device]; }
  // The lowest and highest receive time of the packets delivered (64-bit
  // at most); false before the first.
  bool rx_range(int64_t* low, int64_t* high) const {
    *low = rx_low_;
    *high = rx_high_;
    return packets_ != 0;
  }

 private:
  struct Interface {
    uint32_t link_type = 0;
    uint32_t snaplen = 0;
    uint8_t tsresol = 6;
    std::string name;
    int64_t device = -1;  // assigned at its first packet of ours
  };

  // At least `n` bytes from the position on in the buffer, fewer only at
  // the end of the input; returns how many there are.
  std::size_t Fill(std::size_t n);
  const uint8_t* At() const { return buf_.data() + begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    position_ += n;
  }
  uint32_t U32(const uint8_t* p) const;
  uint16_t U16(const uint8_t* p) const;
  uint64_t U64(const uint8_t* p) const;

  [[noreturn]] void Truncated(uint64_t at) const;
  [[noreturn]] void Corrupt(uint64_t at, const std::string& what) const;

  bool NextPcapng(CapturePacket* out);
  bool NextPcap(CapturePacket* out);
  // One block's body (after its type and length, before its closing
  // length) of `kind`: a packet of ours into *out (true), else false.
  bool TakeBlock(uint32_t kind, uint64_t at, const uint8_t* body, std::size_t size, CapturePacket* out);
  uint32_t DeviceOf(Interface& interface, uint32_t number);
  // Counts a packet of ours about to be delivered.
  void Delivered(const CapturePacket& packet);

  std::unique_ptr<CaptureInput> input_;
  std::string name_;
  std::size_t piece_;
  std::vector<uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  uint64_t position_ = 0;  // the input position of buf_[begin_]
  bool started_ = false;
  bool pcap_ = false;
  bool big_endian_ = false;
  // Classic pcap: nanoseconds per subsecond unit, and whether its packets
  // are ours.
  uint32_t pcap_unit_ns_ = 1000;
  bool pcap_ours_ = false;
  std::vector<Interface> interfaces_;  // of the current section
  std::vector<std::string> devices_;
  std::unordered_map<std::string, uint32_t> device_numbers_;
  int64_t rx_low_ = 0;
  int64_t rx_high_ = 0;
  std::string comment_;  // the damage reason of the packet delivered last
  uint64_t packets_ = 0;
  uint64_t damaged_ = 0;
  uint64_t skipped_ = 0;
};

// A capture's packets decoded into columns, one batch at a time, as
// `decode` takes them: each packet decoded by itself, a frame's as the
// record it was on the link, a damaged record's bytes as they arrived,
// counted per device (the first kMaxCaptureDevices devices each on its own,
// the further ones together) by the decoder's own figures.
inline constexpr std::size_t kMaxCaptureDevices = 1024;

struct CaptureDeviceFigures {
  uint64_t bytes_fed = 0;  // the bytes the packets stood for on the link
  DecodeTally tally;
  StreamTally streams;
};

class CaptureColumnsReader {
 public:
  explicit CaptureColumnsReader(std::unique_ptr<CaptureFileReader> reader) : reader_(std::move(reader)) {}

  // Decodes packets into *columns (and their devices into *device) until
  // about `budget` bytes of packets were taken or the file ends: false when
  // nothing was left to read. A batch that has packets ends early where
  // the input would have to wait for more. A failure (a CaptureFailure, or
  // whatever the input throws) leaves what was decoded before it in the
  // batch, and is thrown by the next call.
  bool NextBatch(std::size_t budget, Columns* columns, std::vector<uint32_t>* device);

  CaptureFileReader& file() { return *reader_; }
  // The figures of account `i` (< accounts()): device i, and the further
  // devices together as the last one when there are more than
  // kMaxCaptureDevices.
  std::size_t accounts() const { return figures_.size(); }
  const CaptureDeviceFigures& figures(std::size_t i) const { return *figures_[i]; }

 private:
  CaptureDeviceFigures& Account(uint32_t device);

  std::unique_ptr<CaptureFileReader> reader_;
  std::vector<std::unique_ptr<CaptureDeviceFigures>> figures_;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> record_;
  std::exception_ptr failure_;  // found after the batch it ended, thrown by the next call
  bool done_ = false;
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_CAPTURE_READER_H_
