#include "transport/columns.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/cobs.h"
#include "codec/frame.h"
#include "test_util.h"
#include "transport/framing.h"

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

}  // namespace
}  // namespace kavro_schema::transport
