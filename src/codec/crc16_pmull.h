// The carry-less-multiply CRC on aarch64, inline: crc16_pmull.cc makes Clmul
// of it, and the short-record path (small_record_neon.cc) compiles it into
// its PMULL form. Only for aarch64 code that runs where the processor has
// PMULL (crc16_impl::ClmulAvailable()).
#ifndef KAVRO_SCHEMA_CODEC_CRC16_PMULL_H_
#define KAVRO_SCHEMA_CODEC_CRC16_PMULL_H_

#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "codec/crc16_impl.h"

#ifdef __clang__
#define KAVRO_PMULL_FN __attribute__((target("aes")))
#else
#define KAVRO_PMULL_FN __attribute__((target("+crypto")))
#endif

namespace kavro_schema::wire::crc16_impl {
namespace pmull {

// Sixteen bytes as one 128-bit polynomial, the first byte's top bit the
// highest coefficient: lane 1 holds its high 64 coefficients, lane 0 the low.
KAVRO_PMULL_FN inline uint8x16_t LoadBig(const uint8_t* p) {
  static constexpr uint8_t kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  return vqtbl1q_u8(vld1q_u8(p), vld1q_u8(kReverse));
}

// x.hi * k.hi + x.lo * k.lo, carry-less.
KAVRO_PMULL_FN inline uint8x16_t Fold(uint8x16_t x, poly64x2_t k) {
  const poly64x2_t xp = vreinterpretq_p64_u8(x);
  const poly128_t hi = vmull_high_p64(xp, k);
  const poly128_t lo = vmull_p64(vgetq_lane_p64(xp, 0), vgetq_lane_p64(k, 0));
  return veorq_u8(vreinterpretq_u8_p128(hi), vreinterpretq_u8_p128(lo));
}

KAVRO_PMULL_FN inline poly64x2_t Constants(uint64_t hi, uint64_t lo) {
  return vreinterpretq_p64_u64(vcombine_u64(vcreate_u64(lo), vcreate_u64(hi)));
}

// The register `acc` followed by the last r bytes of the input, 0 < r < 16,
// which end at `end`: acc * x^(8r) + those bytes, reduced to 128 bits. The
// 16 bytes before `end` are read whole (the input has at least 16).
KAVRO_PMULL_FN inline uint8x16_t FoldTail(uint8x16_t acc, const uint8_t* end, std::size_t r,
                                          poly64x2_t k128) {
  const uint8x16_t up = vld1q_u8(kShuffle + 16 - r);
  const uint8x16_t down = vld1q_u8(kShuffle + 32 - r);
  const uint8x16_t keep = vld1q_u8(kKeep + 16 - r);
  const uint8x16_t shifted = vorrq_u8(vqtbl1q_u8(acc, up), vandq_u8(LoadBig(end - 16), keep));
  const uint8x16_t over = vqtbl1q_u8(acc, down);
  return veorq_u8(Fold(over, k128), shifted);
}

// The low 128 bits of the carry-less product of lane 0 of a and b.
KAVRO_PMULL_FN inline uint8x16_t MulLow(uint8x16_t a, uint64_t b) {
  return vreinterpretq_u8_p128(
      vmull_p64(vgetq_lane_p64(vreinterpretq_p64_u8(a), 0), static_cast<poly64_t>(b)));
}

// The checksum register of the 128-bit polynomial `acc`: acc * x^16 mod P,
// as in crc16.cc: two folds to 48 bits, then a Barrett reduction, all in
// vector registers.
KAVRO_PMULL_FN inline uint16_t Reduce(uint8x16_t acc) {
  const uint8x16_t zero = vdupq_n_u8(0);
  // s = acc * x^16 = hi * x^80 + lo * x^16: below 80 bits.
  const uint8x16_t lo = vreinterpretq_u8_u64(
      vcombine_u64(vget_low_u64(vreinterpretq_u64_u8(acc)), vcreate_u64(0)));
  const uint8x16_t s = veorq_u8(
      vreinterpretq_u8_p128(vmull_high_p64(vreinterpretq_p64_u8(acc), Constants(kX80, 0))),
      vextq_u8(zero, lo, 14));
  // Its bits from 48 up (at most 32 of them) times x^48 mod P: below 48 bits.
  const uint8x16_t low48 = vreinterpretq_u8_u64(
      vcombine_u64(vcreate_u64(0xFFFFFFFFFFFFULL), vcreate_u64(0)));
  const uint8x16_t t = veorq_u8(MulLow(vextq_u8(s, zero, 6), kX48), vandq_u8(s, low48));
  const uint8x16_t q = vreinterpretq_u8_u64(vshrq_n_u64(
      vreinterpretq_u64_u8(MulLow(vreinterpretq_u8_u64(vshrq_n_u64(vreinterpretq_u64_u8(t), 16)),
                                  kBarrettMu)),
      32));
  return static_cast<uint16_t>(
      vgetq_lane_u64(vreinterpretq_u64_u8(veorq_u8(t, MulLow(q, 0x1021))), 0));
}

// Clmul itself, for callers that check many short frames (the short-record
// path), to compile into their own PMULL code.
KAVRO_PMULL_FN inline uint16_t PmullCrc(uint16_t reg, const uint8_t* p, std::size_t len) {
  if (len < kClmulMinBytes) return Table(reg, p, len);
  const poly64x2_t k128 = Constants(kFold128Hi, kFold128Lo);
  // The register goes into the input's first two bytes, so from here on the
  // accumulator holds a polynomial congruent to the input alone.
  const uint8x16_t start = vreinterpretq_u8_u64(
      vcombine_u64(vcreate_u64(0), vcreate_u64(static_cast<uint64_t>(reg) << 48)));
  uint8x16_t acc;
  if (len >= kClmulLanesMinBytes) {
    // Four lanes over consecutive 16-byte blocks, 64 bytes a step.
    const poly64x2_t k512 = Constants(kFold512Hi, kFold512Lo);
    uint8x16_t a0 = veorq_u8(LoadBig(p), start);
    uint8x16_t a1 = LoadBig(p + 16);
    uint8x16_t a2 = LoadBig(p + 32);
    uint8x16_t a3 = LoadBig(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
      a0 = veorq_u8(Fold(a0, k512), LoadBig(p));
      a1 = veorq_u8(Fold(a1, k512), LoadBig(p + 16));
      a2 = veorq_u8(Fold(a2, k512), LoadBig(p + 32));
      a3 = veorq_u8(Fold(a3, k512), LoadBig(p + 48));
      p += 64;
      len -= 64;
    }
    acc = veorq_u8(Fold(a0, k128), a1);
    acc = veorq_u8(Fold(acc, k128), a2);
    acc = veorq_u8(Fold(acc, k128), a3);
  } else {
    acc = veorq_u8(LoadBig(p), start);
    p += 16;
    len -= 16;
  }
  while (len >= 16) {
    acc = veorq_u8(Fold(acc, k128), LoadBig(p));
    p += 16;
    len -= 16;
  }
  if (len != 0) acc = FoldTail(acc, p + len, len, k128);
  return Reduce(acc);
}

}  // namespace pmull
}  // namespace kavro_schema::wire::crc16_impl

#endif  // __aarch64__

#endif  // KAVRO_SCHEMA_CODEC_CRC16_PMULL_H_
