#include "codec/crc16.h"

#include <array>
#include <cstring>

namespace kavro_schema::wire {
namespace {

constexpr uint16_t kPoly = 0x1021;

constexpr std::array<uint16_t, 256> MakeByteTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ kPoly : reg << 1);
    }
    table[i] = reg;
  }
  return table;
}

// kTable[i]: the register after shifting i * 256 through eight steps of the
// polynomial (0x0000, 0x1021, 0x2042, 0x3063, ...).
constexpr std::array<uint16_t, 256> kTable = MakeByteTable();

constexpr int kSlices = 16;

// kSliceTables[k][i]: the register contribution of byte i followed by k zero
// bytes, so sixteen input bytes fold into the register with sixteen
// independent lookups instead of a sixteen-step dependency chain.
constexpr std::array<std::array<uint16_t, 256>, kSlices> MakeSliceTables() {
  std::array<std::array<uint16_t, 256>, kSlices> t{};
  t[0] = kTable;
  for (int k = 1; k < kSlices; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ kTable[prev >> 8]);
    }
  }
  return t;
}

constexpr std::array<std::array<uint16_t, 256>, kSlices> kSliceTables = MakeSliceTables();

static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[3] == 0x3063);

}  // namespace

uint16_t Crc16(const void* data, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t reg = 0xFFFF;
  while (len >= kSlices) {
    uint8_t b[kSlices];
    std::memcpy(b, p, kSlices);
    b[0] = static_cast<uint8_t>(b[0] ^ (reg >> 8));
    b[1] = static_cast<uint8_t>(b[1] ^ (reg & 0xFF));
    uint16_t acc = 0;
    for (int j = 0; j < kSlices; ++j) {
      acc = static_cast<uint16_t>(acc ^ kSliceTables[kSlices - 1 - j][b[j]]);
    }
    reg = acc;
    p += kSlices;
    len -= kSlices;
  }
  while (len-- > 0) {
    reg = static_cast<uint16_t>(((reg << 8) & 0xFFFF) ^ kTable[(reg >> 8) ^ *p++]);
  }
  return reg;
}

}  // namespace kavro_schema::wire
