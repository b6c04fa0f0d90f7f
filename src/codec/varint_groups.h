// Packing the 7-bit groups of a varint read as one little-endian word.
//
// PEXT does it in one instruction where it is fast, but processors that
// report BMI2 do not all run it in hardware: AMD's before family 0x19 (Zen,
// Zen+, Zen 2, and the family 0x15 cores) microcode it, at about a hundred
// times the cost. There, and on any processor not known to run it in
// hardware, the decoders pack the groups with these plain adds and shifts, a
// dozen single-cycle operations on any processor.
#ifndef KAVRO_SCHEMA_CODEC_VARINT_GROUPS_H_
#define KAVRO_SCHEMA_CODEC_VARINT_GROUPS_H_

#include <cstdint>

namespace kavro_schema::wire {

// The value of the varint at the bottom of the little-endian word w, whose
// bytes past the varint are clear (the continuation bits may be set).
//
// Each step merges neighbouring fields: a pair lo + hi * 2^k (lo, hi below
// 2^m, k > m) becomes lo + hi * 2^m as (lane + (2^(k-m) - 1) * lo) >> (k - m),
// which is exact because every lane's sum stays below its width and is a
// multiple of 2^(k-m), so the shift moves no bit across a lane.
inline uint64_t PackVarintGroupsMasked(uint64_t w) {
  uint64_t x = w & 0x7F7F7F7F7F7F7F7FULL;
  x = (x + (x & 0x00FF00FF00FF00FFULL)) >> 1;           // 16-bit lanes of 14 bits
  x = (x + 3 * (x & 0x0000FFFF0000FFFFULL)) >> 2;       // 32-bit lanes of 28 bits
  return (x + 15 * (x & 0x00000000FFFFFFFFULL)) >> 4;   // 56 bits
}

// The value of the `bytes`-byte varint (1 <= bytes <= 8) at the bottom of
// the little-endian word w; the bytes above it are ignored.
inline uint64_t PackVarintGroups(uint64_t w, unsigned bytes) {
  return PackVarintGroupsMasked(w & (~uint64_t{0} >> (64 - 8 * bytes)));
}

// True when PEXT runs in hardware on this processor, so that the decoders
// may pack varint groups with it: Intel processors with BMI2 (all of them
// since Haswell) and AMD's from family 0x19 (Zen 3) on. Any other vendor or
// family, including ones this rule does not know, is given the adds and
// shifts: somewhat slower where PEXT is fast, never a hundred times slower
// where it is not. Always false off x86-64. Decided once per process.
bool PextIsFast();

// The rule of PextIsFast for a processor that has BMI2, from what CPUID
// reports: leaf 0's vendor string (EBX, EDX, ECX) and leaf 1's signature
// (EAX), whose family is the base family, plus the extended family where
// the base is 0xF.
bool PextFastFromCpuid(uint32_t vendor_ebx, uint32_t vendor_edx, uint32_t vendor_ecx,
                       uint32_t signature);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_VARINT_GROUPS_H_
