#include <kavro_schema/codec/crc16.h>

#include "codec/crc16_impl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kavro_schema::wire {
namespace {

// Reference: one polynomial step per bit, straight from the definition.
uint16_t BitwiseCrc(const std::vector<uint8_t>& data, uint16_t reg = 0xFFFF) {
  for (uint8_t b : data) {
    reg = static_cast<uint16_t>(reg ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
    }
  }
  return reg;
}

TEST(Crc16Test, CatalogueVectors) {
  const struct {
    std::string input;
    uint16_t expected;
  } kCases[] = {
      {"", 0xFFFF},           // no bytes: the initial register
      {"123456789", 0x29B1},  // the catalogue's check value
      {std::string(1, '\0'), 0xE1F0},
      {"A", 0xB915},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Crc16(c.input.data(), c.input.size()), c.expected);
  }
}

// The sixteen-byte step must agree with the bit-by-bit definition at every
// length, in particular around the multiples of sixteen where the two loops
// hand over.
TEST(Crc16Test, AgreesWithBitwiseDefinitionAtEveryLength) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (std::size_t len = 0; len <= data.size(); ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
    ASSERT_EQ(Crc16(prefix.data(), prefix.size()), BitwiseCrc(prefix));
  }
}

// Continuing from any register over any short length: the last bytes of
// an input (fewer than sixteen) are taken in one step, with the register
// folded into their first two.
TEST(Crc16Test, ContinuesFromAnyRegisterAtEveryShortLength) {
  std::mt19937 rng(777);
  std::vector<uint8_t> data(40);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (uint16_t reg : {uint16_t{0xFFFF}, uint16_t{0}, uint16_t{0x8001}, uint16_t{0x1234},
                       static_cast<uint16_t>(rng())}) {
    for (std::size_t len = 0; len <= data.size(); ++len) {
      SCOPED_TRACE(testing::Message() << "len " << len << " reg " << reg);
      const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(len));
      ASSERT_EQ(Crc16Continue(reg, prefix.data(), prefix.size()), BitwiseCrc(prefix, reg));
    }
  }
}

TEST(Crc16Test, UnalignedStart) {
  std::vector<uint8_t> data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> tail(data.begin() + static_cast<long>(offset), data.end());
    EXPECT_EQ(Crc16(data.data() + offset, data.size() - offset), BitwiseCrc(tail));
  }
}

// The carry-less-multiply path and the table path agree at every length
// up to past the four-lane blocks (the one-block folds, the partial last
// block of every size, the reduction), from any starting register, at every
// alignment of the start.
TEST(Crc16Test, ClmulAgreesWithTable) {
  if (!crc16_impl::ClmulAvailable()) GTEST_SKIP() << "no carry-less multiply on this processor";
  std::mt19937 rng(99);
  std::vector<uint8_t> data(4096 + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (std::size_t len = 0; len <= 300; ++len) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (uint16_t reg : {uint16_t{0xFFFF}, uint16_t{0}, uint16_t{0x1234}}) {
        SCOPED_TRACE(testing::Message() << "len " << len << " offset " << offset << " reg " << reg);
        ASSERT_EQ(crc16_impl::Clmul(reg, data.data() + offset, len),
                  crc16_impl::Table(reg, data.data() + offset, len));
      }
    }
  }
  for (std::size_t len : {1000u, 1023u, 4096u}) {
    ASSERT_EQ(crc16_impl::Clmul(0xFFFF, data.data() + 3, len),
              crc16_impl::Table(0xFFFF, data.data() + 3, len))
        << len;
  }
  for (int round = 0; round < 2000; ++round) {
    const std::size_t len = rng() % data.size();
    const auto reg = static_cast<uint16_t>(rng());
    ASSERT_EQ(crc16_impl::Clmul(reg, data.data(), len), crc16_impl::Table(reg, data.data(), len))
        << len;
  }
}

// Inputs that are all zeros or all ones but for one bit reach every part of
// the reduction with a single term: each bit position of a 16..48-byte
// input, against the bit-by-bit definition.
TEST(Crc16Test, ClmulSingleBitInputs) {
  if (!crc16_impl::ClmulAvailable()) GTEST_SKIP() << "no carry-less multiply on this processor";
  for (std::size_t len : {16u, 17u, 31u, 32u, 33u, 47u, 48u}) {
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      for (std::size_t bit = 0; bit < 8 * len; ++bit) {
        std::vector<uint8_t> data(len, fill);
        data[bit / 8] = static_cast<uint8_t>(data[bit / 8] ^ (0x80 >> (bit % 8)));
        SCOPED_TRACE(testing::Message() << "len " << len << " bit " << bit);
        ASSERT_EQ(crc16_impl::Clmul(0, data.data(), len), BitwiseCrc(data, 0));
        ASSERT_EQ(crc16_impl::Clmul(0xFFFF, data.data(), len), BitwiseCrc(data));
      }
    }
  }
}

}  // namespace
}  // namespace kavro_schema::wire
