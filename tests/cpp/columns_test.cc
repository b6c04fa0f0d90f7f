#include <kavro_schema/transport/columns.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/crc16.h>
#include <kavro_schema/codec/frame.h>
#include "codec/small_record.h"
#include "test_util.h"
#include "transport/columns_impl.h"
#include <kavro_schema/transport/framing.h>

namespace kavro_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_util::CerrCapture;
using testing_util::MakeMessage;
using wire::Message;

void Append(Bytes& buf, const Bytes& more) { buf.insert(buf.end(), more.begin(), more.end()); }

// Every field of message i of `cols` equals the message `m`.
void ExpectSame(const Columns& cols, std::size_t i, const Message& m) {
  SCOPED_TRACE(i);
  EXPECT_EQ(cols.stream_id()[i], m.stream_id);
  EXPECT_EQ(cols.seq()[i], m.seq);
  EXPECT_EQ(cols.ts_ns()[i], wire::TimestampNs(m.ts_seconds, m.ts_nanos));
  EXPECT_EQ(cols.rx_ns()[i], 0);
  EXPECT_EQ(cols.payload(i), m.payload.str());
}

// A stream with every kind of record the cutter meets: empty and large
// payloads, zero bytes inside frames, empty records, and a damaged record of
// each kind between good ones. Messages carry extreme timestamps too.
Bytes MixedStream() {
  std::mt19937 rng(7);
  Bytes stream;
  for (uint32_t i = 0; i < 80; ++i) {
    std::string payload(i % 9 == 0 ? 0 : rng() % (i % 10 == 1 ? 3000 : 40), '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng() % 5 == 0 ? 0 : rng());
    Message m = MakeMessage(i % 4, i, payload);
    if (i == 3) m.ts_seconds = INT64_MIN;
    if (i == 4) m.ts_nanos = -1;
    Append(stream, EncodeFramed(m));
    switch (i % 11) {
      case 2: Append(stream, {0x09, 1, 2, 3, 0}); break;  // bad COBS
      case 5: Append(stream, {0x01, 0x01, 0x01, 0}); break;  // frame too short
      case 7: {
        std::string frame = wire::EncodeFrame(MakeMessage(9, 9, "xyz"));
        frame[frame.size() - 3] ^= 0x40;  // payload byte altered after the CRC
        Bytes record = wire::CobsEncode(frame);
        record.push_back(0);
        Append(stream, record);
        break;
      }
      case 8: Append(stream, {0, 0}); break;  // empty records
      default: break;
    }
  }
  return stream;
}

// The two ways of delivering the decoder's output see the same frames and
// report the same damaged records with the same lines.
TEST(ColumnsTest, AgreesWithMessagesOnTheSameStream) {
  Bytes stream = MixedStream();
  const std::size_t complete = stream.size();
  Append(stream, {0x05, 1, 2});  // unfinished

  std::vector<Message> messages;
  std::string message_log;
  std::size_t message_used;
  {
    CerrCapture capture;
    message_used = DecodeRecords(stream.data(), stream.size(), &messages);
    message_log = capture.str();
  }
  Columns cols;
  std::string column_log;
  std::size_t column_used;
  {
    CerrCapture capture;
    column_used = DecodeRecordsToColumns(stream.data(), stream.size(), &cols);
    column_log = capture.str();
  }
  EXPECT_EQ(message_used, complete);
  EXPECT_EQ(column_used, complete);
  EXPECT_EQ(column_log, message_log);
  EXPECT_NE(message_log.find("COBS decode failed (4 bytes)"), std::string::npos);
  EXPECT_NE(message_log.find("frame decode dropped: crc_mismatch"), std::string::npos);
  EXPECT_NE(message_log.find("frame decode dropped: frame_too_short"), std::string::npos);

  ASSERT_EQ(messages.size(), 80u);
  ASSERT_EQ(cols.size(), messages.size());
  EXPECT_EQ(cols.payload_offsets()[0], 0u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ExpectSame(cols, i, messages[i]);
    total += messages[i].payload.size();
  }
  EXPECT_EQ(cols.payload_bytes(), total);
  EXPECT_EQ(cols.payload_offsets()[cols.size()], total);
}

// A stream fed in slices, the unused tail carried to the next call as a
// stream decoder does, gives the batch that decoding it whole gives.
TEST(ColumnsTest, ChunkedFeedingMatchesWhole) {
  CerrCapture quiet;
  const Bytes stream = MixedStream();
  Columns whole;
  ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &whole), stream.size());

  std::mt19937 rng(3);
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    Columns got;
    Bytes buf;
    for (std::size_t pos = 0; pos < stream.size();) {
      const std::size_t n = std::min<std::size_t>(mode == 0 ? 1 : 1 + rng() % 200,
                                                  stream.size() - pos);
      buf.insert(buf.end(), stream.begin() + static_cast<long>(pos),
                 stream.begin() + static_cast<long>(pos + n));
      pos += n;
      const std::size_t used = DecodeRecordsToColumns(buf.data(), buf.size(), &got);
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
    }
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(got.size(), whole.size());
    ASSERT_EQ(got.payload_bytes(), whole.payload_bytes());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(got.seq()[i], whole.seq()[i]);
      ASSERT_EQ(got.ts_ns()[i], whole.ts_ns()[i]);
      ASSERT_EQ(got.payload(i), whole.payload(i));
    }
  }
}

TEST(ColumnsTest, EmptyBatchHasOneOffset) {
  Columns cols;
  EXPECT_EQ(cols.size(), 0u);
  ASSERT_NE(cols.payload_offsets(), nullptr);
  EXPECT_EQ(cols.payload_offsets()[0], 0u);
  cols.Trim();
  EXPECT_EQ(cols.payload_offsets()[0], 0u);
  const Columns none = cols.Where(1);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.payload_offsets()[0], 0u);
}

// Where keeps one stream's messages in order with their payloads; Trim and
// moves keep the contents; a batch built from Messages carries their fields
// and the receive time given.
TEST(ColumnsTest, WhereTrimMoveAndMessages) {
  std::vector<Message> messages;
  for (uint32_t i = 0; i < 300; ++i) {
    messages.push_back(MakeMessage(i % 3, i, std::string(i % 5, static_cast<char>('a' + i % 26))));
  }
  Columns cols;
  AppendMessages(messages, 42, &cols);
  ASSERT_EQ(cols.size(), 300u);
  EXPECT_EQ(cols.rx_ns()[299], 42);

  Columns one = cols.Where(1);
  ASSERT_EQ(one.size(), 100u);
  for (std::size_t k = 0; k < one.size(); ++k) {
    const Message& m = messages[3 * k + 1];
    ASSERT_EQ(one.stream_id()[k], 1u);
    ASSERT_EQ(one.seq()[k], m.seq);
    ASSERT_EQ(one.rx_ns()[k], 42);
    ASSERT_EQ(one.payload(k), m.payload.str());
  }
  EXPECT_EQ(cols.Where(7).size(), 0u);

  cols.Trim();
  Columns moved(std::move(cols));
  EXPECT_EQ(cols.size(), 0u);  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(cols.payload_offsets()[0], 0u);
  ASSERT_EQ(moved.size(), 300u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(moved.payload(i), messages[i].payload.str());
  }
  moved = std::move(one);
  EXPECT_EQ(moved.size(), 100u);
  moved.Append(5, 6, 7, 8, "tail");  // a batch filled to its reservation still grows
  EXPECT_EQ(moved.payload(100), "tail");
}

// Small batches keep their per-message arrays in one block, large ones an
// array each: every way a batch moves between the two (grown one message
// at a time, reserved past it at once, joined, trimmed back, moved) keeps
// every column of every message.
TEST(ColumnsTest, ColumnsSurviveEveryGrowthAndTrim) {
  const auto fill = [](Columns& c, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      c.Append(i % 7, i, int64_t{i} * 3, -int64_t{i}, std::string(i % 4, static_cast<char>('a' + i % 26)));
    }
  };
  const auto check = [](const Columns& c, uint32_t from, uint32_t count) {
    ASSERT_EQ(c.size(), count);
    ASSERT_EQ(c.payload_offsets()[0], 0u);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t i = from + k;
      ASSERT_EQ(c.stream_id()[k], i % 7) << k;
      ASSERT_EQ(c.seq()[k], i) << k;
      ASSERT_EQ(c.ts_ns()[k], int64_t{i} * 3) << k;
      ASSERT_EQ(c.rx_ns()[k], -int64_t{i}) << k;
      ASSERT_EQ(c.payload(k), std::string(i % 4, static_cast<char>('a' + i % 26))) << k;
    }
  };
  struct Case {
    uint32_t count;
    std::size_t reserve;  // 0: grown one message at a time
  };
  for (const Case& c : {Case{10, 0}, Case{10, 10}, Case{5000, 0}, Case{5000, 5000},
                        Case{4096, 4096}, Case{4097, 0}, Case{3000, 9000}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " messages, reserved " << c.reserve);
    Columns cols;
    if (c.reserve != 0) cols.Reserve(c.reserve, 0);
    fill(cols, 0, c.count);
    check(cols, 0, c.count);

    Columns joined;
    joined.AppendFrom(cols, 0, c.count / 2);
    joined.AppendFrom(cols, c.count / 2, c.count);
    check(joined, 0, c.count);

    Columns part;
    part.AppendFrom(cols, 1, 4);
    part.Trim();
    check(part, 1, 3);
    fill(part, 4, 6000);  // grows out of a trimmed block
    check(part, 1, 5999);

    cols.Trim();
    check(cols, 0, c.count);
    Columns moved(std::move(cols));
    check(moved, 0, c.count);
    moved = std::move(part);
    check(moved, 1, 5999);
    moved.Trim();
    check(moved, 1, 5999);
  }
  Columns emptied;
  emptied.Reserve(10, 0);
  emptied.Trim();
  EXPECT_EQ(emptied.payload_offsets()[0], 0u);
  fill(emptied, 0, 3);
  check(emptied, 0, 3);
}

// A stuffed, delimited record for the raw frame `frame`.
Bytes Record(const std::string& frame) {
  Bytes record = wire::CobsEncode(frame);
  record.push_back(0);
  return record;
}

// A raw frame with the given header bytes and payload under a good CRC.
std::string FrameWithHeader(const std::string& header, const std::string& payload) {
  std::string frame(1, static_cast<char>(header.size()));
  frame += header;
  frame += payload;
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

// A payload of `n` bytes with zeros at its ends and every 97th byte, so
// that the stuffed record has blocks ending at the header's last byte and
// runs of 254 bytes.
std::string ZeroedPayload(std::size_t n, char fill) {
  std::string payload(n, fill);
  for (std::size_t i = 0; i < n; i += 97) payload[i] = '\0';
  if (n != 0) payload[n - 1] = '\0';
  return payload;
}

// A payload goes straight into the batch's block: the header is put aside,
// whichever COBS block it ends in. Headers of every length the length byte
// allows (the long ones carry an unknown field, which the general header
// parser skips) and payloads around the 254-byte block size decode into
// columns exactly as into Messages.
TEST(ColumnsTest, LongHeadersAndBlockBoundaries) {
  Bytes stream;
  std::vector<uint32_t> seqs;
  uint32_t seq = 0;
  for (std::size_t header_len : {0u, 1u, 2u, 13u, 135u, 200u, 253u, 254u, 255u}) {
    for (std::size_t payload_len : {0u, 1u, 252u, 253u, 254u, 255u, 509u, 3000u}) {
      ++seq;
      // stream_id 1 (08 01), seq (10 nn, a zero byte when seq % 128 == 0),
      // then field 15 (length-delimited: 7A, a varint length, the bytes)
      // filling the header.
      std::string header;
      if (header_len >= 13) {
        header = {0x08, 0x01, 0x10, static_cast<char>(seq & 0x7F), 0x7A};
        const std::size_t two_byte_len = header_len - header.size() - 2;
        const std::size_t pad = two_byte_len >= 128 ? two_byte_len : header_len - header.size() - 1;
        if (pad >= 128) {
          header += {static_cast<char>(0x80 | (pad & 0x7F)), static_cast<char>(pad >> 7)};
        } else {
          header.push_back(static_cast<char>(pad));
        }
        for (std::size_t i = 0; i < pad; ++i) header.push_back(static_cast<char>(i % 7 ? i : 0));
      } else {
        header.assign(header_len, '\0');  // 0: an empty header; 1, 2: zeros, not a Header
      }
      Append(stream, Record(FrameWithHeader(header, ZeroedPayload(payload_len, 'p'))));
      seqs.push_back(seq);
    }
  }
  std::vector<Message> messages;
  std::string message_log;
  {
    CerrCapture capture;
    ASSERT_EQ(DecodeRecords(stream.data(), stream.size(), &messages), stream.size());
    message_log = capture.str();
  }
  Columns cols;
  std::string column_log;
  {
    CerrCapture capture;
    ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &cols), stream.size());
    column_log = capture.str();
  }
  EXPECT_EQ(column_log, message_log);
  // All but the headers of one and two zero bytes parse (field 0 is no field).
  EXPECT_EQ(messages.size(), 7u * 8u);
  ASSERT_EQ(cols.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) ExpectSame(cols, i, messages[i]);
  EXPECT_EQ(cols.payload_offsets()[cols.size()], cols.payload_bytes());
}

// A damaged record leaves nothing in the batch, wherever it stands: the
// batch equals the one decoded from the stream without it, byte for byte of
// its payload block, and the same line is logged as for Messages.
TEST(ColumnsTest, DamagedRecordsLeaveNoTrace) {
  const std::string good_frame = wire::EncodeFrame(MakeMessage(1, 2, ZeroedPayload(600, 'g')));
  std::string crc_in_payload = good_frame;
  crc_in_payload[crc_in_payload.size() - 100] ^= 0x01;
  std::string crc_in_header = good_frame;
  crc_in_header[2] ^= 0x01;
  std::string big_altered = wire::EncodeFrame(MakeMessage(3, 4, std::string(70000, 'b')));
  big_altered[big_altered.size() - 3] ^= 0x10;
  const std::string truncated = good_frame.substr(0, good_frame.size() - 2);
  const std::string extended = good_frame + "x";
  std::string long_length = good_frame.substr(0, 40);
  long_length[0] = static_cast<char>(0xFF);  // a 255-byte header in a 40-byte frame
  const struct {
    const char* name;
    Bytes record;
    const char* line;
  } kCases[] = {
      {"bad COBS", {0x09, 1, 2, 3, 0}, "kavro-schema: COBS decode failed (4 bytes)\n"},
      {"code past the end after a good header", {0x03, 0x01, 0x08, 0x20, 1, 0},
       "kavro-schema: COBS decode failed (5 bytes)\n"},
      {"decodes to 2 bytes", {0x01, 0x01, 0x01, 0},
       "kavro-schema: frame decode dropped: frame_too_short\n"},
      {"header length past the end", {0x02, 0x09, 0x01, 0x01, 0},
       "kavro-schema: frame decode dropped: header_len_overflow\n"},
      {"255-byte header length, 40 bytes", Record(long_length),
       "kavro-schema: frame decode dropped: header_len_overflow\n"},
      {"payload byte altered", Record(crc_in_payload),
       "kavro-schema: frame decode dropped: crc_mismatch\n"},
      {"header byte altered", Record(crc_in_header),
       "kavro-schema: frame decode dropped: crc_mismatch\n"},
      {"70000-byte payload altered", Record(big_altered),
       "kavro-schema: frame decode dropped: crc_mismatch\n"},
      {"truncated", Record(truncated), "kavro-schema: frame decode dropped: crc_mismatch\n"},
      {"over-long by a byte", Record(extended),
       "kavro-schema: frame decode dropped: crc_mismatch\n"},
      {"not a Header", Record(FrameWithHeader(std::string("\x08\x80", 2), "zz")),
       "kavro-schema: frame decode dropped: header_parse_error\n"},
  };
  const Bytes before = Record(wire::EncodeFrame(MakeMessage(5, 6, "before")));
  const Bytes after = Record(wire::EncodeFrame(MakeMessage(7, 8, "after")));
  Bytes clean = before;
  Append(clean, after);
  Columns expected;
  ASSERT_EQ(DecodeRecordsToColumns(clean.data(), clean.size(), &expected), clean.size());
  const std::string expected_block(reinterpret_cast<const char*>(expected.payloads()),
                                   expected.payload_bytes());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Between good records, then last, where only the room past the batch
    // was written.
    for (const bool last : {false, true}) {
      SCOPED_TRACE(last);
      Bytes stream = before;
      if (!last) Append(stream, c.record);
      Append(stream, after);
      if (last) Append(stream, c.record);
      std::vector<Message> messages;
      std::string message_log;
      {
        CerrCapture capture;
        DecodeRecords(stream.data(), stream.size(), &messages);
        message_log = capture.str();
      }
      Columns got;
      DecodeTally tally;
      CerrCapture capture;
      ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &got, 0, &tally),
                stream.size());
      EXPECT_EQ(capture.str(), c.line);
      EXPECT_EQ(capture.str(), message_log);
      EXPECT_EQ(tally.records, 2u);
      EXPECT_EQ(tally.damaged(), 1u);
      ASSERT_EQ(got.size(), 2u);
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.payloads()), got.payload_bytes()),
                expected_block);
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got.payload_offsets()[i + 1], expected.payload_offsets()[i + 1]);
        ExpectSame(got, i, messages[i]);
      }
    }
  }
}

// The sink's side of decoding in place: each record is offered room of its
// own length, and a good frame's payload arrives at exactly that place.
TEST(ColumnsTest, SinkSeesPayloadsInTheRoomItGave) {
  class RoomSink final : public FrameSink {
   public:
    uint8_t* PayloadRoom(std::size_t record_bytes) override {
      room_.assign(record_bytes, 0xEE);
      return room_.data();
    }
    void Accept(const wire::FrameView& frame) override {
      in_place.push_back(reinterpret_cast<const uint8_t*>(frame.payload.data()) == room_.data());
      payloads.emplace_back(frame.payload);
    }
    std::vector<bool> in_place;
    std::vector<std::string> payloads;

   private:
    Bytes room_;
  };
  Bytes stream;
  const std::vector<std::string> sent = {"", std::string(1, '\0'), "abc", ZeroedPayload(700, 'q')};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Append(stream, EncodeFramed(MakeMessage(static_cast<uint32_t>(i), 0, sent[i])));
  }
  RoomSink sink;
  ASSERT_EQ(DecodeRecords(stream.data(), stream.size(), &sink), stream.size());
  EXPECT_EQ(sink.payloads, sent);
  EXPECT_EQ(sink.in_place, std::vector<bool>(sent.size(), true));
}

// A large payload block outlives its batch for the next one: a batch made
// after another was destroyed decodes into the same block, and the bytes
// come out right.
TEST(ColumnsTest, FreedPayloadBlocksAreReused) {
  Bytes stream;
  std::vector<Message> messages;
  for (uint32_t i = 0; i < 24; ++i) {
    messages.push_back(MakeMessage(i, i, std::string(65536, static_cast<char>('a' + i))));
    Append(stream, EncodeFramed(messages.back()));
  }
  const uint8_t* first = nullptr;
  const uint8_t* second = nullptr;
  {
    Columns a;
    ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &a), stream.size());
    first = a.payloads();
    Columns held;  // a second batch while the first lives: a block of its own
    ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &held), stream.size());
    second = held.payloads();
    EXPECT_NE(second, first);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Columns b;
    ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &b), stream.size());
    EXPECT_TRUE(b.payloads() == first || b.payloads() == second);
    ASSERT_EQ(b.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) ExpectSame(b, i, messages[i]);
  }
}

// Header shapes and payload sizes around what the short-record path takes
// and declines: fields left out (zero), varints of one to ten bytes, negative
// timestamps, headers the encoder does not write, payloads with and without
// zero bytes up to past one COBS block. Each frame is checked in a stream
// and as the stream's last record (read from a copy there); the batch, the
// counts and the log must be those of the general decoder.
TEST(ColumnsTest, ShortRecordPathAgreesWithTheGeneralDecoder) {
  struct Shape {
    uint32_t stream_id, seq;
    int64_t seconds;
    int32_t nanos;
  };
  const Shape kShapes[] = {
      {3, 1234, 1700000000, 123456789},  // what the encoders write all day
      {0, 7, 1700000000, 5},             // stream 0: no field 1
      {9, 0, 1, 0},                      // seq 0 and nanos 0 left out
      {0, 0, 0, 0},                      // an empty timestamp
      {UINT32_MAX, UINT32_MAX, (int64_t{1} << 56) - 1, INT32_MAX},  // longest taken
      {1, 2, int64_t{1} << 56, 0},       // nine-byte seconds: declined
      {1, 2, INT64_MAX, 999999999},
      {1, 2, -1, 0},                     // ten-byte negative seconds
      {1, 2, 5, -1},                     // ten-byte negative nanos
      {1, 2, INT64_MIN, INT32_MIN},
  };
  std::vector<std::string> frames;
  for (const Shape& s : kShapes) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 200u, 226u, 227u, 228u, 250u, 300u}) {
      for (const bool zeros : {false, true}) {
        Message m = MakeMessage(s.stream_id, s.seq, zeros ? ZeroedPayload(n, 'z') : std::string(n, 'q'));
        m.ts_seconds = s.seconds;
        m.ts_nanos = s.nanos;
        frames.push_back(wire::EncodeFrame(m));
      }
    }
  }
  // Headers of the right fields in another order, repeated, with an unknown
  // field, or cut short, under good CRCs.
  for (const char* header : {"\x10\x02\x08\x01", "\x08\x01\x08\x02", "\x08\x01\x20\x05",
                             "\x08\x81", "\x1a\x05\x08\x01", "\x08\x80\x80\x80\x80\x10"}) {
    frames.push_back(FrameWithHeader(header, "payload"));
  }
  std::string bad_crc = wire::EncodeFrame(MakeMessage(1, 2, "crc"));
  bad_crc[3] ^= 0x04;
  frames.push_back(bad_crc);

  CerrCapture quiet;
  for (const std::string& frame : frames) {
    SCOPED_TRACE(testing::PrintToString(frame));
    const Bytes good = Record(wire::EncodeFrame(MakeMessage(4, 4, "neighbour")));
    for (const bool last : {false, true}) {
      Bytes stream = good;
      Append(stream, Record(frame));
      if (!last) Append(stream, good);
      Columns fast;
      Columns general;
      DecodeTally fast_tally;
      DecodeTally general_tally;
      std::string fast_log;
      std::string general_log;
      {
        CerrCapture capture;
        ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &fast, 77, &fast_tally),
                  stream.size());
        fast_log = capture.str();
      }
      {
        CerrCapture capture;
        ASSERT_EQ(columns_impl::DecodeGeneral(stream.data(), stream.size(), &general, 77,
                                              &general_tally),
                  stream.size());
        general_log = capture.str();
      }
      EXPECT_EQ(fast_log, general_log);
      EXPECT_EQ(fast_tally.records, general_tally.records);
      EXPECT_EQ(fast_tally.damaged_crc, general_tally.damaged_crc);
      EXPECT_EQ(fast_tally.damaged_header, general_tally.damaged_header);
      ASSERT_EQ(fast.size(), general.size());
      for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast.stream_id()[i], general.stream_id()[i]);
        EXPECT_EQ(fast.seq()[i], general.seq()[i]);
        EXPECT_EQ(fast.ts_ns()[i], general.ts_ns()[i]);
        EXPECT_EQ(fast.rx_ns()[i], 77);
        EXPECT_EQ(fast.payload(i), general.payload(i));
      }
    }
  }
}

// A header time beyond the 64-bit nanosecond range saturates on the
// short-record path and on the general decoder alike, and in the message
// path's arithmetic too: the frame is still a message.
TEST(ColumnsTest, TimestampsBeyondTheRangeSaturateOnEveryPath) {
  const struct {
    int64_t seconds;
    int32_t nanos;
    int64_t ns;
  } kCases[] = {
      {100000000000, 0, INT64_MAX},                // short enough for the fast path
      {(int64_t{1} << 56) - 1, INT32_MAX, INT64_MAX},
      {9223372036, 854775807, INT64_MAX},
      {9223372036, 854775808, INT64_MAX},
      {9223372037, INT32_MIN, 9223372034852516352},
      {-9223372036, -854775809, INT64_MIN},        // negative: the general decoder only
      {INT64_MIN, 0, INT64_MIN},
      {1700000000, 5, 1700000000000000005},
  };
  Bytes stream;
  for (const auto& c : kCases) {
    Message m = MakeMessage(1, 2, "p");
    m.ts_seconds = c.seconds;
    m.ts_nanos = c.nanos;
    Append(stream, Record(wire::EncodeFrame(m)));
  }
  Columns fast;
  Columns general;
  std::vector<Message> messages;
  ASSERT_EQ(DecodeRecordsToColumns(stream.data(), stream.size(), &fast, 1), stream.size());
  ASSERT_EQ(columns_impl::DecodeGeneral(stream.data(), stream.size(), &general, 1), stream.size());
  ASSERT_EQ(DecodeRecords(stream.data(), stream.size(), &messages), stream.size());
  ASSERT_EQ(fast.size(), std::size(kCases));
  ASSERT_EQ(general.size(), std::size(kCases));
  ASSERT_EQ(messages.size(), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << kCases[i].seconds << " s " << kCases[i].nanos << " ns");
    EXPECT_EQ(fast.ts_ns()[i], kCases[i].ns);
    EXPECT_EQ(general.ts_ns()[i], kCases[i].ns);
    // The message keeps the header's parts as they were.
    EXPECT_EQ(messages[i].ts_seconds, kCases[i].seconds);
    EXPECT_EQ(messages[i].ts_nanos, kCases[i].nanos);
  }
}

// The short-record path itself: it takes every frame the encoder writes
// with the shape it knows (else the common case silently costs the general
// decoder's time), and whatever it takes of a record changed in any one
// byte, the general decoder takes with the same fields and payload. Its
// adds-and-shifts form (what processors with a slow PEXT run) takes exactly
// the same records, with the same fields.
TEST(ColumnsTest, ShortRecordPathTakesOnlyWhatTheGeneralDecoderTakes) {
  if (!wire::SmallRecordPathAvailable()) GTEST_SKIP() << "the processor lacks what the path needs";
  alignas(16) uint8_t scratch[wire::kSmallRecordScratchBytes] = {};
  std::vector<Bytes> records;
  for (std::size_t n : {0u, 16u, 40u, 230u}) {
    for (const bool zeros : {false, true}) {
      Message m = MakeMessage(5, 300 + static_cast<uint32_t>(n),
                              zeros ? ZeroedPayload(n, 'r') : std::string(n, 'r'));
      m.ts_seconds = 1700000000;
      m.ts_nanos = 250000000;
      Bytes record = wire::CobsEncode(wire::EncodeFrame(m));
      ASSERT_LE(record.size(), wire::kSmallRecordMaxBytes);
      Bytes padded = record;
      padded.resize(record.size() + wire::kSmallRecordReadPast, 0x55);
      wire::FrameView got;
      ASSERT_TRUE(wire::DecodeSmallRecord(padded.data(), record.size(), scratch, &got)) << n;
      EXPECT_EQ(got.seq, m.seq);
      EXPECT_EQ(got.payload, m.payload.str());
      records.push_back(record);
    }
  }
  // Every byte of each frame changed (its CRC made good again, so that the
  // header's checks decide), and every byte of each stuffed record changed
  // (so that the COBS checks and the CRC decide).
  std::vector<Bytes> changed_records;
  for (const Bytes& record : records) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(wire::CobsDecodeRecord(
        std::string_view(reinterpret_cast<const char*>(record.data()), record.size()), &frame));
    for (std::size_t at = 0; at < record.size(); ++at) {
      for (const uint8_t value : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x08}, uint8_t{0x10},
                                  uint8_t{0x1A}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF},
                                  static_cast<uint8_t>(record[at] ^ 0x01)}) {
        Bytes changed = record;
        changed[at] = value;
        changed_records.push_back(changed);
        if (at + 2 < frame.size()) {
          std::string f(frame.begin(), frame.end());
          f[at] = static_cast<char>(value);
          changed_records.push_back(wire::CobsEncode(FrameWithHeader(
              f.substr(1, static_cast<uint8_t>(f[0])),
              f.size() >= 3u + static_cast<uint8_t>(f[0])
                  ? f.substr(1 + static_cast<uint8_t>(f[0]), f.size() - 3 - static_cast<uint8_t>(f[0]))
                  : std::string())));
        }
      }
    }
  }
  std::size_t taken = 0;
  alignas(16) uint8_t scratch_shifts[wire::kSmallRecordScratchBytes] = {};
  for (const Bytes& record : records) changed_records.push_back(record);
  for (Bytes changed : changed_records) {
    const std::size_t n = changed.size();
    if (n > wire::kSmallRecordMaxBytes) continue;
    changed.resize(n + wire::kSmallRecordReadPast, 0xAA);
    wire::FrameView fast;
    wire::FrameView shifts;
    const bool by_shifts = wire::DecodeSmallRecordShifts(changed.data(), n, scratch_shifts, &shifts);
    const bool by_chosen = wire::DecodeSmallRecord(changed.data(), n, scratch, &fast);
    ASSERT_EQ(by_chosen, by_shifts) << testing::PrintToString(changed);
    if (!by_chosen) continue;
    ++taken;
    SCOPED_TRACE(testing::PrintToString(changed));
    EXPECT_EQ(fast.stream_id, shifts.stream_id);
    EXPECT_EQ(fast.seq, shifts.seq);
    EXPECT_EQ(fast.ts_seconds, shifts.ts_seconds);
    EXPECT_EQ(fast.ts_nanos, shifts.ts_nanos);
    EXPECT_EQ(fast.payload, shifts.payload);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(wire::CobsDecodeRecord(
        std::string_view(reinterpret_cast<const char*>(changed.data()), n), &frame));
    wire::FrameView general;
    ASSERT_EQ(wire::ViewFrame(std::string_view(reinterpret_cast<const char*>(frame.data()),
                                               frame.size()),
                              &general),
              wire::FrameStatus::kOk);
    EXPECT_EQ(fast.stream_id, general.stream_id);
    EXPECT_EQ(fast.seq, general.seq);
    EXPECT_EQ(fast.ts_seconds, general.ts_seconds);
    EXPECT_EQ(fast.ts_nanos, general.ts_nanos);
    EXPECT_EQ(fast.payload, general.payload);
  }
  EXPECT_GT(taken, records.size());  // the unchanged values among the changes
}

}  // namespace
}  // namespace kavro_schema::transport
