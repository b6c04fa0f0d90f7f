// The two implementations behind Crc16, exposed so that tests can check that
// they agree on every input. Crc16 picks the carry-less-multiply one at run
// time where the processor has it (PCLMULQDQ on x86-64, PMULL on aarch64,
// crc16_pmull.cc), and the table one elsewhere.
#ifndef KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_
#define KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_

#include <cstddef>
#include <cstdint>

namespace kavro_schema::wire::crc16_impl {

// Table driven, sixteen bytes per step, starting from register `reg`.
uint16_t Table(uint16_t reg, const uint8_t* data, std::size_t len);

// True when this processor can run Clmul.
bool ClmulAvailable();

// Folds 16 bytes per step with carry-less multiplication (PCLMULQDQ or PMULL), 64 at
// once from 128 bytes on, the partial last block by byte shuffles, and
// reduces to the register with a Barrett reduction; inputs shorter than 16
// bytes go to Table. Reads no byte outside the input. Only call when
// ClmulAvailable().
uint16_t Clmul(uint16_t reg, const uint8_t* data, std::size_t len);

// What both carry-less-multiply forms share: when they take over from the
// table, and their folding and reduction constants.

// From this length on, carry-less multiplication beats the table: one
// 16-byte block is already a fold and a short reduction against sixteen
// lookups, and a frame of a few dozen bytes is two or three of them.
inline constexpr std::size_t kClmulMinBytes = 16;

// Four lanes are folded at once from this length on; shorter inputs go one
// 16-byte block at a time.
inline constexpr std::size_t kClmulLanesMinBytes = 128;

// x^n mod P(x), P = x^16 + x^12 + x^5 + 1, as a 16-bit value.
constexpr uint64_t XPowModP(int n) {
  uint32_t reg = 1;  // x^0
  for (int i = 0; i < n; ++i) {
    reg <<= 1;
    if (reg & 0x10000) reg ^= 0x11021;
  }
  return reg;
}

// Folding constants: a 128-bit lane X = hi * x^64 + lo moved forward by d
// bits is congruent to hi * (x^(d+64) mod P) + lo * (x^d mod P).
inline constexpr uint64_t kFold128Hi = XPowModP(128 + 64);
inline constexpr uint64_t kFold128Lo = XPowModP(128);
inline constexpr uint64_t kFold512Hi = XPowModP(512 + 64);
inline constexpr uint64_t kFold512Lo = XPowModP(512);

// The quotient of x^48 by P(x) (degree 32): with it, the remainder of a
// polynomial of degree below 48 takes two multiplications and no division.
constexpr uint64_t BarrettQuotient() {
  uint64_t rem = uint64_t{1} << 48;
  uint64_t quot = 0;
  for (int bit = 48; bit >= 16; --bit) {
    if (rem & (uint64_t{1} << bit)) {
      quot |= uint64_t{1} << (bit - 16);
      rem ^= uint64_t{0x11021} << (bit - 16);
    }
  }
  return quot;
}

inline constexpr uint64_t kX80 = XPowModP(80);
inline constexpr uint64_t kX48 = XPowModP(48);
inline constexpr uint64_t kBarrettMu = BarrettQuotient();
static_assert(kBarrettMu >> 32 == 1, "the quotient of x^48 by a degree-16 polynomial");

// Byte shifts of a 128-bit register by a run-time count r: a window of 16
// of these bytes is a byte-shuffle mask (an index with the top bit set, or
// any of 16 and more, selects zero). kShuffle + 16 - r moves the register's
// bytes up by r places (zeros come in at the bottom); kShuffle + 32 - r
// brings its top r bytes down to the bottom (zeros above them). kKeep +
// 16 - r keeps the bottom r bytes and clears the rest.
alignas(16) inline constexpr uint8_t kShuffle[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) inline constexpr uint8_t kKeep[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

}  // namespace kavro_schema::wire::crc16_impl

#endif  // KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_
