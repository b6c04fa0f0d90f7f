// The fast header parser against nanopb: every header it accepts must decode
// to the same fields with nanopb, and every header this system's encoder
// writes must be accepted.
#include "codec/header_fast.h"

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "codec/varint_groups.h"
#include "kavro_schema/v1/wire/header.pb.h"

namespace kavro_schema::wire {
namespace {

using Bytes = std::vector<uint8_t>;

bool NanopbDecode(const Bytes& h, HeaderFields* out) {
  kavro_schema_v1_wire_Header header = kavro_schema_v1_wire_Header_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(h.data(), h.size());
  if (!pb_decode(&stream, kavro_schema_v1_wire_Header_fields, &header)) return false;
  *out = {header.stream_id, header.seq, header.ts.seconds, header.ts.nanos};
  return true;
}

Bytes NanopbEncode(uint32_t stream_id, uint32_t seq, int64_t seconds, int32_t nanos) {
  kavro_schema_v1_wire_Header header = kavro_schema_v1_wire_Header_init_zero;
  header.stream_id = stream_id;
  header.seq = seq;
  header.has_ts = true;
  header.ts.seconds = seconds;
  header.ts.nanos = nanos;
  Bytes out(64);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  EXPECT_TRUE(pb_encode(&stream, kavro_schema_v1_wire_Header_fields, &header));
  out.resize(stream.bytes_written);
  return out;
}

void ExpectAgreement(const Bytes& h) {
  HeaderFields fast;
  HeaderFields plain;
  const bool accepted = ParseCanonicalHeader(h.data(), h.size(), &fast);
  ASSERT_EQ(accepted, ParseCanonicalHeaderBytewise(h.data(), h.size(), &plain))
      << "the word reads and the byte reads disagree";
  // The adds-and-shifts form, which processors with a slow PEXT run,
  // whichever this one is.
  HeaderFields shifts;
  ASSERT_EQ(accepted, ParseCanonicalHeaderShifts(h.data(), h.size(), &shifts))
      << "the shifts form and the chosen form disagree";
  if (!accepted) return;  // nanopb decides
  for (const HeaderFields& other : {plain, shifts}) {
    EXPECT_EQ(fast.stream_id, other.stream_id);
    EXPECT_EQ(fast.seq, other.seq);
    EXPECT_EQ(fast.ts_seconds, other.ts_seconds);
    EXPECT_EQ(fast.ts_nanos, other.ts_nanos);
  }
  HeaderFields slow;
  ASSERT_TRUE(NanopbDecode(h, &slow)) << "accepted a header nanopb rejects";
  EXPECT_EQ(fast.stream_id, slow.stream_id);
  EXPECT_EQ(fast.seq, slow.seq);
  EXPECT_EQ(fast.ts_seconds, slow.ts_seconds);
  EXPECT_EQ(fast.ts_nanos, slow.ts_nanos);
}

// The adds and shifts against the groups taken one at a time, for every
// length: all groups full, all empty, alternating, and random words, with
// and without continuation bits, which must not leak into the value, and
// with the bytes past the varint set, which must be ignored.
TEST(HeaderFastTest, PackedGroupsAreTheVarintsValue) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> words = {0, ~uint64_t{0}, 0x7F7F7F7F7F7F7F7FULL, 0x8080808080808080ULL,
                                 0x807F807F807F807FULL, 0x7F807F807F807F80ULL,
                                 0x0102030405060708ULL};
  for (int i = 0; i < 20000; ++i) words.push_back(rng());
  for (const uint64_t w : words) {
    for (unsigned bytes = 1; bytes <= 8; ++bytes) {
      uint64_t expected = 0;
      for (unsigned k = 0; k < bytes; ++k) expected |= ((w >> (8 * k)) & 0x7F) << (7 * k);
      ASSERT_EQ(PackVarintGroups(w, bytes), expected) << std::hex << w << " in " << bytes;
    }
    // As the short-record path calls it: the word cut after its first byte
    // without a continuation bit, by the bits below that stop bit.
    const uint64_t stops = ~w & 0x8080808080808080ULL;
    if (stops == 0) continue;
    const auto bytes = static_cast<unsigned>(__builtin_ctzll(stops) / 8 + 1);
    ASSERT_EQ(PackVarintGroupsMasked(w & (stops ^ (stops - 1))), PackVarintGroups(w, bytes))
        << std::hex << w;
  }
}

// Which processors pack with PEXT, from CPUID signatures of real parts: AMD
// before family 0x19 microcodes it; Intel's and later AMD's run it in
// hardware; any other vendor is not trusted with it.
TEST(HeaderFastTest, PextOnlyWhereItRunsInHardware) {
  const auto vendor = [](const char (&name)[13]) {
    uint32_t r[3];
    std::memcpy(r, name, 12);
    return std::array<uint32_t, 3>{r[0], r[1], r[2]};  // EBX, EDX, ECX
  };
  const struct {
    const char* part;
    std::array<uint32_t, 3> vendor;
    uint32_t signature;
    bool fast;
  } kCases[] = {
      {"AMD family 0x15 (Excavator)", vendor("AuthenticAMD"), 0x00660F51, false},
      {"AMD family 0x17 model 1 (Zen 1, EPYC 7001)", vendor("AuthenticAMD"), 0x00800F12, false},
      {"AMD family 0x17 model 0x31 (Zen 2, EPYC 7002)", vendor("AuthenticAMD"), 0x00830F10, false},
      {"AMD family 0x17 model 0x60 (Zen 2, Ryzen 4000)", vendor("AuthenticAMD"), 0x00860F01, false},
      {"AMD family 0x19 model 1 (Zen 3, EPYC 7003)", vendor("AuthenticAMD"), 0x00A00F11, true},
      {"AMD family 0x19 model 0x11 (Zen 4)", vendor("AuthenticAMD"), 0x00A10F11, true},
      {"AMD family 0x1A (Zen 5)", vendor("AuthenticAMD"), 0x00B00F21, true},
      {"Intel family 6 (Skylake-SP)", vendor("GenuineIntel"), 0x00050654, true},
      {"Intel family 6 (Haswell)", vendor("GenuineIntel"), 0x000306C3, true},
      {"Hygon family 0x18 (Zen 1 core)", vendor("HygonGenuine"), 0x00900F01, false},
      {"Zhaoxin", vendor("  Shanghai  "), 0x000107B5, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PextFastFromCpuid(c.vendor[0], c.vendor[1], c.vendor[2], c.signature), c.fast)
        << c.part;
  }
}

TEST(HeaderFastTest, AcceptsEveryEncodedHeader) {
  const uint32_t kU32[] = {0, 1, 127, 128, 300, 0x7FFFFFFF, 0xFFFFFFFF};
  const int64_t kI64[] = {0, 1, -1, 1700000000, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  const int32_t kI32[] = {0, 1, -1, 999999999, -999999999, std::numeric_limits<int32_t>::max(),
                          std::numeric_limits<int32_t>::min()};
  for (uint32_t a : kU32) {
    for (uint32_t b : kU32) {
      for (int64_t s : kI64) {
        for (int32_t n : kI32) {
          const Bytes h = NanopbEncode(a, b, s, n);
          HeaderFields fast;
          ASSERT_TRUE(ParseCanonicalHeader(h.data(), h.size(), &fast));
          EXPECT_EQ(fast.stream_id, a);
          EXPECT_EQ(fast.seq, b);
          EXPECT_EQ(fast.ts_seconds, s);
          EXPECT_EQ(fast.ts_nanos, n);
        }
      }
    }
  }
}

TEST(HeaderFastTest, DeclinesWhatItCannotMatch) {
  const struct {
    const char* name;
    Bytes header;
  } kCases[] = {
      {"unknown field", {0x48, 0x01}},
      {"fields out of order", {0x10, 0x01, 0x08, 0x02}},
      {"repeated field", {0x08, 0x01, 0x08, 0x02}},
      {"varint cut short", {0x08, 0x80}},
      {"uint32 too large", {0x08, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"timestamp longer than the header", {0x1A, 0x05, 0x08, 0x01}},
      {"int32 nanos out of range", {0x1A, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x08}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HeaderFields fast;
    EXPECT_FALSE(ParseCanonicalHeader(c.header.data(), c.header.size(), &fast));
  }
}

// Varints of every length from one to eleven bytes, each ending exactly at,
// before or past the end of its field, in headers both shorter and longer
// than a word: where the word reads hand over to the byte reads.
TEST(HeaderFastTest, WordReadsMatchByteReadsAtEveryVarintLength) {
  for (int len = 1; len <= 11; ++len) {
    for (uint8_t last : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x80}}) {
      Bytes varint(static_cast<std::size_t>(len), 0xFF);
      varint.back() = last;
      for (int pad = 0; pad <= 9; ++pad) {
        SCOPED_TRACE(testing::Message() << "varint of " << len << " ending " << int{last}
                                        << ", " << pad << " bytes before it");
        // The stream id field, after `pad` bytes of seq; then the same in
        // the timestamp, whose end is the header's.
        Bytes h;
        if (pad > 0) {
          h = {0x08};
          h.insert(h.end(), static_cast<std::size_t>(pad - 1), 0x81);
          if (pad > 1) h.back() = 0x01;
        }
        Bytes a = h;
        a.push_back(0x10);
        a.insert(a.end(), varint.begin(), varint.end());
        ExpectAgreement(a);
        Bytes b = h;
        b.push_back(0x1A);
        b.push_back(static_cast<uint8_t>(1 + len));
        b.push_back(0x10);
        b.insert(b.end(), varint.begin(), varint.end());
        ExpectAgreement(b);
        // A timestamp that claims one byte less than its nanos hold.
        b[h.size() + 1] = static_cast<uint8_t>(len);
        ExpectAgreement(b);
        Bytes c = h;
        c.push_back(0x1A);
        c.push_back(static_cast<uint8_t>(1 + len));
        c.push_back(0x08);
        c.insert(c.end(), varint.begin(), varint.end());
        ExpectAgreement(c);
        if (HasFailure()) return;
      }
    }
  }
}

// Random mutations of valid headers, and random bytes: whatever the fast
// parser accepts, nanopb accepts with the same fields.
TEST(HeaderFastTest, NeverDisagreesWithNanopb) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 200000; ++round) {
    Bytes h;
    if (round % 3 == 0) {
      h.resize(rng() % 40);
      for (auto& b : h) b = static_cast<uint8_t>(rng() % 4 == 0 ? (rng() % 3) * 8 + 0x08 : rng());
    } else {
      h = NanopbEncode(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() >> (rng() % 33)),
                       static_cast<int64_t>(rng()) >> (rng() % 64),
                       static_cast<int32_t>(rng()) >> (rng() % 32));
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !h.empty(); ++e) {
        const std::size_t at = rng() % h.size();
        switch (rng() % 4) {
          case 0: h[at] = static_cast<uint8_t>(rng()); break;
          case 1: h[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: h.erase(h.begin() + static_cast<long>(at)); break;
          default: h.insert(h.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        }
      }
    }
    ExpectAgreement(h);
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace
}  // namespace kavro_schema::wire
