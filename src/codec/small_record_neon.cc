// The short-record path on aarch64 (see small_record.h): un-stuffed with
// 16-byte NEON copies, checked with the PMULL CRC where the processor has it
// and the table CRC where it does not (a Raspberry Pi 4), and the header read
// by the canonical-shape parser, a word at a time.
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))

#include <arm_neon.h>
#include <sys/auxv.h>

#include "codec/crc16_impl.h"
#include "codec/header_fast.h"
#include "codec/small_record.h"

namespace kavro_schema::wire {

bool SmallRecordPathAvailable() {
  // Advanced SIMD is part of every aarch64 processor Linux runs on, but the
  // kernel says so, and a processor without it keeps the general path.
  static const bool available = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
  return available;
}

namespace {

// Copies `len` bytes 16 at a time: may read and write up to 15 bytes past
// the end of either, which the callers have room for.
inline void CopyBlocks(uint8_t* dst, const uint8_t* src, std::size_t len) {
  for (std::size_t k = 0; k < len; k += 16) vst1q_u8(dst + k, vld1q_u8(src + k));
}

uint16_t FrameCrc(const uint8_t* frame, std::size_t len) {
  static const bool pmull = crc16_impl::ClmulAvailable();
  return pmull ? crc16_impl::Clmul(0xFFFF, frame, len) : crc16_impl::Table(0xFFFF, frame, len);
}

}  // namespace

bool DecodeSmallRecord(const uint8_t* record, std::size_t n, uint8_t* scratch, FrameView* out) {
  const uint8_t* frame;
  std::size_t size;
  if (record[0] == n) {
    // One block that spans the record: the frame had no zero byte and lies
    // in the record as it is.
    frame = record + 1;
    size = n - 1;
  } else {
    std::size_t i = 0;
    std::size_t written = 0;
    while (true) {
      const std::size_t code = record[i];
      if (code > n - i) return false;  // a block that runs past the record
      CopyBlocks(scratch + written, record + i + 1, code - 1);
      written += code - 1;
      i += code;
      if (i == n) break;
      if (code != 0xFF) scratch[written++] = 0;
    }
    frame = scratch;
    size = written;
  }
  // ViewFrame's checks; which one fails does not matter here.
  if (size < 3) return false;
  const std::size_t header_len = frame[0];
  if (header_len + 3 > size) return false;
  const uint16_t stored = static_cast<uint16_t>(frame[size - 2] | (frame[size - 1] << 8));
  if (FrameCrc(frame, size - 2) != stored) return false;
  HeaderFields fields;
  if (!ParseCanonicalHeader(frame + 1, header_len, &fields)) return false;
  out->stream_id = fields.stream_id;
  out->seq = fields.seq;
  out->ts_seconds = fields.ts_seconds;
  out->ts_nanos = fields.ts_nanos;
  out->payload = std::string_view(reinterpret_cast<const char*>(frame) + 1 + header_len,
                                  size - header_len - 3);
  return true;
}

}  // namespace kavro_schema::wire

#endif  // __aarch64__
