#include <kavro_schema/codec/crc16.h>

#include <array>
#include <cstring>

#include "codec/crc16_impl.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAVRO_HAVE_CLMUL 1
#include <immintrin.h>
#endif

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

namespace crc16_impl {

uint16_t Table(uint16_t reg, const uint8_t* p, std::size_t len) {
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
  if (len >= 2) {
    // The last 2-15 bytes in one step of the same kind: the register is
    // folded into the first two of them, and each byte's contribution is
    // looked up independently instead of along a chain of len dependent
    // steps. Small frames are mostly such tails (a header, a short payload).
    uint8_t b[kSlices];
    std::memcpy(b, p, len);
    b[0] = static_cast<uint8_t>(b[0] ^ (reg >> 8));
    b[1] = static_cast<uint8_t>(b[1] ^ (reg & 0xFF));
    uint16_t acc = 0;
    for (std::size_t j = 0; j < len; ++j) {
      acc = static_cast<uint16_t>(acc ^ kSliceTables[len - 1 - j][b[j]]);
    }
    return acc;
  }
  if (len == 1) reg = static_cast<uint16_t>(((reg << 8) & 0xFFFF) ^ kTable[(reg >> 8) ^ *p]);
  return reg;
}

#ifdef KAVRO_HAVE_CLMUL

bool ClmulAvailable() {
  static const bool available =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return available;
}

namespace {

// Sixteen bytes as one 128-bit polynomial, the first byte's top bit the
// highest coefficient.
__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBig(const uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The register `acc` (everything folded so far) followed by the last r
// bytes of the input, 0 < r < 16, which end at `end`: acc * x^(8r) + those
// bytes, reduced to 128 bits. The 16 bytes before `end` are read whole (the
// input has at least 16), and only their last r are used.
__attribute__((target("pclmul,ssse3"))) inline __m128i FoldTail(__m128i acc, const uint8_t* end,
                                                                std::size_t r, __m128i k128) {
  const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffle + 16 - r));
  const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffle + 32 - r));
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - r));
  // shift: acc's bytes moved up by r, the tail in the r bytes freed below;
  // over: the r bytes pushed out at the top, which fold back in.
  const __m128i shifted = _mm_or_si128(_mm_shuffle_epi8(acc, up),
                                       _mm_and_si128(LoadBig(end - 16), keep));
  const __m128i over = _mm_shuffle_epi8(acc, down);
  return _mm_xor_si128(Fold(over, k128), shifted);
}

// The checksum register of the 128-bit polynomial `acc`: acc * x^16 mod P.
// Two folds take it to 48 bits, then a Barrett reduction: the quotient by P
// from one multiplication by floor(x^48 / P), the remainder from one by P.
__attribute__((target("pclmul,ssse3"))) inline uint16_t Reduce(__m128i acc) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kX48), static_cast<long long>(kX80));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(0x1021), static_cast<long long>(kBarrettMu));
  // acc * x^16 = hi * x^80 + lo * x^16: below 80 bits.
  const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x01),
                                  _mm_slli_si128(_mm_move_epi64(acc), 2));
  // Its bits from 48 up (at most 32 of them) times x^48 mod P: below 48 bits.
  const __m128i t = _mm_xor_si128(
      _mm_clmulepi64_si128(_mm_srli_si128(s, 6), k, 0x10),
      _mm_and_si128(s, _mm_set_epi64x(0, static_cast<long long>(0xFFFFFFFFFFFFULL))));
  const __m128i q = _mm_srli_epi64(_mm_clmulepi64_si128(_mm_srli_epi64(t, 16), barrett, 0x00), 32);
  const __m128i r = _mm_xor_si128(t, _mm_clmulepi64_si128(q, barrett, 0x10));
  return static_cast<uint16_t>(_mm_cvtsi128_si32(r));
}

}  // namespace

__attribute__((target("pclmul,ssse3"))) uint16_t Clmul(uint16_t reg, const uint8_t* p,
                                                       std::size_t len) {
  if (len < kClmulMinBytes) return Table(reg, p, len);
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi),
                                      static_cast<long long>(kFold128Lo));
  // The register goes into the input's first two bytes, so from here on the
  // accumulator holds a polynomial congruent to the input alone.
  const __m128i start = _mm_set_epi64x(static_cast<long long>(uint64_t{reg} << 48), 0);
  __m128i acc;
  if (len >= kClmulLanesMinBytes) {
    // Four lanes over consecutive 16-byte blocks, 64 bytes a step.
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi),
                                        static_cast<long long>(kFold512Lo));
    __m128i a0 = _mm_xor_si128(LoadBig(p), start);
    __m128i a1 = LoadBig(p + 16);
    __m128i a2 = LoadBig(p + 32);
    __m128i a3 = LoadBig(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
      a0 = _mm_xor_si128(Fold(a0, k512), LoadBig(p));
      a1 = _mm_xor_si128(Fold(a1, k512), LoadBig(p + 16));
      a2 = _mm_xor_si128(Fold(a2, k512), LoadBig(p + 32));
      a3 = _mm_xor_si128(Fold(a3, k512), LoadBig(p + 48));
      p += 64;
      len -= 64;
    }
    acc = _mm_xor_si128(Fold(a0, k128), a1);
    acc = _mm_xor_si128(Fold(acc, k128), a2);
    acc = _mm_xor_si128(Fold(acc, k128), a3);
  } else {
    acc = _mm_xor_si128(LoadBig(p), start);
    p += 16;
    len -= 16;
  }
  while (len >= 16) {
    acc = _mm_xor_si128(Fold(acc, k128), LoadBig(p));
    p += 16;
    len -= 16;
  }
  if (len != 0) acc = FoldTail(acc, p + len, len, k128);
  return Reduce(acc);
}

#elif !defined(__aarch64__)

bool ClmulAvailable() { return false; }
uint16_t Clmul(uint16_t reg, const uint8_t* p, std::size_t len) { return Table(reg, p, len); }

#endif  // on aarch64: crc16_pmull.cc

}  // namespace crc16_impl

uint16_t Crc16(const void* data, std::size_t len) { return Crc16Continue(0xFFFF, data, len); }

uint16_t Crc16Continue(uint16_t crc, const void* data, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (len >= crc16_impl::kClmulMinBytes && crc16_impl::ClmulAvailable()) {
    return crc16_impl::Clmul(crc, p, len);
  }
  return crc16_impl::Table(crc, p, len);
}

}  // namespace kavro_schema::wire
