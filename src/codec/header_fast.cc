#include "codec/header_fast.h"

#include <cstring>

#include "codec/varint_groups.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KAVRO_HAVE_BMI2 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define KAVRO_HAVE_BMI2 0
#endif

namespace kavro_schema::wire {
namespace {

// Reads a varint of at most `max_bytes` bytes at data[*pos], end exclusive,
// one byte at a time. Returns false when it is cut short or longer than
// `max_bytes`.
bool ReadVarintBytewise(const uint8_t* data, std::size_t end, std::size_t* pos, int max_bytes,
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

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__GNUC__) || defined(__clang__))

// Every header field but the last is followed by at least eight bytes, so a
// varint is read as one word: the first byte without a continuation bit
// ends it, and its 7-bit groups are packed together without a shift and a
// branch per byte (the headers the encoders write hold nine or ten bytes of
// timestamp varints alone).
constexpr bool kWordReads = true;

// The eight bytes at data[pos] as a little-endian word; bytes at or past
// `limit` (the end of the whole header, at least eight bytes long) read as
// zero. pos < limit.
inline uint64_t LoadWord(const uint8_t* data, std::size_t limit, std::size_t pos) {
  uint64_t w;
  if (pos + 8 <= limit) {
    std::memcpy(&w, data + pos, sizeof w);
    return w;
  }
  std::memcpy(&w, data + limit - 8, sizeof w);
  return w >> (8 * (pos + 8 - limit));
}

#else

constexpr bool kWordReads = false;

inline uint64_t LoadWord(const uint8_t*, std::size_t, std::size_t) { return 0; }

#endif

// Where the parser reads: the header's bytes and whether words may be read.
struct Input {
  const uint8_t* data;
  std::size_t len;  // the whole header: no byte at or past it is ever used
  bool words;       // len >= 8 and the machine reads words little-endian
};

namespace portable {
#define KAVRO_PARSE_FN
#define KAVRO_PACK_GROUPS(w, n) PackVarintGroups(w, static_cast<unsigned>(n))
#include "codec/header_fast_parse.inc"
#undef KAVRO_PACK_GROUPS
#undef KAVRO_PARSE_FN
}  // namespace portable

#if KAVRO_HAVE_BMI2
// Where PEXT is fast (PextIsFast), it packs the groups in one instruction:
// the parse of a typical header takes about two thirds of the time.
namespace bmi2 {
#define KAVRO_PARSE_FN __attribute__((target("bmi2")))
#define KAVRO_PACK_GROUPS(w, n) _pext_u64(w, _bzhi_u64(0x7F7F7F7F7F7F7F7FULL, 8 * (n)))
#include "codec/header_fast_parse.inc"
#undef KAVRO_PACK_GROUPS
#undef KAVRO_PARSE_FN
}  // namespace bmi2

// May run before main, from another file's initialiser: hence the explicit
// __builtin_cpu_init.
bool PextRunsInHardware() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi2")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const uint32_t vendor_ebx = ebx, vendor_edx = edx, vendor_ecx = ecx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return PextFastFromCpuid(vendor_ebx, vendor_edx, vendor_ecx, eax);
}
#endif

}  // namespace

bool PextFastFromCpuid(uint32_t vendor_ebx, uint32_t vendor_edx, uint32_t vendor_ecx,
                       uint32_t signature) {
  char vendor[13] = {};
  std::memcpy(vendor, &vendor_ebx, 4);
  std::memcpy(vendor + 4, &vendor_edx, 4);
  std::memcpy(vendor + 8, &vendor_ecx, 4);
  if (std::strcmp(vendor, "GenuineIntel") == 0) return true;
  if (std::strcmp(vendor, "AuthenticAMD") != 0) return false;
  unsigned family = (signature >> 8) & 0xF;
  if (family == 0xF) family += (signature >> 20) & 0xFF;
  return family >= 0x19;
}

bool PextIsFast() {
#if KAVRO_HAVE_BMI2
  static const bool fast = PextRunsInHardware();
  return fast;
#else
  return false;
#endif
}

namespace {
// Set when the library loads, so that a parse tests a plain flag, not a
// guarded static. A parse from another file's initialiser, before it is
// set, packs by shifts: the same result.
const bool kPextFast = PextIsFast();
}  // namespace

bool ParseCanonicalHeader(const uint8_t* data, std::size_t len, HeaderFields* out) {
  const Input in{data, len, len >= 8};
#if KAVRO_HAVE_BMI2
  if (in.words && kPextFast) return bmi2::Parse(in, out);
#endif
  return portable::Parse(in, out);
}

bool ParseCanonicalHeaderShifts(const uint8_t* data, std::size_t len, HeaderFields* out) {
  return portable::Parse(Input{data, len, len >= 8}, out);
}

bool ParseCanonicalHeaderBytewise(const uint8_t* data, std::size_t len, HeaderFields* out) {
  return portable::Parse(Input{data, len, false}, out);
}

}  // namespace kavro_schema::wire
