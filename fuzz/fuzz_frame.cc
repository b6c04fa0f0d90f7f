// The frame decoder over arbitrary bytes: it never reads out of bounds, and a
// frame it accepts re-encodes to the same bytes whenever its header has the
// layout this system's encoder writes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/frame.h"

using kavro_schema::wire::DecodeFrame;
using kavro_schema::wire::EncodeFrame;
using kavro_schema::wire::FrameStatus;
using kavro_schema::wire::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  Message before;
  before.stream_id = 77;
  before.payload = kavro_schema::wire::Payload::Copy("keep");
  Message out = before;
  const FrameStatus status = DecodeFrame(frame, &out);
  if (status != FrameStatus::kOk) {
    // A failed decode leaves the message untouched.
    if (out.stream_id != 77 || out.payload.str() != "keep") std::abort();
    return 0;
  }
  const std::string again = EncodeFrame(out);
  // Compare the header this frame carries with the one the encoder writes
  // for the same fields: only then must the whole frame come back equal.
  const size_t header_len = data[0];
  const size_t our_header_len = static_cast<uint8_t>(again[0]);
  const bool canonical =
      header_len == our_header_len &&
      frame.substr(1, header_len) == std::string_view(again).substr(1, our_header_len);
  if (canonical && again != frame) std::abort();
  // Whatever the header looked like, the re-encoded frame decodes to the
  // same message.
  Message back;
  if (DecodeFrame(again, &back) != FrameStatus::kOk) std::abort();
  if (back.stream_id != out.stream_id || back.seq != out.seq ||
      back.ts_seconds != out.ts_seconds || back.ts_nanos != out.ts_nanos ||
      back.payload.str() != out.payload.str()) {
    std::abort();
  }
  return 0;
}
