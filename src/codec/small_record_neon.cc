// The short-record path on aarch64 (see small_record.h): un-stuffed with
// 16-byte NEON copies, checked with the PMULL CRC where the processor has it
// and the table CRC where it does not (a Raspberry Pi 4), and a header of the
// shape the encoders write read a word at a time without bounds checks, as on
// x86-64 (small_record.cc), with the 7-bit groups packed by shifts where
// x86-64 has PEXT.
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))

#include <arm_neon.h>
#include <sys/auxv.h>

#include <cstring>

#include "codec/crc16_impl.h"
#include "codec/crc16_pmull.h"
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

// A varint read from one word: its value, and its length in bytes (0 when
// it was refused).
struct ShortVarint {
  uint64_t value;
  std::size_t bytes;
};

// The varint at h[p], p <= end, if it ends within eight bytes, takes at most
// `max_bytes` of them and ends at or before `end`; {0, 0} otherwise (also
// for a longer varint, which the general parser reads). h[p, p + 8) must be
// readable. A one-byte varint (a stream id, a small sequence number) is its
// own value; a longer one has its 7-bit groups packed in three steps: pairs
// of bytes, then pairs of those, then the two halves.
__attribute__((always_inline)) inline ShortVarint ReadShortVarint(const uint8_t* h, std::size_t p,
                                                                  std::size_t end,
                                                                  std::size_t max_bytes) {
  if (p >= end) return {0, 0};
  if (h[p] < 0x80) return {h[p], 1};
  uint64_t w;
  std::memcpy(&w, h + p, sizeof w);
  const uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops == 0) return {0, 0};
  const std::size_t bytes = (static_cast<std::size_t>(__builtin_ctzll(stops)) >> 3) + 1;
  if (bytes > max_bytes || bytes > end - p) return {0, 0};
  // The bits up to the last byte's stop bit: its bytes and none after.
  uint64_t x = w & (stops ^ (stops - 1)) & 0x7F7F7F7F7F7F7F7FULL;
  x = (x & 0x007F007F007F007FULL) | ((x & 0x7F007F007F007F00ULL) >> 1);
  x = (x & 0x00003FFF00003FFFULL) | ((x & 0x3FFF00003FFF0000ULL) >> 2);
  return {(x & 0x000000000FFFFFFFULL) | ((x & 0x0FFFFFFF00000000ULL) >> 4), bytes};
}

// The header of `len` bytes at `h` when it has the canonical shape (see
// ParseCanonicalHeader) with every varint of at most eight bytes, a
// non-negative timestamp among them; false otherwise. Reads up to 8 bytes
// past the header, which the frame's payload, CRC and the read-past bytes
// provide. Where it accepts, ParseCanonicalHeader accepts with the same
// fields: the same checks on the same bytes, for fewer cases.
inline bool ParseShortHeader(const uint8_t* h, std::size_t len, FrameView* out) {
  std::size_t p = 0;
  out->stream_id = 0;
  out->seq = 0;
  out->ts_seconds = 0;
  out->ts_nanos = 0;
  if (p < len && h[p] == 0x08) {
    const ShortVarint v = ReadShortVarint(h, p + 1, len, 5);
    if (v.bytes == 0 || v.value > 0xFFFFFFFFu) return false;
    out->stream_id = static_cast<uint32_t>(v.value);
    p += 1 + v.bytes;
  }
  if (p < len && h[p] == 0x10) {
    const ShortVarint v = ReadShortVarint(h, p + 1, len, 5);
    if (v.bytes == 0 || v.value > 0xFFFFFFFFu) return false;
    out->seq = static_cast<uint32_t>(v.value);
    p += 1 + v.bytes;
  }
  if (p < len && h[p] == 0x1A) {
    ++p;
    if (p >= len || h[p] >= 0x80) return false;
    const std::size_t sub_end = p + 1 + h[p];
    ++p;
    if (sub_end > len) return false;
    if (p < sub_end && h[p] == 0x08) {
      // At most eight bytes: below 2^56, so never negative.
      const ShortVarint v = ReadShortVarint(h, p + 1, sub_end, 8);
      if (v.bytes == 0) return false;
      out->ts_seconds = static_cast<int64_t>(v.value);
      p += 1 + v.bytes;
    }
    if (p < sub_end && h[p] == 0x10) {
      const ShortVarint v = ReadShortVarint(h, p + 1, sub_end, 5);
      if (v.bytes == 0 || v.value > 0x7FFFFFFFu) return false;
      out->ts_nanos = static_cast<int32_t>(v.value);
      p += 1 + v.bytes;
    }
    if (p != sub_end) return false;
  }
  return p == len;
}

// The whole path, with the CRC by PMULL compiled in (kPmull) or by table.
template <bool kPmull>
__attribute__((always_inline)) inline bool Decode(const uint8_t* record, std::size_t n,
                                                  uint8_t* scratch, FrameView* out) {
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
  const uint16_t crc = kPmull ? crc16_impl::pmull::PmullCrc(0xFFFF, frame, size - 2)
                             : crc16_impl::Table(0xFFFF, frame, size - 2);
  if (crc != stored) return false;
  if (!ParseShortHeader(frame + 1, header_len, out)) return false;
  out->payload = std::string_view(reinterpret_cast<const char*>(frame) + 1 + header_len,
                                  size - header_len - 3);
  return true;
}

KAVRO_PMULL_FN bool DecodeWithPmull(const uint8_t* record, std::size_t n, uint8_t* scratch,
                                    FrameView* out) {
  return Decode<true>(record, n, scratch, out);
}

bool DecodeWithTable(const uint8_t* record, std::size_t n, uint8_t* scratch, FrameView* out) {
  return Decode<false>(record, n, scratch, out);
}

// Asked once, when the library loads.
const bool kHavePmull = crc16_impl::ClmulAvailable();

}  // namespace

SmallRecordDecoder ChooseSmallRecordDecoder() {
  return kHavePmull ? &DecodeWithPmull : &DecodeWithTable;
}

bool DecodeSmallRecord(const uint8_t* record, std::size_t n, uint8_t* scratch, FrameView* out) {
  return kHavePmull ? DecodeWithPmull(record, n, scratch, out)
                    : DecodeWithTable(record, n, scratch, out);
}

// The varint groups are packed by shifts here whatever the processor: the
// shifts form is the path itself.
bool DecodeSmallRecordShifts(const uint8_t* record, std::size_t n, uint8_t* scratch,
                             FrameView* out) {
  return DecodeSmallRecord(record, n, scratch, out);
}

}  // namespace kavro_schema::wire

#endif  // __aarch64__
