#include "codec/header_fast.h"

namespace kavro_schema::wire {
namespace {

// Reads a varint of at most `max_bytes` bytes at data[*pos], end exclusive.
// Returns false when it is cut short or longer than `max_bytes`.
bool ReadVarint(const uint8_t* data, std::size_t end, std::size_t* pos, int max_bytes,
                uint64_t* value, int* used) {
  uint64_t v = 0;
  int n = 0;
  std::size_t p = *pos;
  while (true) {
    if (p >= end || n == max_bytes) return false;
    const uint8_t b = data[p++];
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * n);
    ++n;
    if ((b & 0x80) == 0) break;
  }
  *pos = p;
  *value = v;
  *used = n;
  return true;
}

// uint32: at most five bytes, and the value must fit in 32 bits.
bool ReadUint32(const uint8_t* data, std::size_t end, std::size_t* pos, uint32_t* out) {
  uint64_t v;
  int used;
  if (!ReadVarint(data, end, pos, 5, &v, &used) || v > 0xFFFFFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// int64: up to nine bytes (non-negative values below 2^63), or the ten-byte
// form of a negative value whose last byte is 0x01.
bool ReadInt64(const uint8_t* data, std::size_t end, std::size_t* pos, int64_t* out) {
  const std::size_t start = *pos;
  uint64_t v;
  int used;
  if (!ReadVarint(data, end, pos, 10, &v, &used)) return false;
  if (used == 10 && data[start + 9] != 0x01) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// int32: a non-negative value of at most five bytes that fits in 31 bits, or
// the ten-byte sign-extended form of a negative 32-bit value.
bool ReadInt32(const uint8_t* data, std::size_t end, std::size_t* pos, int32_t* out) {
  const std::size_t start = *pos;
  uint64_t v;
  int used;
  if (!ReadVarint(data, end, pos, 10, &v, &used)) return false;
  if (used <= 5) {
    if (v > 0x7FFFFFFFu) return false;
  } else if (used != 10 || data[start + 9] != 0x01 ||
             static_cast<int64_t>(v) < INT32_MIN || static_cast<int64_t>(v) >= 0) {
    return false;
  }
  *out = static_cast<int32_t>(static_cast<int64_t>(v));
  return true;
}

}  // namespace

bool ParseCanonicalHeader(const uint8_t* data, std::size_t len, HeaderFields* out) {
  *out = HeaderFields{};
  std::size_t pos = 0;
  if (pos < len && data[pos] == 0x08) {
    ++pos;
    if (!ReadUint32(data, len, &pos, &out->stream_id)) return false;
  }
  if (pos < len && data[pos] == 0x10) {
    ++pos;
    if (!ReadUint32(data, len, &pos, &out->seq)) return false;
  }
  if (pos < len && data[pos] == 0x1A) {
    ++pos;
    if (pos >= len || data[pos] >= 0x80) return false;
    const std::size_t sub_end = pos + 1 + data[pos];
    ++pos;
    if (sub_end > len) return false;
    if (pos < sub_end && data[pos] == 0x08) {
      ++pos;
      if (!ReadInt64(data, sub_end, &pos, &out->ts_seconds)) return false;
    }
    if (pos < sub_end && data[pos] == 0x10) {
      ++pos;
      if (!ReadInt32(data, sub_end, &pos, &out->ts_nanos)) return false;
    }
    if (pos != sub_end) return false;
  }
  return pos == len;
}

}  // namespace kavro_schema::wire
