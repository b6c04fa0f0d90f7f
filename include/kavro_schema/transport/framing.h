// Stream framing: the stuffed, zero-delimited byte stream of the link.
//
// The stream is a sequence of records, each the COBS encoding of one frame
// (codec/frame.h) followed by one zero byte; an empty record carries nothing.
// A damaged record costs only itself: the next zero byte always starts a new
// record, so a reader is back in step after every delimiter.
//
// Used by the endpoint's write path (EncodeFramed, once per message), its read
// path and the Python function deframe (ExtractFrames).
//
// Damaged records are reported through the log sink (transport/log.h) and,
// for a caller that passes a DecodeTally, counted by reason.
#ifndef KAVRO_SCHEMA_TRANSPORT_FRAMING_H_
#define KAVRO_SCHEMA_TRANSPORT_FRAMING_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport {

// The fewest bytes a record that holds a frame can take on the stream: the
// shortest frame (a zero header length and the CRC, 3 bytes) stuffs to 4
// bytes, and its delimiter follows.
inline constexpr std::size_t kMinRecordBytes = 5;

// What the decoding functions below saw, by outcome: good records and each
// reason a record was skipped. A plain value that a decoding call adds to
// once, at its end (counting costs nothing per good record); the caller owns
// it and decides how to share it.
struct KAVRO_SCHEMA_API DecodeTally {
  uint64_t records = 0;             // decoded into a message
  uint64_t damaged_cobs = 0;        // not valid COBS
  uint64_t damaged_too_short = 0;   // FrameStatus::kFrameTooShort
  uint64_t damaged_header_len = 0;  // FrameStatus::kHeaderLenOverflow
  uint64_t damaged_crc = 0;         // FrameStatus::kCrcMismatch
  uint64_t damaged_header = 0;      // FrameStatus::kHeaderParseError

  uint64_t damaged() const {
    return damaged_cobs + damaged_too_short + damaged_header_len + damaged_crc + damaged_header;
  }
  DecodeTally& operator+=(const DecodeTally& other);
};

// Exactly the bytes to put on the stream for one message: the COBS encoding
// of EncodeFrame(message) and its zero delimiter. Allocates once.
KAVRO_SCHEMA_API std::vector<uint8_t> EncodeFramed(const wire::Message& message);

// Decodes every complete record in `buf` and returns the messages in stream
// order; removes from the front of `buf` every byte up to and including its
// last zero byte, with one block move. Bytes after the last zero (an
// unfinished record) stay at the front of `buf` for the next call: the caller
// appends newly received bytes and calls again.
//
// A record that is not valid COBS, or whose frame fails DecodeFrame, is
// skipped and reported through LogLine (std::cerr by default) as one line, at
// warning level:
//   "kavro-schema: COBS decode failed (<record length> bytes)"
//   "kavro-schema: frame decode dropped: <status name>"
// A non-null `tally` is added to once, before returning.
// Not thread-safe on one buffer; reentrant otherwise.
KAVRO_SCHEMA_API std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf,
                                         DecodeTally* tally = nullptr);

// ExtractFrames, appending the messages to *out instead of returning them: for
// callers that feed one stream in slices, either collecting every message in
// one vector (reserved with CountDelimiters to avoid regrowth) or handing each
// slice's messages on before decoding the next.
KAVRO_SCHEMA_API void ExtractFramesInto(std::vector<uint8_t>& buf, std::vector<wire::Message>* out,
                       DecodeTally* tally = nullptr);

// Receives the frames that DecodeRecords finds, in stream order. This is how
// one decoder delivers its output in different shapes: as Messages (the
// endpoint, deframe) or as columns (columns.h), with the same checks, the
// same skipping of damaged records and the same log lines for both.
class KAVRO_SCHEMA_API FrameSink {
 public:
  // Called once for each record whose frame passed every check of ViewFrame.
  // `frame.payload` points into a scratch buffer that the next record
  // overwrites, or into the room PayloadRoom gave for this record: copy what
  // is kept unless it is already there. May throw std::bad_alloc, which then
  // leaves DecodeRecords; nothing else.
  virtual void Accept(const wire::FrameView& frame) = 0;

  // Asked before each record of `record_bytes` stuffed bytes: a place with
  // room for that many bytes where the record's payload is to be kept, or
  // null (the default) to have it un-stuffed into scratch. Given a place,
  // DecodeRecords un-stuffs the payload and the CRC there (the header goes
  // aside) and, when the frame passes its checks, calls Accept with the
  // payload at that place: nothing is copied a second time. A damaged record
  // leaves only bytes past what the sink holds, which the next record
  // overwrites. May throw std::bad_alloc, as Accept may.
  virtual uint8_t* PayloadRoom(std::size_t record_bytes) {
    (void)record_bytes;
    return nullptr;
  }

 protected:
  ~FrameSink() = default;
};

// The decoding of ExtractFrames over `size` bytes at `data`, which it does not
// change: hands the frame of every complete, undamaged record to `sink`,
// reports damaged records through the log sink with the lines given at
// ExtractFrames (and counts them in `tally` when not null), and returns the
// number of bytes up to and including the last zero byte (0 when there is
// none). Lets a caller whose bytes cannot change decode them where they are.
// Allocates nothing per record beyond what the sink does.
KAVRO_SCHEMA_API std::size_t DecodeRecords(const uint8_t* data, std::size_t size, FrameSink* sink,
                          DecodeTally* tally = nullptr);

// DecodeRecords' work on one record: the `n` > 0 bytes at `record`, none of
// them zero (a record cut at its delimiter), decoded and handed to `sink`,
// or reported and counted in *counts (not null) when damaged. `scratch` is
// the caller's buffer for records the sink gives no room for; what it holds
// on return is of no use. For a decoder that finds the records itself.
KAVRO_SCHEMA_API void DecodeRecord(const uint8_t* record, std::size_t n, FrameSink* sink,
                  std::vector<uint8_t>* scratch, DecodeTally* counts);

// DecodeRecords delivering Messages: appends them to *out.
KAVRO_SCHEMA_API std::size_t DecodeRecords(const uint8_t* data, std::size_t size,
                          std::vector<wire::Message>* out, DecodeTally* tally = nullptr);

// The number of zero bytes in `size` bytes at `data`: an upper bound on the
// messages they delimit.
KAVRO_SCHEMA_API std::size_t CountDelimiters(const uint8_t* data, std::size_t size);

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_FRAMING_H_
