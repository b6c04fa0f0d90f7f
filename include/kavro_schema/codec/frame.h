// The message record and the frame codec of the link.
//
// Everything that crosses the link is a `Message`: a stream id, a sequence
// number, a timestamp and an opaque payload, plus a few local hints that steer
// the sender's queues. `EncodeFrame` turns a message into one raw frame
//
//   offset 0        1 byte   H, header length
//   offset 1        H bytes  protobuf kavro_schema.v1.wire.Header
//   offset 1+H      N bytes  payload (whatever lies between header and CRC)
//   offset 1+H+N    2 bytes  CRC-16/CCITT-FALSE of bytes 0..H+N, low byte first
//
// and `DecodeFrame` checks and parses one back. Raw frames may contain zero
// bytes; framing.h stuffs them with COBS and delimits them for a byte stream.
//
// The codec is pure: no state, no locks, no logging, no exceptions of its own
// (only std::bad_alloc can escape). All functions are reentrant.
#ifndef KAVRO_SCHEMA_CODEC_FRAME_H_
#define KAVRO_SCHEMA_CODEC_FRAME_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro_schema::wire {

// Immutable payload bytes, shared by reference count between every copy of a
// message, the outbox and the Python objects that expose them. Null when the
// message carries no payload.
class KAVRO_SCHEMA_API Payload {
 public:
  Payload() = default;
  explicit Payload(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  // Wraps a new shared string holding a copy of `data`.
  static Payload Copy(std::string_view data) {
    return Payload(std::make_shared<const std::string>(data));
  }

  // The held bytes, or a process-lifetime empty string when none are held, so
  // a reader never needs a null test. Thread-safe.
  const std::string& str() const;

  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool has_value() const { return bytes_ != nullptr; }
  const std::shared_ptr<const std::string>& shared() const { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// One message. Only stream_id, seq, the timestamp and the payload travel on
// the wire; the rest is local to the process (the sender's hints, the
// receiver's rx_ns) and a decoded message has it at its defaults. Copies
// share the payload and the cached frame.
//
// A Message is used by one thread at a time: `framed_cache` is filled without
// a lock by the endpoint's Send.
struct KAVRO_SCHEMA_API Message {
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  int64_t ts_seconds = 0;
  int32_t ts_nanos = 0;  // carried unchanged, never normalised
  Payload payload;
  uint8_t lane = 0;  // 0 = control lane, 1 = bulk lane (also video)
  bool keyframe = false;
  bool decimatable = false;
  bool keyframe_gate_exempt = false;
  // Receive side only: the host's wall clock (nanoseconds since the epoch)
  // when the endpoint read the chunk that completed this message's record.
  // 0 for a message decoded from bytes rather than read from a link.
  int64_t rx_ns = 0;
  // The stuffed, delimited frame, filled once by the endpoint's Send and
  // shared with the outbox. Never recomputed once set.
  mutable std::shared_ptr<const std::vector<uint8_t>> framed_cache;
};

enum class FrameStatus : uint8_t {
  kOk = 0,
  kFrameTooShort = 1,       // fewer than 3 bytes
  kHeaderLenOverflow = 2,   // H + 3 exceeds the frame size
  kCrcMismatch = 3,         // stored and computed CRC differ
  kHeaderParseError = 4,    // header bytes are not a valid Header
};

// Largest header this system's encoder produces (and its encode buffer size).
inline constexpr std::size_t kMaxHeaderBytes = 36;

// The frame for `message`. Allocates the result once. Never fails.
KAVRO_SCHEMA_API std::string EncodeFrame(const Message& message);

// One checked frame as its header fields and a view of its payload bytes
// inside the frame: what every consumer of decoded frames starts from, whether
// it builds a Message or stores the fields elsewhere.
struct KAVRO_SCHEMA_API FrameView {
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  int64_t ts_seconds = 0;
  int32_t ts_nanos = 0;
  std::string_view payload;  // points into the frame passed to ViewFrame
};

// Checks and parses exactly one unstuffed frame without allocating or
// copying. On kOk fills *out, whose payload then points into `frame` and is
// valid as long as those bytes are; on any other status *out is untouched.
// The checks run in order: length, header length, CRC, header parse. `out`
// must not be null. Cost: one CRC pass over the frame and the header parse.
KAVRO_SCHEMA_API FrameStatus ViewFrame(std::string_view frame, FrameView* out);

// ViewFrame for a frame that lies in two pieces: `head`, its header-length
// byte and the header (so head.size() == 1 + head[0], which the caller
// ensures), and `rest`, the payload and the CRC. Same checks, in the same
// order, and the same status as ViewFrame on head followed by rest; on kOk
// the payload points into `rest`. Lets a decoder put the payload where it
// is to be kept and keep the header aside.
KAVRO_SCHEMA_API FrameStatus ViewFrameParts(std::string_view head, std::string_view rest, FrameView* out);

// ViewFrame, then the payload copied out. On kOk writes stream_id, seq,
// ts_seconds, ts_nanos and payload of *out (the payload as a new shared copy
// of the frame's payload bytes, non-null even when empty) and leaves the other
// fields alone; on any other status *out is untouched. `out` must not be null.
KAVRO_SCHEMA_API FrameStatus DecodeFrame(std::string_view frame, Message* out);

// Writes the fields of a checked frame into *out, the payload as a new shared
// copy (non-null even when empty), and leaves the other fields alone. If the
// copy cannot be allocated, std::bad_alloc leaves *out as it was.
KAVRO_SCHEMA_API void AssignFromView(const FrameView& view, Message* out);

// The timestamp as one count of nanoseconds: seconds * 1e9 + nanos, the
// nanoseconds sign-extended and added unchanged (no normalisation). A sum
// beyond the signed 64-bit range (seconds past about 292 years either side
// of the epoch) saturates: INT64_MAX above, INT64_MIN below. The header
// holds such a timestamp validly, so the frame is no less a message; a
// saturated count keeps its order against every other timestamp and cannot
// pass for an ordinary time the way a wrapped one does (seconds 10^11 would
// wrap to about the year 2216). Computed exactly in 128 bits.
inline int64_t TimestampNs(int64_t seconds, int32_t nanos) {
  __extension__ typedef __int128 Wide;
  const Wide ns = static_cast<Wide>(seconds) * 1000000000 + nanos;
  if (ns > static_cast<Wide>(INT64_MAX)) return INT64_MAX;
  if (ns < static_cast<Wide>(INT64_MIN)) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

// Static text for a status ("ok", "frame_too_short", ...); "unknown" for any
// value outside the enumeration. Never null.
KAVRO_SCHEMA_API const char* FrameStatusName(FrameStatus status);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_FRAME_H_
