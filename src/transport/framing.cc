#include "transport/framing.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

#include "codec/cobs.h"

namespace kavro_schema::transport {

std::vector<uint8_t> EncodeFramed(const wire::Message& message) {
  const std::string frame = wire::EncodeFrame(message);
  std::vector<uint8_t> out = wire::CobsEncode(frame);
  out.push_back(0);  // fits in the spare byte CobsEncode reserved
  return out;
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& buf) {
  std::vector<wire::Message> result;
  // One allocation for the result instead of a chain of regrowths: at most
  // one message per delimiter (counting is far cheaper than decoding), and
  // at most one per kMinRecordBytes, so that a run of zeros from a
  // misbehaving peer does not reserve a message for every byte.
  result.reserve(std::min(CountDelimiters(buf.data(), buf.size()), buf.size() / kMinRecordBytes));
  ExtractFramesInto(buf, &result);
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

std::size_t DecodeRecords(const uint8_t* data, std::size_t size, FrameSink* sink) {
  std::vector<uint8_t> scratch;
  std::size_t pos = 0;
  while (pos < size) {
    const void* hit = std::memchr(data + pos, 0, size - pos);
    if (hit == nullptr) break;  // the rest is an unfinished record
    const std::size_t z = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
    if (z > pos) {
      const std::string_view record(reinterpret_cast<const char*>(data + pos), z - pos);
      scratch.clear();
      // The record was cut at the first zero byte, so it holds none.
      if (!wire::CobsDecodeRecord(record, &scratch)) {
        std::cerr << "kavro-schema: COBS decode failed (" << (z - pos) << " bytes)\n";
      } else {
        wire::FrameView frame;
        const wire::FrameStatus status = wire::ViewFrame(
            std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()),
            &frame);
        if (status != wire::FrameStatus::kOk) {
          std::cerr << "kavro-schema: frame decode dropped: " << wire::FrameStatusName(status)
                    << "\n";
        } else {
          sink->Accept(frame);
        }
      }
    }
    pos = z + 1;
  }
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
                          std::vector<wire::Message>* out) {
  MessageSink sink(out);
  return DecodeRecords(data, size, &sink);
}

void ExtractFramesInto(std::vector<uint8_t>& buf, std::vector<wire::Message>* out) {
  const std::size_t used = DecodeRecords(buf.data(), buf.size(), out);
  if (used != 0) {
    const std::size_t rest = buf.size() - used;
    if (rest != 0) std::memmove(buf.data(), buf.data() + used, rest);
    buf.resize(rest);
  }
}

}  // namespace kavro_schema::transport
