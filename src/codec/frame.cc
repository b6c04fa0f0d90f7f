/*
 * Converts a Message to and from a frame: one header-length byte, a protobuf header, the raw
 * payload, then a CRC-16 with its low byte first. EncodeFrame builds that layout. DecodeFrame goes
 * through ViewFrame, which validates the bytes and yields a FrameView that borrows the payload,
 * and then AssignFromView, which copies the payload into the Message. ViewFrameParts makes the
 * same checks on a frame held in two pieces. Both view functions share ParseHeader, which tries
 * the fast canonical parser before nanopb.
 */
#include <kavro_schema/codec/frame.h>

#include <pb_decode.h>
#include <pb_encode.h>

#include <kavro_schema/codec/crc16.h>
#include "codec/header_fast.h"
#include "kavro_schema/v1/wire/header.pb.h"

namespace kavro_schema::wire {

static_assert(kavro_schema_v1_wire_Header_size == kMaxHeaderBytes,
              "the encode buffer must hold the largest header");

// Without stored bytes this returns a function-level static, so the reference stays valid after
// the call.
const std::string& Payload::str() const {
  static const std::string kEmpty;
  return bytes_ ? *bytes_ : kEmpty;
}

std::string EncodeFrame(const Message& message) {
  kavro_schema_v1_wire_Header header = kavro_schema_v1_wire_Header_init_zero;
  header.stream_id = message.stream_id;
  header.seq = message.seq;
  header.has_ts = true;  // the timestamp is always written, even when zero
  header.ts.seconds = message.ts_seconds;
  header.ts.nanos = message.ts_nanos;

  uint8_t header_bytes[kMaxHeaderBytes];
  pb_ostream_t stream = pb_ostream_from_buffer(header_bytes, sizeof header_bytes);
  // Cannot run short: the buffer holds the largest encoding of this schema.
  (void)pb_encode(&stream, kavro_schema_v1_wire_Header_fields, &header);
  const std::size_t header_len = stream.bytes_written;

  const std::string& payload = message.payload.str();
  std::string frame;
  // The 3 extra bytes are the length byte and the two CRC bytes.
  frame.reserve(header_len + payload.size() + 3);
  frame.push_back(static_cast<char>(header_len));
  frame.append(reinterpret_cast<const char*>(header_bytes), header_len);
  frame.append(payload);
  // Taken before the CRC bytes are appended, so it covers the length byte, header and payload, the
  // same range the decoder checks.
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

namespace {

// The header's fields into *out (payload untouched); false when the header
// bytes are not a valid Header.
bool ParseHeader(const uint8_t* bytes, std::size_t len, FrameView* out) {
  HeaderFields fields;
  if (!ParseCanonicalHeader(bytes, len, &fields)) {
    // Anything but the canonical shape goes through the general decoder,
    // which applies every protobuf rule (unknown fields, repeats, limits).
    kavro_schema_v1_wire_Header header = kavro_schema_v1_wire_Header_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(bytes, len);
    if (!pb_decode(&stream, kavro_schema_v1_wire_Header_fields, &header)) return false;
    // All four fields are overwritten, because a declined fast parse may have left some of them
    // partly filled.
    fields.stream_id = header.stream_id;
    fields.seq = header.seq;
    fields.ts_seconds = header.ts.seconds;
    fields.ts_nanos = header.ts.nanos;
  }
  out->stream_id = fields.stream_id;
  out->seq = fields.seq;
  out->ts_seconds = fields.ts_seconds;
  out->ts_nanos = fields.ts_nanos;
  return true;
}

}  // namespace

FrameStatus ViewFrame(std::string_view frame, FrameView* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  const std::size_t size = frame.size();
  // The smallest frame is a zero length byte plus two CRC bytes.
  if (size < 3) return FrameStatus::kFrameTooShort;
  const std::size_t header_len = bytes[0];
  // With size 10, a header_len of 7 passes and leaves an empty payload, while 8 is refused.
  if (header_len + 3 > size) return FrameStatus::kHeaderLenOverflow;

  const uint16_t stored =
      static_cast<uint16_t>(bytes[size - 2] | (static_cast<uint16_t>(bytes[size - 1]) << 8));
  // Checked before the header is parsed, so a damaged header is reported as a CRC mismatch, not a
  // parse error.
  if (Crc16(bytes, size - 2) != stored) return FrameStatus::kCrcMismatch;

  // Filled locally so that *out stays unchanged on failure.
  FrameView view;
  if (!ParseHeader(bytes + 1, header_len, &view)) return FrameStatus::kHeaderParseError;
  // Borrows from the input, which must outlive the view. For size 20 and header_len 7 this is 10
  // bytes from offset 8.
  view.payload = frame.substr(1 + header_len, size - header_len - 3);
  *out = view;
  return FrameStatus::kOk;
}

FrameStatus ViewFrameParts(std::string_view head, std::string_view rest, FrameView* out) {
  const auto* h = reinterpret_cast<const uint8_t*>(head.data());
  const auto* r = reinterpret_cast<const uint8_t*>(rest.data());
  // head holds the length byte and the whole header, so it must not be empty: the subtraction
  // would wrap.
  const std::size_t header_len = head.size() - 1;  // == h[0], the caller's promise
  // The checks of ViewFrame on head + rest, in its order.
  if (head.size() + rest.size() < 3) return FrameStatus::kFrameTooShort;
  // Equivalent to header_len + 3 > size, since head already accounts for 1 + header_len bytes.
  if (rest.size() < 2) return FrameStatus::kHeaderLenOverflow;
  const std::size_t payload_len = rest.size() - 2;
  const uint16_t stored =
      static_cast<uint16_t>(r[payload_len] | (static_cast<uint16_t>(r[payload_len + 1]) << 8));
  // The CRC of head is carried on through the payload, so the pieces need not be joined.
  if (Crc16Continue(Crc16(h, head.size()), r, payload_len) != stored) {
    return FrameStatus::kCrcMismatch;
  }
  FrameView view;
  if (!ParseHeader(h + 1, header_len, &view)) return FrameStatus::kHeaderParseError;
  view.payload = rest.substr(0, payload_len);
  *out = view;
  return FrameStatus::kOk;
}

void AssignFromView(const FrameView& view, Message* out) {
  // Build the payload before touching *out so that an allocation failure
  // leaves the caller's message as it was.
  Payload payload = Payload::Copy(view.payload);
  out->stream_id = view.stream_id;
  out->seq = view.seq;
  out->ts_seconds = view.ts_seconds;
  out->ts_nanos = view.ts_nanos;
  out->payload = std::move(payload);
}

FrameStatus DecodeFrame(std::string_view frame, Message* out) {
  FrameView view;
  const FrameStatus status = ViewFrame(frame, &view);
  // A failed decode leaves *out as it was.
  if (status == FrameStatus::kOk) AssignFromView(view, out);
  return status;
}

const char* FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kFrameTooShort:
      return "frame_too_short";
    case FrameStatus::kHeaderLenOverflow:
      return "header_len_overflow";
    case FrameStatus::kCrcMismatch:
      return "crc_mismatch";
    case FrameStatus::kHeaderParseError:
      return "header_parse_error";
  }
  // Reached only by a value that matches none of the cases.
  return "unknown";
}

}  // namespace kavro_schema::wire
