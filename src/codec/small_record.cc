#include "codec/small_record.h"

#include <cstring>

#include "codec/crc16_impl.h"
#include "codec/varint_groups.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAVRO_HAVE_SMALL_RECORD 1
#include <immintrin.h>
#endif

namespace kavro_schema::wire {

#ifdef KAVRO_HAVE_SMALL_RECORD

#define KAVRO_SMALL_RECORD_FN __attribute__((target("ssse3,pclmul,bmi,bmi2,popcnt")))

bool SmallRecordPathAvailable() {
  static const bool available =
      __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("pclmul") &&
      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt") && crc16_impl::ClmulAvailable();
  return available;
}

namespace {

// Copies `len` bytes 16 at a time: may read and write up to 15 bytes past
// the end of either, which the callers have room for.
KAVRO_SMALL_RECORD_FN inline void CopyBlocks(uint8_t* dst, const uint8_t* src, std::size_t len) {
  for (std::size_t k = 0; k < len; k += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
  }
}

// The varint at h[p], p <= end, if it ends within eight bytes, takes at most
// `max_bytes` of them and ends at or before `end`: its value in *value and
// the position after it in *pos. False otherwise (also for a longer varint,
// which the general parser reads). h[p, p + 8) must be readable. kPext:
// whether the groups are packed by PEXT, only where PextIsFast().
template <bool kPext>
KAVRO_SMALL_RECORD_FN inline bool ReadShortVarint(const uint8_t* h, std::size_t p, std::size_t end,
                                                  std::size_t max_bytes, uint64_t* value,
                                                  std::size_t* pos) {
  uint64_t w;
  std::memcpy(&w, h + p, sizeof w);
  const uint64_t stops = ~w & 0x8080808080808080ULL;
  if (stops == 0) return false;
  const std::size_t bytes = (static_cast<std::size_t>(__builtin_ctzll(stops)) >> 3) + 1;
  if (bytes > max_bytes || bytes > end - p) return false;
  if constexpr (kPext) {
    *value = _pext_u64(w, _bzhi_u64(0x7F7F7F7F7F7F7F7FULL, static_cast<unsigned>(8 * bytes)));
  } else {
    // The bits up to the first stop bit: the varint's bytes.
    *value = PackVarintGroupsMasked(w & (stops ^ (stops - 1)));
  }
  *pos = p + bytes;
  return true;
}

// The header of `len` bytes at `h` when it has the canonical shape (see
// ParseCanonicalHeader) with every varint of at most eight bytes, a
// non-negative timestamp among them; false otherwise. Reads up to 8 bytes
// past the header, which the frame's payload, CRC and the read-past bytes
// provide. Where it accepts, ParseCanonicalHeader accepts with the same
// fields: the same checks on the same bytes, for fewer cases.
template <bool kPext>
KAVRO_SMALL_RECORD_FN inline bool ParseShortHeader(const uint8_t* h, std::size_t len,
                                                   FrameView* out) {
  std::size_t p = 0;
  uint64_t v = 0;
  out->stream_id = 0;
  out->seq = 0;
  out->ts_seconds = 0;
  out->ts_nanos = 0;
  if (p < len && h[p] == 0x08) {
    if (!ReadShortVarint<kPext>(h, p + 1, len, 5, &v, &p) || v > 0xFFFFFFFFu) return false;
    out->stream_id = static_cast<uint32_t>(v);
  }
  if (p < len && h[p] == 0x10) {
    if (!ReadShortVarint<kPext>(h, p + 1, len, 5, &v, &p) || v > 0xFFFFFFFFu) return false;
    out->seq = static_cast<uint32_t>(v);
  }
  if (p < len && h[p] == 0x1A) {
    ++p;
    if (p >= len || h[p] >= 0x80) return false;
    const std::size_t sub_end = p + 1 + h[p];
    ++p;
    if (sub_end > len) return false;
    if (p < sub_end && h[p] == 0x08) {
      // At most eight bytes: below 2^56, so never negative.
      if (!ReadShortVarint<kPext>(h, p + 1, sub_end, 8, &v, &p)) return false;
      out->ts_seconds = static_cast<int64_t>(v);
    }
    if (p < sub_end && h[p] == 0x10) {
      if (!ReadShortVarint<kPext>(h, p + 1, sub_end, 5, &v, &p) || v > 0x7FFFFFFFu) return false;
      out->ts_nanos = static_cast<int32_t>(v);
    }
    if (p != sub_end) return false;
  }
  return p == len;
}

template <bool kPext>
KAVRO_SMALL_RECORD_FN bool DecodeSmallRecordWith(const uint8_t* record, std::size_t n,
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
  if (!ParseShortHeader<kPext>(frame + 1, header_len, out)) return false;
  const uint16_t stored = static_cast<uint16_t>(frame[size - 2] | (frame[size - 1] << 8));
  if (crc16_impl::Clmul(0xFFFF, frame, size - 2) != stored) return false;
  out->payload = std::string_view(reinterpret_cast<const char*>(frame) + 1 + header_len,
                                  size - header_len - 3);
  return true;
}

}  // namespace

SmallRecordDecoder ChooseSmallRecordDecoder() {
  static const SmallRecordDecoder chosen =
      PextIsFast() ? &DecodeSmallRecordWith<true> : &DecodeSmallRecordWith<false>;
  return chosen;
}

bool DecodeSmallRecord(const uint8_t* record, std::size_t n, uint8_t* scratch, FrameView* out) {
  return ChooseSmallRecordDecoder()(record, n, scratch, out);
}

bool DecodeSmallRecordShifts(const uint8_t* record, std::size_t n, uint8_t* scratch,
                             FrameView* out) {
  return DecodeSmallRecordWith<false>(record, n, scratch, out);
}

#elif !defined(__aarch64__)

bool SmallRecordPathAvailable() { return false; }

bool DecodeSmallRecord(const uint8_t*, std::size_t, uint8_t*, FrameView*) { return false; }

SmallRecordDecoder ChooseSmallRecordDecoder() { return &DecodeSmallRecord; }

bool DecodeSmallRecordShifts(const uint8_t*, std::size_t, uint8_t*, FrameView*) { return false; }

#endif  // on aarch64: small_record_neon.cc

}  // namespace kavro_schema::wire
