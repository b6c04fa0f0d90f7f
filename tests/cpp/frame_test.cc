#include <kavro_schema/codec/frame.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <kavro_schema/codec/crc16.h>

namespace kavro_schema::wire {
namespace {

std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

Message MakeMessage(uint32_t stream_id, uint32_t seq, int64_t seconds, int32_t nanos,
                    std::string payload) {
  Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.ts_seconds = seconds;
  m.ts_nanos = nanos;
  m.payload = Payload::Copy(payload);
  return m;
}

// Appends the CRC of `body` to it, low byte first.
std::string WithCrc(std::string body) {
  const uint16_t crc = Crc16(body.data(), body.size());
  body.push_back(static_cast<char>(crc & 0xFF));
  body.push_back(static_cast<char>(crc >> 8));
  return body;
}

TEST(FrameTest, EncodesKnownVectors) {
  const struct {
    const char* name;
    Message message;
    std::string expected;
  } kCases[] = {
      {"worked example", MakeMessage(1, 2, 3, 4, "abc"),
       Hex({0x0A, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x04, 0x08, 0x03, 0x10, 0x04, 0x61, 0x62, 0x63,
            0x60, 0x8A})},
      // The timestamp is present even when zero; zero uint32 fields are not.
      {"all zero, no payload", Message{}, Hex({0x02, 0x1A, 0x00, 0x44, 0x4E})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeFrame(c.message), c.expected);
  }
}

TEST(FrameTest, RoundTripsExtremesAndPayloads) {
  const uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const struct {
    const char* name;
    Message message;
    std::size_t header_len;
  } kCases[] = {
      {"largest values, negative timestamp",
       MakeMessage(kMaxU32, kMaxU32, std::numeric_limits<int64_t>::min(), -1, "x"), 36},
      {"most positive timestamp",
       MakeMessage(1, 1, std::numeric_limits<int64_t>::max(), 999999999, ""), 0},
      {"payload with zeros", MakeMessage(7, 8, 9, 10, std::string("\0a\0\0b\0", 6)), 0},
      {"every byte value", MakeMessage(5, 6, 0, 0, binary), 0},
      {"large payload", MakeMessage(3, 4, 5, 6, std::string(1 << 20, '\x5A')), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string frame = EncodeFrame(c.message);
    if (c.header_len != 0) {
      EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.header_len);
    }
    Message out;
    ASSERT_EQ(DecodeFrame(frame, &out), FrameStatus::kOk);
    EXPECT_EQ(out.stream_id, c.message.stream_id);
    EXPECT_EQ(out.seq, c.message.seq);
    EXPECT_EQ(out.ts_seconds, c.message.ts_seconds);
    EXPECT_EQ(out.ts_nanos, c.message.ts_nanos);
    EXPECT_EQ(out.payload.str(), c.message.payload.str());
  }
}

TEST(FrameTest, SmallestFrameDecodesToZeros) {
  Message out = MakeMessage(9, 9, 9, 9, "old");
  ASSERT_EQ(DecodeFrame(Hex({0x00, 0xF0, 0xE1}), &out), FrameStatus::kOk);
  EXPECT_EQ(out.stream_id, 0u);
  EXPECT_EQ(out.seq, 0u);
  EXPECT_EQ(out.ts_seconds, 0);
  EXPECT_EQ(out.ts_nanos, 0);
  EXPECT_TRUE(out.payload.has_value());  // empty, but not null
  EXPECT_EQ(out.payload.size(), 0u);
}

TEST(FrameTest, RejectsBadFrames) {
  const std::string good = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  std::string bad_crc = good;
  bad_crc[12] ^= 0x01;  // a payload byte changed after the CRC was computed
  std::string long_len_bad_crc = good;
  long_len_bad_crc[0] = 14;  // 14 + 3 > 16, and the CRC no longer matches either
  const struct {
    const char* name;
    std::string frame;
    FrameStatus expected;
  } kCases[] = {
      {"empty", "", FrameStatus::kFrameTooShort},
      {"one byte", Hex({0x00}), FrameStatus::kFrameTooShort},
      {"two bytes", Hex({0x00, 0x00}), FrameStatus::kFrameTooShort},
      {"header length past the end", Hex({0x01, 0xF0, 0xE1}), FrameStatus::kHeaderLenOverflow},
      // The length is tested before the checksum.
      {"header length past the end, bad CRC", long_len_bad_crc,
       FrameStatus::kHeaderLenOverflow},
      {"payload byte altered", bad_crc, FrameStatus::kCrcMismatch},
      // A varint cut short by the header length, with a matching CRC.
      {"truncated varint", WithCrc(Hex({0x02, 0x08, 0x80})), FrameStatus::kHeaderParseError},
      // Field 1 sent as length-delimited instead of varint.
      {"wrong wire type", WithCrc(Hex({0x03, 0x0A, 0x01, 0x41})), FrameStatus::kHeaderParseError},
      // stream_id 2^32 does not fit a uint32.
      {"value too large", WithCrc(Hex({0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x10})),
       FrameStatus::kHeaderParseError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message out = MakeMessage(11, 12, 13, 14, "keep");
    out.lane = 1;
    EXPECT_EQ(DecodeFrame(c.frame, &out), c.expected);
    // A failed decode leaves every field, the payload included, as it was.
    EXPECT_EQ(out.stream_id, 11u);
    EXPECT_EQ(out.seq, 12u);
    EXPECT_EQ(out.ts_seconds, 13);
    EXPECT_EQ(out.ts_nanos, 14);
    EXPECT_EQ(out.payload.str(), "keep");
    EXPECT_EQ(out.lane, 1);
    // The view-only check refuses the same frames for the same reason.
    wire::FrameView view;
    view.stream_id = 11;
    EXPECT_EQ(wire::ViewFrame(c.frame, &view), c.expected);
    EXPECT_EQ(view.stream_id, 11u);
  }
}

// The payload view points into the frame itself (nothing was copied), and
// the timestamp helper matches the Frame type's arithmetic at the extremes.
TEST(FrameTest, ViewPointsIntoTheFrame) {
  const std::string frame = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  wire::FrameView view;
  ASSERT_EQ(wire::ViewFrame(frame, &view), FrameStatus::kOk);
  EXPECT_EQ(view.stream_id, 1u);
  EXPECT_EQ(view.seq, 2u);
  EXPECT_EQ(view.ts_seconds, 3);
  EXPECT_EQ(view.ts_nanos, 4);
  EXPECT_EQ(view.payload, "abc");
  EXPECT_EQ(view.payload.data(), frame.data() + frame.size() - 5);

  EXPECT_EQ(wire::TimestampNs(1, 5), 1000000005);
  EXPECT_EQ(wire::TimestampNs(-1, 0), -1000000000);
  EXPECT_EQ(wire::TimestampNs(0, -7), -7);
}

// Timestamps at and beyond the ends of the 64-bit nanosecond range: exact
// where the sum fits (even where seconds * 1e9 alone would not), saturated
// where it does not, never wrapped.
TEST(FrameTest, TimestampNsSaturatesBeyondTheRange) {
  const struct {
    int64_t seconds;
    int32_t nanos;
    int64_t ns;
  } kCases[] = {
      {1700000000, 123456789, 1700000000123456789},
      {-1, 0, -1000000000},
      {0, INT32_MIN, INT32_MIN},
      {9223372036, 854775807, INT64_MAX},                        // the last that fits
      {9223372036, 854775808, INT64_MAX},                        // one past: saturated
      {9223372037, INT32_MIN, 9223372034852516352},              // fits, though s * 1e9 does not
      {-9223372036, -854775808, INT64_MIN},                      // the first that fits
      {-9223372036, -854775809, INT64_MIN},                      // one past
      {-9223372037, INT32_MAX, -9223372034852516353},
      {100000000000, 0, INT64_MAX},                              // seconds 10^11: once 7766279631452241920
      {(int64_t{1} << 56) - 1, INT32_MAX, INT64_MAX},
      {INT64_MAX, INT32_MAX, INT64_MAX},
      {INT64_MIN, INT32_MIN, INT64_MIN},
      {INT64_MIN, INT32_MAX, INT64_MIN},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wire::TimestampNs(c.seconds, c.nanos), c.ns) << c.seconds << " s " << c.nanos << " ns";
  }
}

TEST(FrameTest, EverySingleByteChangeIsDetected) {
  const std::string good = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int flip = 1; flip < 256; flip <<= 1) {
      std::string frame = good;
      frame[i] = static_cast<char>(frame[i] ^ flip);
      Message out;
      const FrameStatus status = DecodeFrame(frame, &out);
      SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << flip);
      if (i == 0 && static_cast<uint8_t>(frame[0]) + 3u > frame.size()) {
        EXPECT_EQ(status, FrameStatus::kHeaderLenOverflow);
      } else {
        EXPECT_EQ(status, FrameStatus::kCrcMismatch);
      }
    }
  }
}

TEST(FrameTest, HeaderVariants) {
  const struct {
    const char* name;
    std::string header;
    uint32_t stream_id;
    int64_t seconds;
  } kCases[] = {
      // No field 3: the timestamp reads as zero.
      {"without timestamp", Hex({0x08, 0x05}), 5, 0},
      // Field 9 (varint) is not in the schema and is skipped.
      {"unknown field", Hex({0x08, 0x05, 0x48, 0x01, 0x1A, 0x02, 0x08, 0x07}), 5, 7},
      {"empty header", "", 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body;
    body.push_back(static_cast<char>(c.header.size()));
    body += c.header;
    body += "pay";
    Message out;
    ASSERT_EQ(DecodeFrame(WithCrc(body), &out), FrameStatus::kOk);
    EXPECT_EQ(out.stream_id, c.stream_id);
    EXPECT_EQ(out.ts_seconds, c.seconds);
    EXPECT_EQ(out.payload.str(), "pay");
  }
}

TEST(FrameTest, DecodeSetsOnlyWireFields) {
  Message out;
  out.lane = 1;
  out.keyframe = true;
  out.decimatable = true;
  out.keyframe_gate_exempt = true;
  auto cache = std::make_shared<const std::vector<uint8_t>>(3, 0x42);
  out.framed_cache = cache;
  ASSERT_EQ(DecodeFrame(EncodeFrame(MakeMessage(1, 2, 3, 4, "abc")), &out), FrameStatus::kOk);
  EXPECT_EQ(out.lane, 1);
  EXPECT_TRUE(out.keyframe);
  EXPECT_TRUE(out.decimatable);
  EXPECT_TRUE(out.keyframe_gate_exempt);
  EXPECT_EQ(out.framed_cache, cache);
}

TEST(FrameTest, CopiesShareThePayload) {
  Message a = MakeMessage(1, 2, 3, 4, "shared");
  Message b = a;
  EXPECT_EQ(&a.payload.str(), &b.payload.str());
  Message none;
  EXPECT_EQ(none.payload.str(), "");
  EXPECT_EQ(&none.payload.str(), &Message{}.payload.str());
}

TEST(FrameTest, StatusNames) {
  const struct {
    int value;
    const char* name;
  } kCases[] = {
      {0, "ok"},           {1, "frame_too_short"}, {2, "header_len_overflow"},
      {3, "crc_mismatch"}, {4, "header_parse_error"}, {5, "unknown"},
      {200, "unknown"},    {255, "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(FrameStatusName(static_cast<FrameStatus>(c.value)), c.name);
  }
}

}  // namespace
}  // namespace kavro_schema::wire
