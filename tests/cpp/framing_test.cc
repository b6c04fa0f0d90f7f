/*
 * Checks the stream layer that turns messages into COBS records, each ended by a zero byte, and
 * takes them back out of a growing byte buffer. The tests build streams from EncodeFramed output
 * and hand-made records, then pass them to ExtractFrames, which erases what it consumed from the
 * caller's buffer, or to DecodeRecords, which leaves the input alone and returns the count
 * consumed. An unfinished tail has to stay in the buffer until later bytes complete it. Damaged
 * records are observed through captured stderr lines and tally counters.
 */
#include <kavro_schema/transport/framing.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/crc16.h>
#include <kavro_schema/codec/frame.h>
#include "test_util.h"

namespace kavro_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using testing_util::CerrCapture;
using testing_util::MakeMessage;
using wire::Message;

// The two arguments must be different vectors, because insert may not take iterators into the
// vector it is growing.
void Append(Bytes& buf, const Bytes& more) { buf.insert(buf.end(), more.begin(), more.end()); }

TEST(FramingTest, EncodeFramedVectors) {
  Message example;
  example.stream_id = 1;
  example.seq = 2;
  example.ts_seconds = 3;
  example.ts_nanos = 4;
  example.payload = wire::Payload::Copy("abc");
  // The 16 frame bytes contain no zero, so they form one COBS block with code 0x11 (16 + 1),
  // followed by the delimiter.
  EXPECT_EQ(EncodeFramed(example),
            (Bytes{0x11, 0x0A, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x04, 0x08, 0x03, 0x10, 0x04, 0x61,
                   0x62, 0x63, 0x60, 0x8A, 0x00}));
  // The frame 02 1A 00 44 4E has a zero in the middle. It splits into two blocks of two bytes,
  // each with code 0x03, and the second code stands where the zero was.
  EXPECT_EQ(EncodeFramed(Message{}), (Bytes{0x03, 0x02, 0x1A, 0x03, 0x44, 0x4E, 0x00}));
}

TEST(FramingTest, EncodeFramedEndsWithItsOnlyZero) {
  const Bytes framed = EncodeFramed(MakeMessage(0, 0, std::string(1000, '\0')));
  ASSERT_FALSE(framed.empty());
  EXPECT_EQ(framed.back(), 0);
  // The loop stops before the last byte, which is the delimiter. A zero anywhere earlier would
  // make a reader cut the record in two.
  for (std::size_t i = 0; i + 1 < framed.size(); ++i) ASSERT_NE(framed[i], 0) << i;
}

TEST(FramingTest, KeepsUnfinishedRecordForTheNextCall) {
  const Bytes third = EncodeFramed(MakeMessage(3, 3, "third"));
  Bytes buf = EncodeFramed(MakeMessage(1, 1, "first"));
  Append(buf, EncodeFramed(MakeMessage(2, 2, "second")));
  const std::size_t half = third.size() / 2;
  // Half of a record holds no zero, since its only one is the last byte, so the reader can't take
  // it for a complete record.
  buf.insert(buf.end(), third.begin(), third.begin() + static_cast<long>(half));

  std::vector<Message> got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.str(), "first");
  EXPECT_EQ(got[1].payload.str(), "second");
  // The buffer must now hold exactly the leftover half, moved to its front, or the bytes appended
  // next would not complete the record.
  EXPECT_EQ(buf, Bytes(third.begin(), third.begin() + static_cast<long>(half)));

  buf.insert(buf.end(), third.begin() + static_cast<long>(half), third.end());
  got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stream_id, 3u);
  EXPECT_EQ(got[0].payload.str(), "third");
  EXPECT_TRUE(buf.empty());
}

TEST(FramingTest, DecodeRecordsLeavesItsInputAsItWas) {
  CerrCapture capture;
  Bytes stream = EncodeFramed(MakeMessage(1, 1, "first"));
  Append(stream, Bytes{0x09, 1, 2, 0});  // bad COBS
  Append(stream, Bytes{0, 0});           // empty records
  Append(stream, EncodeFramed(MakeMessage(2, 2, "second")));
  const std::size_t complete = stream.size();
  Append(stream, Bytes{0x05, 1, 2});  // unfinished
  const Bytes before = stream;

  std::vector<Message> got(1);  // appended to, not replaced
  // The return value counts bytes through the last delimiter, including damaged and empty records,
  // so the caller knows where the unfinished tail starts.
  EXPECT_EQ(DecodeRecords(stream.data(), stream.size(), &got), complete);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].payload.str(), "first");
  EXPECT_EQ(got[2].payload.str(), "second");
  EXPECT_EQ(stream, before);
  // One line for the whole stream: the bad record's code 9 promises eight more bytes and two
  // follow. Empty records and the unfinished tail log nothing.
  EXPECT_EQ(capture.str(), "kavro-schema: COBS decode failed (3 bytes)\n");

  // Resuming at the tail finds no delimiter, so nothing is consumed and the tail would be kept.
  EXPECT_EQ(DecodeRecords(before.data() + complete, before.size() - complete, &got), 0u);
  EXPECT_EQ(DecodeRecords(nullptr, 0, &got), 0u);
  EXPECT_EQ(got.size(), 3u);
}

TEST(FramingTest, BuffersWithoutRecords) {
  CerrCapture capture;
  Bytes no_zero = {0x05, 0x01, 0x02, 0x03};
  EXPECT_TRUE(ExtractFrames(no_zero).empty());
  EXPECT_EQ(no_zero, (Bytes{0x05, 0x01, 0x02, 0x03}));

  Bytes zeros(10, 0);
  EXPECT_TRUE(ExtractFrames(zeros).empty());
  // Empty records yield no message but are still consumed; otherwise a run of zeros would stay in
  // the buffer.
  EXPECT_TRUE(zeros.empty());

  Bytes empty;
  EXPECT_TRUE(ExtractFrames(empty).empty());
  EXPECT_EQ(capture.str(), "");
}

// The result is reserved for the messages the buffer can hold, not for every
// zero byte: 4 MiB of zeros once reserved 4 M messages.
TEST(FramingTest, ReservationIsBoundedByTheSmallestRecord) {
  Bytes zeros(4u << 20, 0);
  // Saved before the call, because ExtractFrames empties the buffer.
  const std::size_t size = zeros.size();
  EXPECT_LE(ExtractFrames(zeros).capacity(), size / kMinRecordBytes);

  // The bound still covers a stream of the shortest frames exactly.
  // A frame with an empty header and no payload: H = 0 and the CRC.
  std::string frame(1, '\0');
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  Bytes record = wire::CobsEncode(frame);
  record.push_back(0);
  // The frame 00 plus two CRC bytes encodes as 01 03 and the CRC, four bytes, and the delimiter
  // makes five. If a shorter valid record became possible, the reservation bound would be too low.
  ASSERT_EQ(record.size(), kMinRecordBytes);
  Bytes shortest;
  for (int i = 0; i < 1000; ++i) shortest.insert(shortest.end(), record.begin(), record.end());
  EXPECT_EQ(ExtractFrames(shortest).size(), 1000u);
}

TEST(FramingTest, DamagedRecordsAreLoggedAndSkipped) {
  const wire::Message good1 = MakeMessage(1, 1, "one");
  const wire::Message good2 = MakeMessage(2, 2, "two");
  std::string altered = wire::EncodeFrame(MakeMessage(9, 9, "payload"));
  // Counting from the end, two CRC bytes and the final 'd' come first, so this hits the second 'a'
  // and turns it into 'A'.
  altered[altered.size() - 4] ^= 0x20;  // payload byte changed after the CRC
  Bytes crc_record = wire::CobsEncode(altered);
  crc_record.push_back(0);
  // A one-byte header of wire type 7, which no field has, under a good CRC.
  std::string bad_header = {0x01, 0x07};
  const uint16_t crc = wire::Crc16(bad_header.data(), bad_header.size());
  bad_header.push_back(static_cast<char>(crc & 0xFF));
  bad_header.push_back(static_cast<char>(crc >> 8));
  Bytes header_record = wire::CobsEncode(bad_header);
  header_record.push_back(0);

  // Each record fails at a different stage. For example, 02 09 01 01 decodes to 09 00 00, whose
  // header length 9 plus 3 exceeds the three bytes present, so it is refused for length before its
  // CRC matters.
  const struct {
    const char* name;
    Bytes damaged;
    std::string line;
    uint64_t DecodeTally::*reason;  // the one counter the record adds to
  } kCases[] = {
      {"bad COBS, 7 bytes", {0x09, 1, 2, 3, 4, 5, 6, 0x00},
       "kavro-schema: COBS decode failed (7 bytes)\n", &DecodeTally::damaged_cobs},
      {"decodes to 2 bytes", {0x01, 0x01, 0x01, 0x00},
       "kavro-schema: frame decode dropped: frame_too_short\n", &DecodeTally::damaged_too_short},
      {"payload altered", crc_record, "kavro-schema: frame decode dropped: crc_mismatch\n",
       &DecodeTally::damaged_crc},
      {"header length past the end", {0x02, 0x09, 0x01, 0x01, 0x00},
       "kavro-schema: frame decode dropped: header_len_overflow\n",
       &DecodeTally::damaged_header_len},
      {"header not a Header", header_record,
       "kavro-schema: frame decode dropped: header_parse_error\n", &DecodeTally::damaged_header},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes buf = EncodeFramed(good1);
    Append(buf, c.damaged);
    Append(buf, EncodeFramed(good2));
    const std::size_t total = buf.size();
    // Created anew for each case, so the comparison sees only the line this record causes.
    CerrCapture capture;
    DecodeTally tally;
    tally.records = 10;  // added to, not overwritten
    const std::vector<Message> got = ExtractFrames(buf, &tally);
    EXPECT_EQ(capture.str(), c.line);
    // Only the two good records are added to the starting 10; the damaged one is counted
    // separately.
    EXPECT_EQ(tally.records, 12u);
    EXPECT_EQ(tally.damaged(), 1u);
    // Together with a damaged total of 1, this shows that no other reason was counted as well.
    EXPECT_EQ(tally.*c.reason, 1u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload.str(), "one");
    EXPECT_EQ(got[1].payload.str(), "two");
    EXPECT_TRUE(buf.empty()) << total;
  }
}

// Feeding the same stream byte by byte, or cut at random points, yields the
// same messages as feeding it whole.
TEST(FramingTest, ChunkingDoesNotChangeTheResult) {
  std::mt19937 rng(99);
  std::vector<Message> sent;
  Bytes stream;
  for (uint32_t i = 0; i < 60; ++i) {
    std::string payload(rng() % 700, '\0');
    // At least about a quarter of the payload bytes are zero, so the escaping is exercised
    // throughout.
    for (auto& ch : payload) ch = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    sent.push_back(MakeMessage(i % 5, i, payload));
    Append(stream, EncodeFramed(sent.back()));
    if (i % 7 == 0) stream.push_back(0);  // empty records are skipped
  }
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    Bytes buf;
    std::vector<Message> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      // Mode 0 offers the whole stream, mode 1 a single byte, and mode 2 between 1 and 300 bytes.
      // The next line trims the last piece to what remains.
      std::size_t n = mode == 0 ? stream.size() : mode == 1 ? 1 : 1 + rng() % 300;
      n = std::min(n, stream.size() - pos);
      buf.insert(buf.end(), stream.begin() + static_cast<long>(pos),
                 stream.begin() + static_cast<long>(pos + n));
      pos += n;
      for (auto& m : ExtractFrames(buf)) got.push_back(std::move(m));
    }
    // The stream ends with a delimiter, so nothing may be left over however it was cut.
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The sequence number equals the index, so a lost, repeated or reordered message shows up
      // here.
      EXPECT_EQ(got[i].seq, sent[i].seq);
      EXPECT_EQ(got[i].stream_id, sent[i].stream_id);
      EXPECT_EQ(got[i].ts_seconds, sent[i].ts_seconds);
      EXPECT_EQ(got[i].payload.str(), sent[i].payload.str());
    }
  }
}

}  // namespace
}  // namespace kavro_schema::transport
