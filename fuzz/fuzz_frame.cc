// The frame decoder over arbitrary bytes: it never reads out of bounds, and a
// frame it accepts re-encodes to the same bytes whenever its header has the
// layout this system's encoder writes. The header bytes also go to the fast
// header parser, read by words (its groups packed as this processor is
// given, and by adds and shifts) and by bytes, which must agree with each
// other and, where they accept, with nanopb. The bytes, stuffed, go to the
// short-record path in both its forms, which must take only what the general
// decoder takes, with the same fields; and the carry-less-multiply CRC must equal the table's from a
// register and a start the input picks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <pb_decode.h>

#include <kavro_schema/codec/cobs.h>
#include "codec/crc16_impl.h"
#include <kavro_schema/codec/frame.h>
#include "codec/small_record.h"
#include "codec/header_fast.h"
#include "kavro_schema/v1/wire/header.pb.h"

using kavro_schema::wire::DecodeFrame;
using kavro_schema::wire::EncodeFrame;
using kavro_schema::wire::FrameStatus;
using kavro_schema::wire::Message;

namespace {

void CheckHeaderParsers(const uint8_t* header, size_t len) {
  using kavro_schema::wire::HeaderFields;
  HeaderFields words;
  HeaderFields shifts;
  HeaderFields bytes;
  const bool accepted = kavro_schema::wire::ParseCanonicalHeader(header, len, &words);
  if (accepted != kavro_schema::wire::ParseCanonicalHeaderShifts(header, len, &shifts) ||
      accepted != kavro_schema::wire::ParseCanonicalHeaderBytewise(header, len, &bytes)) {
    std::abort();
  }
  if (!accepted) return;
  kavro_schema_v1_wire_Header full = kavro_schema_v1_wire_Header_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(header, len);
  if (!pb_decode(&stream, kavro_schema_v1_wire_Header_fields, &full)) std::abort();
  for (const HeaderFields& f : {words, shifts, bytes}) {
    if (f.stream_id != full.stream_id || f.seq != full.seq || f.ts_seconds != full.ts.seconds ||
        f.ts_nanos != full.ts.nanos) {
      std::abort();
    }
  }
}

void CheckShortRecordPath(const uint8_t* data, size_t size) {
  if (!kavro_schema::wire::SmallRecordPathAvailable()) return;
  std::vector<uint8_t> record =
      kavro_schema::wire::CobsEncode(std::string_view(reinterpret_cast<const char*>(data), size));
  const size_t n = record.size();
  if (n > kavro_schema::wire::kSmallRecordMaxBytes) return;
  record.resize(n + kavro_schema::wire::kSmallRecordReadPast, 0x5A);
  alignas(16) uint8_t scratch[kavro_schema::wire::kSmallRecordScratchBytes] = {};
  alignas(16) uint8_t scratch_shifts[kavro_schema::wire::kSmallRecordScratchBytes] = {};
  kavro_schema::wire::FrameView fast;
  kavro_schema::wire::FrameView shifts;
  kavro_schema::wire::FrameView general;
  const bool taken = kavro_schema::wire::DecodeSmallRecord(record.data(), n, scratch, &fast);
  if (taken != kavro_schema::wire::DecodeSmallRecordShifts(record.data(), n, scratch_shifts,
                                                           &shifts)) {
    std::abort();
  }
  const FrameStatus status = kavro_schema::wire::ViewFrame(
      std::string_view(reinterpret_cast<const char*>(data), size), &general);
  if (!taken) return;
  for (const kavro_schema::wire::FrameView& f : {fast, shifts}) {
    if (status != FrameStatus::kOk || f.stream_id != general.stream_id ||
        f.seq != general.seq || f.ts_seconds != general.ts_seconds ||
        f.ts_nanos != general.ts_nanos || f.payload != general.payload) {
      std::abort();
    }
  }
}

void CheckCrcPaths(const uint8_t* data, size_t size) {
  namespace impl = kavro_schema::wire::crc16_impl;
  if (size < 3 || !impl::ClmulAvailable()) return;
  const auto reg = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const size_t start = data[2] % 16 < size - 2 ? data[2] % 16 : 0;
  const uint8_t* p = data + 3 + start > data + size ? data + size : data + 3 + start;
  const size_t len = static_cast<size_t>(data + size - p);
  if (impl::Clmul(reg, p, len) != impl::Table(reg, p, len)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != 0 && size_t{data[0]} + 1 <= size) CheckHeaderParsers(data + 1, data[0]);
  CheckShortRecordPath(data, size);
  CheckCrcPaths(data, size);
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
