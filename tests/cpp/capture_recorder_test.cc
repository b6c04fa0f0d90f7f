// The native recording: the pcapng blocks byte for byte, an endpoint's
// packets in receive order with damaged records between its messages, a
// writer that falls behind counting what it could not keep (in its figures
// and in the capture's statistics), and a write that fails.
#include <kavro_schema/transport/capture_recorder.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/link_group.h>
#include "test_util.h"
#include "transport/pcapng_blocks.h"

namespace kavro_schema::transport {
namespace {

using testing_util::MakeMessage;
using testing_util::WaitUntil;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The blocks as the captures written so far have them (the Python writer's
// output for the same calls), option by option; the statistics block's two
// times as the pcapng format lays a timestamp out.
TEST(PcapngBlocksTest, MatchTheCapturesWrittenSoFar) {
  std::string out;
  pcapng::AppendSectionHeader(&out, "kavro-schema");
  EXPECT_EQ(Hex(out),
            "0a 0d 0d 0a 30 00 00 00 4d 3c 2b 1a 01 00 00 00 ff ff ff ff ff ff ff ff "
            "04 00 0c 00 6b 61 76 72 6f 2d 73 63 68 65 6d 61 00 00 00 00 30 00 00 00");
  out.clear();
  pcapng::AppendInterface(&out, kCaptureLinkType, "dev", "fmt; device dev");
  EXPECT_EQ(Hex(out),
            "01 00 00 00 3c 00 00 00 93 00 00 00 00 00 00 00 02 00 03 00 64 65 76 00 "
            "09 00 01 00 09 00 00 00 01 00 0f 00 66 6d 74 3b 20 64 65 76 69 63 65 20 "
            "64 65 76 00 00 00 00 00 3c 00 00 00");
  out.clear();
  // No options: no end-of-options either.
  pcapng::AppendPacket(&out, 0, 0x0102030405060708, "abcde", "");
  EXPECT_EQ(Hex(out),
            "06 00 00 00 28 00 00 00 00 00 00 00 04 03 02 01 08 07 06 05 05 00 00 00 "
            "05 00 00 00 61 62 63 64 65 00 00 00 28 00 00 00");
  out.clear();
  pcapng::AppendPacket(&out, 0, 0x0102030405060708, "abcde", "damaged record: crc");
  EXPECT_EQ(Hex(out),
            "06 00 00 00 44 00 00 00 00 00 00 00 04 03 02 01 08 07 06 05 05 00 00 00 "
            "05 00 00 00 61 62 63 64 65 00 00 00 01 00 13 00 64 61 6d 61 67 65 64 20 "
            "72 65 63 6f 72 64 3a 20 63 72 63 00 00 00 00 00 44 00 00 00");
  out.clear();
  // The start and end times as a packet's timestamp: the high word, then the
  // low word (each little-endian), which is how Wireshark reads them.
  pcapng::AppendStatistics(&out, 0, 0x0000000100000002, 0x0102030405060708, 0x1112131415161718,
                           3, 4, 5);
  EXPECT_EQ(Hex(out),
            "05 00 00 00 58 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 02 00 08 00 "
            "04 03 02 01 08 07 06 05 03 00 08 00 14 13 12 11 18 17 16 15 04 00 08 00 "
            "03 00 00 00 00 00 00 00 05 00 08 00 04 00 00 00 00 00 00 00 08 00 08 00 "
            "05 00 00 00 00 00 00 00 00 00 00 00 58 00 00 00");
}

// The frame a packet holds is the encoder's, for every header shape: fields
// at zero left out, the longest varints, negative times (ten-byte nanos),
// payloads that need padding and none.
TEST(PcapngBlocksTest, FramePacketHoldsTheEncodersFrame) {
  struct Case {
    uint32_t stream_id;
    uint32_t seq;
    int64_t ts_ns;
    std::string payload;
  };
  const Case cases[] = {
      {0, 0, 0, ""},
      {1, 2, 3, "x"},
      {0xFFFFFFFF, 0xFFFFFFFF, INT64_MAX, std::string(301, 'p')},
      {7, 0, -1, "ab"},
      {0, 9, -1500000000, "abc"},
      {127, 128, INT64_MIN + 1, "abcd"},
      {5, 6, 1700000000123456789, std::string(16, '\0')},
      {5, 6, 2000000000, "round seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts_ns);
    wire::Message m = MakeMessage(c.stream_id, c.seq, c.payload);
    m.ts_seconds = c.ts_ns / 1000000000;
    m.ts_nanos = static_cast<int32_t>(c.ts_ns % 1000000000);
    const std::string frame = wire::EncodeFrame(m);
    std::string out;
    pcapng::AppendFramePacket(&out, 3, 42, c.stream_id, c.seq, c.ts_ns, c.payload);
    std::string expected;
    pcapng::AppendPacket(&expected, 3, 42, frame, "");
    EXPECT_EQ(Hex(out), Hex(expected));
  }
}

// A capture read back: each packet block's interface, time, bytes and
// comment, and each statistics block's figures.
struct Packet {
  uint32_t interface = 0;
  int64_t ts_ns = 0;
  std::string data;
  std::string comment;
};
struct Statistics {
  uint32_t interface = 0;
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t delivered = 0;
};
struct Capture {
  std::vector<std::string> interfaces;
  std::vector<Packet> packets;
  std::vector<Statistics> statistics;
  bool whole = false;  // every block's two lengths agreed, to the last byte
};

uint32_t U32(const std::string& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

Capture Parse(const std::string& bytes) {
  Capture c;
  std::size_t at = 0;
  while (at + 12 <= bytes.size()) {
    const uint32_t type = U32(bytes, at);
    const uint32_t len = U32(bytes, at + 4);
    if (len < 12 || at + len > bytes.size() || U32(bytes, at + len - 4) != len) return c;
    // Options from `from` to the trailing length: code, length, value.
    auto options = [&](std::size_t from, auto&& each) {
      for (std::size_t p = from; p + 4 <= at + len - 4;) {
        uint16_t code, olen;
        std::memcpy(&code, bytes.data() + p, 2);
        std::memcpy(&olen, bytes.data() + p + 2, 2);
        if (code == 0) break;
        each(code, bytes.substr(p + 4, olen));
        p += 4 + ((olen + 3u) & ~3u);
      }
    };
    if (type == 1) {
      std::string name;
      options(at + 16, [&](uint16_t code, const std::string& v) {
        if (code == 2) name = v;
      });
      c.interfaces.push_back(name);
    } else if (type == 6) {
      Packet p;
      p.interface = U32(bytes, at + 8);
      p.ts_ns = static_cast<int64_t>((uint64_t{U32(bytes, at + 12)} << 32) | U32(bytes, at + 16));
      const uint32_t caplen = U32(bytes, at + 20);
      p.data = bytes.substr(at + 28, caplen);
      options(at + 28 + ((caplen + 3u) & ~3u), [&](uint16_t code, const std::string& v) {
        if (code == 1) p.comment = v;
      });
      c.packets.push_back(p);
    } else if (type == 5) {
      Statistics s;
      s.interface = U32(bytes, at + 8);
      options(at + 20, [&](uint16_t code, const std::string& v) {
        uint64_t value;
        std::memcpy(&value, v.data(), 8);
        if (code == 4) s.received = value;
        if (code == 5) s.dropped = value;
        if (code == 8) s.delivered = value;
      });
      c.statistics.push_back(s);
    }
    at += len;
  }
  c.whole = at == bytes.size();
  return c;
}

// A sink in memory that a test can hold inside Write (a disk that stalls),
// or make fail.
class MemorySink final : public CaptureSink {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    bool hold = false;
    bool inside = false;  // a Write is held
    bool fail = false;
    bool closed = false;
  };
  explicit MemorySink(std::shared_ptr<State> state) : s_(std::move(state)) {}
  bool Write(const uint8_t* data, std::size_t len, std::string* error) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->inside = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return !s_->hold; });
    s_->inside = false;
    if (s_->fail) {
      *error = "No space left on device";
      return false;
    }
    s_->bytes.append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  bool Close(std::string*) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    return true;
  }

 private:
  std::shared_ptr<State> s_;
};

std::string Stuffed(const std::string& frame) {
  const std::vector<uint8_t> s = wire::CobsEncode(frame);
  return std::string(s.begin(), s.end());
}

// An endpoint over a socket pair, recording, on either receive path.
class RecordingTest : public ::testing::TestWithParam<bool> {};

class Blocks final : public ColumnReceiver {
 public:
  void Receive(Columns&& block) override { n.fetch_add(block.size()); }
  void HandOver() override {}
  std::atomic<std::size_t> n{0};
};

TEST_P(RecordingTest, PacketsInReceiveOrderWithDamagedRecordsBetween) {
  const bool columns = GetParam();
  auto state = std::make_shared<MemorySink::State>();
  auto recorder = std::make_shared<CaptureRecorder>(std::make_unique<MemorySink>(state),
                                                   CaptureRecorder::Options{});
  const uint32_t iface = recorder->AddInterface("/dev/ttyACM7");
  auto [ours, peer] = MakeFdPair();
  FramedFdEndpoint ep(ours, WritePolicy{}, 3000000000, 5000000000);
  Blocks blocks;
  if (columns) ep.SetColumnReceiver(&blocks);
  ep.SetRecorder(recorder, iface);
  std::atomic<std::size_t> messages{0};
  ep.Start([&](wire::Message, Endpoint*) { messages.fetch_add(1); }, [](Endpoint*) {});

  // One write, likely one read: a message, a bad CRC, a message, a record
  // that is not COBS, a message; then a second write.
  wire::Message a = MakeMessage(1, 10, "first");
  wire::Message b = MakeMessage(2, 11, "second");
  wire::Message c = MakeMessage(3, 12, std::string(300, 'c'));
  std::string bad_crc = wire::EncodeFrame(MakeMessage(4, 13, "crc"));
  bad_crc.back() ^= 0x55;
  const std::string not_cobs = "\x05zz";
  std::string stream = Stuffed(wire::EncodeFrame(a)) + '\0' + Stuffed(bad_crc) + '\0' +
                       Stuffed(wire::EncodeFrame(b)) + '\0' + not_cobs + '\0' +
                       Stuffed(wire::EncodeFrame(c)) + '\0';
  ASSERT_TRUE(testing_util::WriteAll(peer, std::vector<uint8_t>(stream.begin(), stream.end())));
  const std::string late = Stuffed(wire::EncodeFrame(MakeMessage(5, 14, "late"))) + '\0';
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().bytes_received == stream.size(); }));
  ASSERT_TRUE(testing_util::WriteAll(peer, std::vector<uint8_t>(late.begin(), late.end())));
  ASSERT_TRUE(
      WaitUntil([&] { return ep.Counters().bytes_received == stream.size() + late.size(); }));
  ep.Stop();
  ASSERT_TRUE(recorder->Close());
  close(peer);

  const Capture cap = Parse(state->bytes);
  ASSERT_TRUE(cap.whole);
  EXPECT_EQ(cap.interfaces, std::vector<std::string>{"/dev/ttyACM7"});
  ASSERT_EQ(cap.packets.size(), 6u);
  const std::string expected[] = {wire::EncodeFrame(a), Stuffed(bad_crc), wire::EncodeFrame(b),
                                  not_cobs, wire::EncodeFrame(c),
                                  wire::EncodeFrame(MakeMessage(5, 14, "late"))};
  const std::string comments[] = {"", "damaged record: crc_mismatch", "", "damaged record: cobs", "", ""};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Hex(cap.packets[i].data), Hex(expected[i]));
    EXPECT_EQ(cap.packets[i].comment, comments[i]);
    EXPECT_GT(cap.packets[i].ts_ns, 0);
    if (i > 0) {
      EXPECT_GE(cap.packets[i].ts_ns, cap.packets[i - 1].ts_ns);
    }
  }
  ASSERT_EQ(cap.statistics.size(), 1u);
  EXPECT_EQ(cap.statistics[0].received, 6u);
  EXPECT_EQ(cap.statistics[0].dropped, 0u);
  EXPECT_EQ(cap.statistics[0].delivered, 6u);
  const auto stats = recorder->Stats();
  EXPECT_EQ(stats[0].frames, 4u);
  EXPECT_EQ(stats[0].damaged, 2u);
}

std::string PathName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Columns" : "Messages";
}
INSTANTIATE_TEST_SUITE_P(BothPaths, RecordingTest, ::testing::Bool(), PathName);

// A writer held inside a write (a disk that stalls) while packets keep
// coming: what does not fit the buffer is counted, never kept half, and the
// capture's statistics say so once the writer catches up.
TEST(CaptureRecorderTest, AWriterThatFallsBehindCountsWhatItDropped) {
  auto state = std::make_shared<MemorySink::State>();
  state->hold = true;
  CaptureRecorder::Options options;
  options.buffer_bytes = 4096;
  CaptureRecorder recorder(std::make_unique<MemorySink>(state), options);
  const uint32_t iface = recorder.AddInterface("dev");
  // The first write (the section header) is taken and held: from here on
  // everything waits in the buffer.
  recorder.RecordFrame(iface, 1, 1, 0, 0, std::string(1100, 'x'));  // wakes the writer
  {
    std::unique_lock<std::mutex> lock(state->mu);
    ASSERT_TRUE(state->cv.wait_for(lock, testing_util::kWaitLimit, [&] { return state->inside; }));
  }
  constexpr int kOffered = 200;
  for (int i = 0; i < kOffered; ++i) {
    recorder.RecordFrame(iface, 100 + i, 1, static_cast<uint32_t>(i), 0, "sixteen bytes...");
  }
  recorder.RecordDamaged(iface, 1000, "crc", std::string(4096, 'd'));  // never fits
  const auto behind = recorder.Stats()[0];
  EXPECT_GT(behind.frames_lost, 0u);
  EXPECT_LT(behind.frames_lost, static_cast<uint64_t>(kOffered));
  EXPECT_EQ(behind.damaged_lost, 1u);
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->hold = false;
  }
  state->cv.notify_all();
  ASSERT_TRUE(recorder.Close());
  const auto done = recorder.Stats()[0];
  EXPECT_EQ(done.frames + done.frames_lost, static_cast<uint64_t>(kOffered) + 1);
  EXPECT_EQ(done.frames_lost, behind.frames_lost);
  const Capture cap = Parse(state->bytes);
  ASSERT_TRUE(cap.whole);
  EXPECT_EQ(cap.packets.size(), done.frames);
  // The packets kept are whole and in order: the first ones, then a gap.
  for (std::size_t i = 1; i < cap.packets.size(); ++i) {
    EXPECT_GT(cap.packets[i].ts_ns, cap.packets[i - 1].ts_ns);
  }
  ASSERT_EQ(cap.statistics.size(), 1u);
  EXPECT_EQ(cap.statistics[0].dropped, done.frames_lost + 1);
  EXPECT_EQ(cap.statistics[0].delivered, done.frames);
  EXPECT_EQ(cap.statistics[0].received, kOffered + 2u);
}

TEST(CaptureRecorderTest, AFailedWriteStopsTheWritingAndIsReported) {
  auto state = std::make_shared<MemorySink::State>();
  state->fail = true;
  CaptureRecorder recorder(std::make_unique<MemorySink>(state), CaptureRecorder::Options{});
  const uint32_t iface = recorder.AddInterface("dev");
  recorder.RecordFrame(iface, 1, 1, 1, 1, "a");
  EXPECT_FALSE(recorder.Close());
  EXPECT_EQ(recorder.Error(), "No space left on device");
  EXPECT_TRUE(state->closed);
  EXPECT_EQ(recorder.Stats()[0].frames, 0u);
  EXPECT_EQ(recorder.Stats()[0].frames_lost, 1u);
  // After the close nothing is kept, and all of it is counted.
  recorder.RecordFrame(iface, 2, 1, 2, 2, "b");
  EXPECT_EQ(recorder.Stats()[0].frames_lost, 2u);
}

// A group's members recording into one file from the group's thread, while
// the owner reads the figures (the thread rules, under TSan): each member's
// packets on its interface, in the order each sent them.
TEST(CaptureRecorderTest, AGroupsMembersRecordIntoOneFile) {
  auto state = std::make_shared<MemorySink::State>();
  CaptureRecorder::Options options;
  options.flush_interval_ns = 1000000;  // the writer busy while the members record
  auto recorder =
      std::make_shared<CaptureRecorder>(std::make_unique<MemorySink>(state), options);
  struct Link {
    int peer = -1;
    std::unique_ptr<FramedFdEndpoint> ep;
    Blocks blocks;
  };
  Link links[2];
  LinkGroup group;
  for (int i = 0; i < 2; ++i) {
    auto [ours, peer] = MakeFdPair();
    links[i].peer = peer;
    links[i].ep = std::make_unique<FramedFdEndpoint>(ours, WritePolicy{}, 3000000000, 5000000000);
    links[i].ep->SetColumnReceiver(&links[i].blocks);
    links[i].ep->SetRecorder(recorder, recorder->AddInterface("dev" + std::to_string(i)));
    group.Add(links[i].ep.get(), [](wire::Message, Endpoint*) {}, [](Endpoint*) {});
  }
  group.Start();
  constexpr uint32_t kEach = 500;
  std::thread writers[2];
  for (int i = 0; i < 2; ++i) {
    writers[i] = std::thread([&, i] {
      for (uint32_t seq = 0; seq < kEach; ++seq) {
        const std::vector<uint8_t> framed =
            EncodeFramed(MakeMessage(static_cast<uint32_t>(i), seq, std::string(seq % 40, 'x')));
        EXPECT_TRUE(testing_util::WriteAll(links[i].peer, framed));
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] {
    const auto stats = recorder->Stats();  // read while the members record
    return links[0].blocks.n.load() == kEach && links[1].blocks.n.load() == kEach &&
           stats.size() == 2;
  }));
  for (std::thread& t : writers) t.join();
  group.Stop();
  for (Link& link : links) group.Remove(link.ep.get());
  ASSERT_TRUE(recorder->Close());
  for (Link& link : links) close(link.peer);
  const Capture cap = Parse(state->bytes);
  ASSERT_TRUE(cap.whole);
  std::vector<uint32_t> next(2, 0);
  for (const Packet& p : cap.packets) {
    ASSERT_LT(p.interface, 2u);
    wire::Message m;
    ASSERT_EQ(wire::DecodeFrame(p.data, &m), wire::FrameStatus::kOk);
    EXPECT_EQ(m.stream_id, p.interface);
    EXPECT_EQ(m.seq, next[p.interface]++);
  }
  EXPECT_EQ(next, (std::vector<uint32_t>{kEach, kEach}));
}

// Several devices into one file, each its own interface, the statistics one
// block each; the same name twice is the same interface.
TEST(CaptureRecorderTest, OneInterfacePerDevice) {
  auto state = std::make_shared<MemorySink::State>();
  CaptureRecorder recorder(std::make_unique<MemorySink>(state), CaptureRecorder::Options{});
  EXPECT_EQ(recorder.AddInterface("a"), 0u);
  EXPECT_EQ(recorder.AddInterface("b"), 1u);
  EXPECT_EQ(recorder.AddInterface("a"), 0u);
  recorder.RecordFrame(1, 5, 1, 1, 1, "to b");
  recorder.RecordFrame(0, 6, 1, 1, 1, "to a");
  recorder.RecordFrame(9, 7, 1, 1, 1, "no such interface");  // ignored
  ASSERT_TRUE(recorder.Close());
  const Capture cap = Parse(state->bytes);
  ASSERT_TRUE(cap.whole);
  EXPECT_EQ(cap.interfaces, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(cap.packets.size(), 2u);
  EXPECT_EQ(cap.packets[0].interface, 1u);
  EXPECT_EQ(cap.packets[1].interface, 0u);
  ASSERT_EQ(cap.statistics.size(), 2u);
  EXPECT_EQ(cap.statistics[1].delivered, 1u);
}

}  // namespace
}  // namespace kavro_schema::transport
