/*
 * Checks the COBS encoder and two decoders against fixed byte vectors and random data. The vectors
 * pin exact encodings, decodings and rejections. Other tests fix how the decoder treats its output
 * vector: it appends, and a failed call leaves partial output behind. The random test sends each
 * input through the encoder and then both decoders, which must each restore it.
 */
#include <kavro_schema/codec/cobs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_schema::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// The view borrows the vector's bytes, so the vector must outlive its use. Passing the size
// explicitly keeps embedded zero bytes.
std::string_view View(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes Repeat(uint8_t value, std::size_t n) { return Bytes(n, value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A code byte is one more than the count of data bytes after it, and a code below 0xFF implies a
// zero unless its block is last. So 11 22 00 33 becomes 03 11 22, then 02 33. 0xFF carries 254
// bytes and implies no zero, so a real zero after a full block needs 01 01.
TEST(CobsTest, EncodeVectors) {
  const struct {
    const char* name;
    Bytes input;
    Bytes expected;
  } kCases[] = {
      {"empty", {}, {0x01}},
      {"one zero", {0x00}, {0x01, 0x01}},
      {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
      {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {"trailing zero", {0x11, 0x00}, {0x02, 0x11, 0x01}},
      {"254 non-zero", Repeat(0x01, 254), Concat({{0xFF}, Repeat(0x01, 254)})},
      {"255 non-zero", Repeat(0x01, 255), Concat({{0xFF}, Repeat(0x01, 254), {0x02, 0x01}})},
      {"253 non-zero then zero", Concat({Repeat(0x01, 253), {0x00}}),
       Concat({{0xFE}, Repeat(0x01, 253), {0x01}})},
      {"254 non-zero then zero", Concat({Repeat(0x01, 254), {0x00}}),
       Concat({{0xFF}, Repeat(0x01, 254), {0x01, 0x01}})},
      {"508 non-zero", Repeat(0x07, 508),
       Concat({{0xFF}, Repeat(0x07, 254), {0xFF}, Repeat(0x07, 254)})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = CobsEncode(View(c.input));
    EXPECT_EQ(encoded, c.expected);
    // The delimiter must fit without another allocation.
    EXPECT_GT(encoded.capacity(), encoded.size());
    Bytes decoded;
    ASSERT_TRUE(CobsDecode(View(encoded), &decoded));
    EXPECT_EQ(decoded, c.input);
  }
}

// A record of no bytes decodes successfully to nothing, just as the lone 0x01 written for empty
// input does.
TEST(CobsTest, DecodeVectors) {
  const struct {
    const char* name;
    Bytes input;
    Bytes expected;
  } kCases[] = {
      {"empty record", {}, {}},
      {"single code", {0x01}, {}},
      {"one zero", {0x01, 0x01}, {0x00}},
      {"full block then short", Concat({{0xFF}, Repeat(0x05, 254), {0x02, 0x09}}),
       Concat({Repeat(0x05, 254), {0x09}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_TRUE(CobsDecode(View(c.input), &out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(CobsTest, DecodeRejectsBadRecords) {
  const struct {
    const char* name;
    Bytes input;
  } kCases[] = {
      {"starts with a zero code", {0x00, 0x41}},
      {"block longer than the record", {0x03, 0x41}},
      {"zero byte inside a block", {0x04, 0x41, 0x00, 0x42}},
      {"second code is zero", {0x02, 0x41, 0x00}},
      {"full block cut short", Concat({{0xFF}, Repeat(0x05, 200)})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(CobsDecode(View(c.input), &out));
    // The zero-free variant must reject the same structural faults.
    bool has_zero = false;
    for (uint8_t b : c.input) has_zero = has_zero || b == 0;
    // Only records free of zeros go to CobsDecodeRecord; the others are checked with CobsDecode
    // alone.
    if (!has_zero) {
      Bytes fast;
      EXPECT_FALSE(CobsDecodeRecord(View(c.input), &fast));
    }
  }
}

TEST(CobsTest, DecodeAppendsWithoutClearing) {
  Bytes out = {0xAA, 0xBB};
  ASSERT_TRUE(CobsDecode(View(Bytes{0x02, 0x11, 0x01}), &out));
  EXPECT_EQ(out, (Bytes{0xAA, 0xBB, 0x11, 0x00}));
}

// A caller that needs all or nothing must cut the output back to its earlier size itself.
TEST(CobsTest, FailedDecodeKeepsWhatCameBeforeTheFault) {
  Bytes out = {0xAA};
  EXPECT_FALSE(CobsDecode(View(Bytes{0x02, 0x11, 0x04, 0x22, 0x00, 0x33}), &out));
  // 0xAA, the first block with its implied zero, then 0x22 before the bad zero.
  EXPECT_EQ(out, (Bytes{0xAA, 0x11, 0x00, 0x22}));
}

TEST(CobsTest, RoundTripRandomInputs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths stay below 40 for the first 1000 rounds, too short for a full block, then range up
    // to 1199.
    const std::size_t len = rng() % (round < 1000 ? 40 : 1200);
    // Vary the density of zeros so that both short and full blocks occur.
    const unsigned zero_odds = 1 + rng() % 300;
    Bytes input(len);
    // Odds of 1 make every byte zero; the other branch yields 1 to 255, never zero.
    for (auto& b : input) b = (rng() % zero_odds == 0) ? 0 : static_cast<uint8_t>(1 + rng() % 255);
    const Bytes encoded = CobsEncode(View(input));
    // One code byte always, plus at most one per 254 input bytes: 508 bytes may take 511.
    ASSERT_LE(encoded.size(), len + len / 254 + 1);
    for (uint8_t b : encoded) ASSERT_NE(b, 0);
    Bytes decoded;
    ASSERT_TRUE(CobsDecode(View(encoded), &decoded));
    ASSERT_EQ(decoded, input) << "round " << round;
    Bytes fast;
    ASSERT_TRUE(CobsDecodeRecord(View(encoded), &fast));
    ASSERT_EQ(fast, input) << "round " << round;
  }
}

}  // namespace
}  // namespace kavro_schema::wire
