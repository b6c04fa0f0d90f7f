#include <kavro_schema/transport/framing.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/transport/log.h>

namespace kavro_schema::transport {
namespace {

// Counts one refused frame under its reason.
void CountRefused(wire::FrameStatus status, DecodeTally* tally) {
  switch (status) {
    case wire::FrameStatus::kFrameTooShort:
      ++tally->damaged_too_short;
      break;
    case wire::FrameStatus::kHeaderLenOverflow:
      ++tally->damaged_header_len;
      break;
    case wire::FrameStatus::kCrcMismatch:
      ++tally->damaged_crc;
      break;
    case wire::FrameStatus::kHeaderParseError:
      ++tally->damaged_header;
      break;
    case wire::FrameStatus::kOk:  // never refused
      break;
  }
}

}  // namespace

DecodeTally& DecodeTally::operator+=(const DecodeTally& other) {
  records += other.records;
  damaged_cobs += other.damaged_cobs;
  damaged_too_short += other.damaged_too_short;
  damaged_header_len += other.damaged_header_len;
  damaged_crc += other.damaged_crc;
  damaged_header += other.damaged_header;
  return *this;
}

std::vector<uint8_t> EncodeFramed(const wire::Message& message) {
  const std::string frame = wire::EncodeFrame(message);
  std::vector<uint8_t> out = wire::CobsEncode(frame);
  out.push_back(0);  // fits in the spare byte CobsEncode reserved
  return out;
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf, DecodeTally* tally) {
  std::vector<wire::Message> result;
  // One allocation for the result instead of a chain of regrowths: at most
  // one message per delimiter (counting is far cheaper than decoding), and
  // at most one per kMinRecordBytes, so that a run of zeros from a
  // misbehaving peer does not reserve a message for every byte.
  result.reserve(std::min(CountDelimiters(buf.data(), buf.size()), buf.size() / kMinRecordBytes));
  ExtractFramesInto(buf, &result, tally);
  return result;
}

std::size_t CountDelimiters(const uint8_t* data, std::size_t size) {
  // memchr hops from delimiter to delimiter at memory speed, whether frames
  // are a few bytes or megabytes long.
  std::size_t count = 0;
  const uint8_t* end = data + size;
  for (const uint8_t* p = data; p < end; ++count) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++p;
  }
  return count;
}

namespace {

void ReportCobsFailure(std::size_t record_bytes, DecodeTally* counts) {
  ++counts->damaged_cobs;
  LogLine(LogLevel::kWarning,
          "kavro-schema: COBS decode failed (" + std::to_string(record_bytes) + " bytes)\n");
}

void ReportRefused(wire::FrameStatus status, DecodeTally* counts) {
  CountRefused(status, counts);
  LogLine(LogLevel::kWarning, std::string("kavro-schema: frame decode dropped: ") +
                                  wire::FrameStatusName(status) + "\n");
}

// The number of bytes a record's frame begins with that are not payload:
// its header-length byte and the header. The length byte is the first data
// byte of the first block, or the zero that block stands for when it carries
// no data. Only a guess for a record that is not valid COBS, which the
// decoding then finds out.
std::size_t HeadBytes(const uint8_t* record, std::size_t n) {
  return 1 + (record[0] >= 2 && n >= 2 ? record[1] : 0);
}

}  // namespace

void DecodeRecord(const uint8_t* record, std::size_t n, FrameSink* sink,
                  std::vector<uint8_t>* scratch, DecodeTally* counts) {
  const std::string_view bytes(reinterpret_cast<const char*>(record), n);
  uint8_t head[256];  // a header-length byte and up to 255 header bytes
  uint8_t* room = sink->PayloadRoom(n);
  const std::size_t head_size = HeadBytes(record, n);
  std::size_t rest_size = 0;
  if (room != nullptr && wire::CobsDecodeRecordSplit(bytes, head, head_size, room, &rest_size)) {
    // The payload is in its place; it counts only once the frame passes.
    wire::FrameView frame;
    const wire::FrameStatus status = wire::ViewFrameParts(
        std::string_view(reinterpret_cast<const char*>(head), head_size),
        std::string_view(reinterpret_cast<const char*>(room), rest_size), &frame);
    if (status != wire::FrameStatus::kOk) {
      ReportRefused(status, counts);
    } else {
      sink->Accept(frame);
      ++counts->records;
    }
    return;
  }
  // No room offered, or a record that is not valid COBS or too short to hold
  // its own header: decoded whole, which tells which it is.
  scratch->clear();
  if (!wire::CobsDecodeRecord(bytes, scratch)) {
    ReportCobsFailure(n, counts);
    return;
  }
  wire::FrameView frame;
  const wire::FrameStatus status = wire::ViewFrame(
      std::string_view(reinterpret_cast<const char*>(scratch->data()), scratch->size()), &frame);
  if (status != wire::FrameStatus::kOk) {
    ReportRefused(status, counts);
  } else {
    sink->Accept(frame);
    ++counts->records;
  }
}

std::size_t DecodeRecords(const uint8_t* data, std::size_t size, FrameSink* sink,
                          DecodeTally* tally) {
  // Counted locally: the caller's tally is touched once, whatever the number
  // of records.
  DecodeTally counts;
  std::vector<uint8_t> scratch;
  std::size_t pos = 0;
  while (pos < size) {
    const void* hit = std::memchr(data + pos, 0, size - pos);
    if (hit == nullptr) break;  // the rest is an unfinished record
    const std::size_t z = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
    // The record was cut at the first zero byte, so it holds none.
    if (z != pos) DecodeRecord(data + pos, z - pos, sink, &scratch, &counts);
    pos = z + 1;
  }
  if (tally != nullptr) *tally += counts;
  return pos;
}

namespace {

// Appends each frame to a vector of Messages, its payload copied into a new
// shared buffer.
class MessageSink final : public FrameSink {
 public:
  explicit MessageSink(std::vector<wire::Message>* out) : out_(*out) {}

  void Accept(const wire::FrameView& frame) override {
    // Filled in place at the back of the vector, and taken off again if
    // memory runs out on the payload copy.
    wire::Message& message = out_.emplace_back();
    try {
      wire::AssignFromView(frame, &message);
    } catch (...) {
      out_.pop_back();
      throw;
    }
  }

 private:
  std::vector<wire::Message>& out_;
};

}  // namespace

std::size_t DecodeRecords(const uint8_t* data, std::size_t size,
                          std::vector<wire::Message>* out, DecodeTally* tally) {
  MessageSink sink(out);
  return DecodeRecords(data, size, &sink, tally);
}

void ExtractFramesInto(std::vector<uint8_t>& buf, std::vector<wire::Message>* out,
                       DecodeTally* tally) {
  const std::size_t used = DecodeRecords(buf.data(), buf.size(), out, tally);
  if (used != 0) {
    const std::size_t rest = buf.size() - used;
    if (rest != 0) std::memmove(buf.data(), buf.data() + used, rest);
    buf.resize(rest);
  }
}

}  // namespace kavro_schema::transport
