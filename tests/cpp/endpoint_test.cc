#include <kavro_schema/transport/framed_fd.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/crc16.h>
#include "test_util.h"
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/log.h>
#include <kavro_schema/transport/message_inbox.h>

namespace kavro_schema::transport {
namespace {

using testing_util::CerrCapture;
using testing_util::Collector;
using testing_util::MakeMessage;
using testing_util::RoutedLog;
using testing_util::WaitUntil;

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMs = 1000000;

WritePolicy DepthPolicy(uint64_t depth) {
  WritePolicy p;
  p.drop_mode = DropMode::kDropOldest;
  p.batch_mode = BatchMode::kOneFrame;
  p.max_depth = depth;
  return p;
}

// Reaches the loop's internals that the tests inspect.
class TestEndpoint : public FramedFdEndpoint {
 public:
  using FramedFdEndpoint::FramedFdEndpoint;
  // Like every derived endpoint: stop the I/O thread before this object's
  // part is torn down, since the loop calls virtual functions.
  ~TestEndpoint() override { Stop(); }
  using FramedFdEndpoint::bulk_flush_requested_;
  using FramedFdEndpoint::keyframes_only_until_ns_;
  using FramedFdEndpoint::Pump;
  using FramedFdEndpoint::lanes_;
  using FramedFdEndpoint::rx_buf_;
  using FramedFdEndpoint::stop_;
  using FramedFdEndpoint::wake_;
};

// A socket pair whose buffers are made small so that a peer that stops
// reading fills them quickly.
struct SocketPair {
  int endpoint_side = -1;
  int peer = -1;
  explicit SocketPair(int buffer_bytes = 0) {
    auto [a, b] = MakeFdPair();
    endpoint_side = a;
    peer = b;
    if (buffer_bytes > 0) {
      setsockopt(a, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
      setsockopt(b, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
  }
  ~SocketPair() {
    if (peer >= 0) close(peer);
  }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
};

struct Started {
  Collector messages;
  std::atomic<int> closed{0};
  void Start(FramedFdEndpoint& ep) {
    ep.Start([this](wire::Message m, Endpoint*) { messages.Add(std::move(m)); },
             [this](Endpoint*) { closed.fetch_add(1); });
  }
};

TEST(EndpointTest, DeliversFramesCutAcrossReadsInOrder) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 200; ++i) {
    const auto framed = EncodeFramed(MakeMessage(i % 3, i, std::string(i * 37 % 9000, 'p')));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  // Uneven pieces: frames split over reads, several frames in one read.
  for (std::size_t off = 0, step = 1; off < stream.size(); step = step * 7 % 5003 + 1) {
    const std::size_t n = std::min(step, stream.size() - off);
    ASSERT_TRUE(testing_util::WriteAll(
        pair.peer, std::vector<uint8_t>(stream.begin() + static_cast<long>(off),
                                        stream.begin() + static_cast<long>(off + n))));
    off += n;
  }
  ASSERT_TRUE(s.messages.WaitForCount(200));
  const auto got = s.messages.Take();
  for (uint32_t i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i].seq, i);
    EXPECT_EQ(got[i].payload.size(), i * 37 % 9000);
  }
  ep.Stop();
  EXPECT_EQ(s.closed.load(), 0);
}

// Both lanes busy over a small socket buffer: every frame the peer receives
// decodes whole (frames never interleave), and each lane keeps its order.
TEST(EndpointTest, WritesBothLanesWithoutInterleaving) {
  SocketPair pair(4096);
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(100000), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  constexpr uint32_t kPerLane = 300;
  std::thread control([&] {
    for (uint32_t i = 0; i < kPerLane; ++i) {
      ep.Send(MakeMessage(1, i, std::string(20 + i % 50, 'c'), 0));
      if (i % 40 == 0) std::this_thread::yield();
    }
  });
  control.join();  // Send is the owner's: one sending thread at a time
  for (uint32_t i = 0; i < kPerLane; ++i) {
    ep.Send(MakeMessage(2, i, std::string(3000 + i * 11, static_cast<char>(i)), 1));
  }
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(pair.peer, &buf, &got);
    return got.size() >= 2 * kPerLane;
  }));
  ep.Stop();
  uint32_t next[3] = {0, 0, 0};
  for (const auto& m : got) {
    ASSERT_TRUE(m.stream_id == 1 || m.stream_id == 2);
    EXPECT_EQ(m.seq, next[m.stream_id]++) << "stream " << m.stream_id;
    const std::size_t expected_size = m.stream_id == 1 ? 20 + m.seq % 50 : 3000 + m.seq * 11;
    EXPECT_EQ(m.payload.size(), expected_size);
  }
  EXPECT_EQ(next[1], kPerLane);
  EXPECT_EQ(next[2], kPerLane);
  EXPECT_TRUE(buf.empty());
}

TEST(EndpointTest, PeerClosesWithoutOpenerReportsOnce) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  pair.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return s.closed.load() == 1; }));
  ep.Send(MakeMessage(1, 1, "after"));  // the loop has ended; this only queues
  ep.Stop();
  ep.Stop();
  EXPECT_EQ(s.closed.load(), 1);
  EXPECT_EQ(ep.lanes_[0].depth(), 1u);  // Stop leaves queued frames alone
}

TEST(EndpointTest, WriteErrorWithoutOpenerReportsOnceAndKeepsRunning) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TestEndpoint ep(fds[1], DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  close(fds[0]);  // nobody reads: the next write fails with EPIPE
  ep.Send(MakeMessage(1, 1, "x"));
  ASSERT_TRUE(WaitUntil([&] { return s.closed.load() == 1; }));
  ep.Send(MakeMessage(1, 2, "y"));
  ep.Send(MakeMessage(1, 3, "z"));
  ep.Stop();
  EXPECT_EQ(s.closed.load(), 1);
}

TEST(EndpointTest, PeerClosesWithOpenerReopensAndEmptiesEverything) {
  std::atomic<int> opens{0};
  auto first = std::make_unique<SocketPair>(4096);
  auto second = std::make_unique<SocketPair>();
  std::atomic<SocketPair*> next_pair{second.get()};
  TestEndpoint ep(
      [&]() -> int {
        if (opens.fetch_add(1) == 0) return first->endpoint_side;
        SocketPair* p = next_pair.exchange(nullptr);
        return p ? p->endpoint_side : -1;
      },
      DepthPolicy(8), /*reopen_interval_ns=*/1 * kMs, 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  // When the peer goes: both lanes hold frames it never read, and half a
  // frame sits in the receive buffer.
  for (uint32_t i = 0; i < 20; ++i) {
    ep.Send(MakeMessage(1, i, std::string(3000, 'b'), 1));
    ep.Send(MakeMessage(2, i, std::string(3000, 'c'), 0));
  }
  const auto framed = EncodeFramed(MakeMessage(5, 5, "partial"));
  ASSERT_TRUE(testing_util::WriteAll(
      first->peer, std::vector<uint8_t>(framed.begin(), framed.begin() + 5)));
  ASSERT_TRUE(WaitUntil([&] { return ep.lanes_[1].depth() + ep.lanes_[0].depth() > 0; }));
  first->ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return opens.load() >= 2; }));
  // The reopened link starts clean: the stale half frame does not prefix the
  // next one, and nothing queued for the old peer goes to the new one.
  ASSERT_TRUE(testing_util::WriteAll(second->peer, EncodeFramed(MakeMessage(6, 6, "fresh"))));
  ASSERT_TRUE(s.messages.WaitForCount(1));
  const auto got = s.messages.Take();
  EXPECT_EQ(got[0].stream_id, 6u);
  EXPECT_EQ(got[0].payload.str(), "fresh");
  ep.Stop();
  EXPECT_EQ(ep.lanes_[0].depth() + ep.lanes_[1].depth(), 0u);
  std::vector<uint8_t> buf;
  std::vector<wire::Message> leaked;
  testing_util::ReadFrames(second->peer, &buf, &leaked);
  EXPECT_TRUE(leaked.empty());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(s.closed.load(), 0);
}

// A reopened link may bring another device or this one rebooted: the clock
// estimate starts again from the new link's messages.
TEST(EndpointTest, ReopenRestartsTheClockEstimate) {
  std::atomic<int> opens{0};
  SocketPair first;
  SocketPair second;
  TestEndpoint ep(
      [&]() -> int {
        const int n = opens.fetch_add(1);
        return n == 0 ? first.endpoint_side : n == 1 ? second.endpoint_side : -1;
      },
      DepthPolicy(8), /*reopen_interval_ns=*/1 * kMs, 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  ASSERT_TRUE(WaitUntil([&] { return opens.load() >= 1; }));
  ASSERT_TRUE(testing_util::WriteAll(first.peer, EncodeFramed(MakeMessage(1, 3, "a"))));
  ASSERT_TRUE(s.messages.WaitForCount(1));
  EXPECT_EQ(ep.Clock().samples, 1u);
  EXPECT_EQ(ep.Clock().restarts, 0u);
  first.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return opens.load() >= 2 && ep.Connected(); }));
  ASSERT_TRUE(testing_util::WriteAll(second.peer, EncodeFramed(MakeMessage(1, 4, "b"))));
  ASSERT_TRUE(s.messages.WaitForCount(2));
  ep.Stop();
  const ClockSnapshot clock = ep.Clock();
  EXPECT_EQ(clock.samples, 1u);
  EXPECT_EQ(clock.restarts, 1u);
}

TEST(EndpointTest, OpenerThatKeepsFailingIsRetriedAtTheInterval) {
  std::atomic<int> attempts{0};
  TestEndpoint ep([&] { attempts.fetch_add(1); return -1; }, DepthPolicy(8),
                  /*reopen_interval_ns=*/20 * kMs, 3000 * kMs, 5000 * kMs);
  EXPECT_EQ(attempts.load(), 1);  // once in the constructor
  Started s;
  s.Start(ep);
  ASSERT_TRUE(WaitUntil([&] { return attempts.load() >= 4; }));
  ep.Stop();
  EXPECT_EQ(s.closed.load(), 0);
}

// A failed attempt before Stop does not hold back the next Start: each
// Start tries the opener at its first tick, however long the interval.
TEST(EndpointTest, StartAfterStopTriesTheOpenerAtOnce) {
  std::atomic<int> attempts{0};
  TestEndpoint ep([&] { attempts.fetch_add(1); return -1; }, DepthPolicy(8),
                  /*reopen_interval_ns=*/3600000 * kMs, 3000 * kMs, 5000 * kMs);
  Started s;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    s.Start(ep);
    ASSERT_TRUE(WaitUntil([&] { return attempts.load() == 1 + start; }));
    ep.Stop();
  }
  EXPECT_EQ(attempts.load(), 4);  // the constructor's, and one per start
}

TEST(EndpointTest, StopBeforeStartAndTwice) {
  SocketPair pair;
  {
    TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
    ep.Stop();
    ep.Stop();
  }
  // The endpoint closed its side: the peer sees end of file.
  uint8_t b;
  EXPECT_EQ(ReadSome(pair.peer, &b, 1), -1);

  TestEndpoint idle(-1, DepthPolicy(2), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(idle);
  for (uint32_t i = 0; i < 5; ++i) idle.Send(MakeMessage(1, i, "q", 1));
  idle.Stop();
  EXPECT_EQ(idle.lanes_[1].depth(), 2u);  // kept within the bound
  EXPECT_EQ(idle.lanes_[1].dropped(), 3u);
  EXPECT_EQ(idle.Counters().evicted_bulk, 3u);
  EXPECT_EQ(idle.Counters().evicted_control, 0u);
  EXPECT_FALSE(idle.Counters().connected);
  EXPECT_EQ(idle.Counters().opens, 0u);
  EXPECT_EQ(s.closed.load(), 0);
}

TEST(EndpointTest, RestartsAfterStop) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  ep.Stop();  // closes the descriptor; without an opener the link stays closed
  s.Start(ep);
  ep.Send(MakeMessage(1, 1, "queued"));
  ep.Stop();
  EXPECT_EQ(ep.lanes_[0].depth(), 1u);
}

// A loop that ended because its peer closed: the owner adopts a new link
// and starts again. The new descriptor must be the one the loop uses (not
// closed by the restart), and its own close is reported again.
TEST(EndpointTest, StartAfterLoopEndedKeepsTheNewlyAdoptedLink) {
  SocketPair first;
  TestEndpoint ep(first.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  first.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return s.closed.load() == 1; }));

  SocketPair second;
  ep.AdoptFd(second.endpoint_side);
  s.Start(ep);
  ep.Send(MakeMessage(7, 42, "after restart"));
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(second.peer, &buf, &got);
    return !got.empty();
  }));
  EXPECT_EQ(got[0].seq, 42u);
  second.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return s.closed.load() == 2; }));
  ep.Stop();
}

// Send from one thread while another stops and starts the endpoint: every
// wake-up goes to the endpoint's own pipe (ThreadSanitizer reports a race on
// the pipe's descriptor otherwise), and nothing is written anywhere else.
TEST(EndpointTest, SendMayOverlapStopAndStart) {
  SocketPair pair(1 << 16);
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (uint32_t i = 0; !done.load(); ++i) ep.Send(MakeMessage(1, i, "x"));
  });
  for (int round = 0; round < 200; ++round) {
    ep.Stop();
    s.Start(ep);
  }
  done.store(true);
  sender.join();
  ep.Stop();
}

// A flush requested while the pump is clearing the bulk lane (here by the
// deleter of the frame being cleared) must not be forgotten: the next pump
// clears what is queued then.
TEST(EndpointTest, FlushRequestedDuringAClearIsHonouredByTheNextPump) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  auto* raw = new std::vector<unsigned char>(EncodeFramed(MakeMessage(1, 1, "old", 1)));
  ep.lanes_[1].Enqueue(std::shared_ptr<const std::vector<unsigned char>>(
                           raw,
                           [&ep](const std::vector<unsigned char>* frame) {
                             delete frame;
                             ep.RequestBulkFlush();
                           }),
                       false);
  ep.RequestBulkFlush();
  ep.Pump();  // clears "old", whose deleter asks for another flush
  EXPECT_TRUE(ep.bulk_flush_requested_.load());
  ep.lanes_[1].Enqueue(std::make_shared<const std::vector<unsigned char>>(
                           EncodeFramed(MakeMessage(1, 2, "flushed", 1))),
                       false);
  ep.Pump();
  EXPECT_EQ(ep.lanes_[1].depth(), 0u);
  EXPECT_FALSE(ep.lanes_[1].in_flight_pending());
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  testing_util::ReadFrames(pair.peer, &buf, &got);
  EXPECT_TRUE(got.empty());
}

TEST(EndpointTest, MessageIsEncodedOnceAndShared) {
  TestEndpoint ep(-1, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  const wire::Message m = MakeMessage(3, 4, "twice");
  ep.Send(m);
  ASSERT_NE(m.framed_cache, nullptr);
  const auto cache = m.framed_cache;
  ep.Send(m);
  EXPECT_EQ(m.framed_cache, cache);
  EXPECT_EQ(*cache, EncodeFramed(m));
  EXPECT_EQ(ep.lanes_[0].depth(), 2u);
  EXPECT_EQ(ep.lanes_[0].pending_bytes(), 2 * cache->size());
}

TEST(EndpointTest, UnknownLaneIsRefusedAndCounted) {
  TestEndpoint ep(-1, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  for (uint8_t lane : {2, 7, 255}) ep.Send(MakeMessage(1, lane, "x", lane));
  EXPECT_EQ(ep.bad_lane_dropped(), 3u);
  EXPECT_EQ(ep.Counters().bad_lane_dropped, 3u);
  EXPECT_EQ(ep.lanes_[0].depth() + ep.lanes_[1].depth(), 0u);
}

TEST(EndpointTest, StreamPolicy) {
  TestEndpoint ep(-1, DepthPolicy(100000), 3000 * kMs, 5000 * kMs);
  auto policy = std::make_shared<StreamPolicy>();
  (*policy)[9] = StreamRule{true, 0};
  // Longer than the steady clock's reading: even a stream's first message
  // (measured against 0) is too soon.
  (*policy)[4] = StreamRule{false, int64_t{1} << 60};
  ep.SetStreamPolicy(policy);
  for (uint32_t i = 0; i < 10; ++i) {
    ep.Send(MakeMessage(9, i, "dropped", static_cast<uint8_t>(i % 2)));
    ep.Send(MakeMessage(4, i, "thinned", 0));
    ep.Send(MakeMessage(4, i, "bulk is not thinned", 1));
  }
  // Stream 9 loses everything; stream 4 keeps only its bulk messages.
  EXPECT_EQ(ep.lanes_[0].depth(), 0u);
  EXPECT_EQ(ep.lanes_[1].depth(), 10u);
  EXPECT_EQ(ep.door_dropped() + ep.gate_shed(), 0u);  // policy drops are not counted

  ep.SetStreamPolicy(nullptr);
  ep.Send(MakeMessage(9, 0, "free again", 0));
  EXPECT_EQ(ep.lanes_[0].depth(), 1u);
}

TEST(EndpointTest, MinIntervalLetsTheFirstMessageAndThenSpacesThem) {
  TestEndpoint ep(-1, DepthPolicy(100000), 3000 * kMs, 5000 * kMs);
  auto policy = std::make_shared<StreamPolicy>();
  (*policy)[4] = StreamRule{false, 1};  // 1 us: the first is always admitted
  ep.SetStreamPolicy(policy);
  ep.Send(MakeMessage(4, 0, "first", 0));
  EXPECT_EQ(ep.lanes_[0].depth(), 1u);
  // A new policy keeps the stream's last admission time.
  auto wider = std::make_shared<StreamPolicy>();
  (*wider)[4] = StreamRule{false, int64_t{1} << 50};
  ep.SetStreamPolicy(wider);
  for (uint32_t i = 1; i < 10; ++i) ep.Send(MakeMessage(4, i, "too soon", 0));
  EXPECT_EQ(ep.lanes_[0].depth(), 1u);
}

TEST(EndpointTest, StallDeclaredOnceThenRecoveredWithBulkFlush) {
  SocketPair pair(4096);
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(100000), /*stall_after_ns=*/30 * kMs,
                  5000 * kMs);
  CerrCapture err;
  Started s;
  s.Start(ep);
  // Nobody reads: fill the socket until output stays pending.
  for (uint32_t i = 0; i < 200; ++i) ep.Send(MakeMessage(1, i, std::string(2000, 'b'), 1));
  ASSERT_TRUE(WaitUntil([&] { return ep.Stalled(); }));
  const std::string stalled_line =
      "kavro-schema: link stalled (no reader for 30 ms) \u2014 shedding bulk/decimatable\n";
  // The I/O thread raises the flag before it writes the line.
  ASSERT_TRUE(WaitUntil([&] { return err.str() == stalled_line; })) << err.str();

  // The door: bulk and decimatable messages are refused and counted; a plain
  // control message is queued without waking the loop.
  const uint64_t door_before = ep.door_dropped();
  ep.Send(MakeMessage(1, 1000, "bulk", 1));
  wire::Message decimatable = MakeMessage(2, 1, "telemetry", 0);
  decimatable.decimatable = true;
  ep.Send(decimatable);
  EXPECT_EQ(ep.door_dropped(), door_before + 2);
  EXPECT_EQ(decimatable.framed_cache, nullptr);  // refused before encoding
  ASSERT_TRUE(WaitUntil([&] { return !ep.wake_.pending.load(); }));
  ep.Send(MakeMessage(3, 1, "control", 0));
  EXPECT_FALSE(ep.wake_.pending.load());  // queued without a wake-up

  // The peer reads again: one recovery line with the running total, and the
  // bulk frames that waited through the stall are discarded.
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(pair.peer, &buf, &got);
    return !ep.Stalled();
  }));
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(pair.peer, &buf, &got);
    for (const auto& m : got) {
      if (m.stream_id == 3) return true;
    }
    return false;
  }));
  ep.Stop();
  testing_util::ReadFrames(pair.peer, &buf, &got);
  // ReadFrames stops at end of file without decoding the last bytes it read.
  for (auto& m : ExtractFrames(buf)) got.push_back(std::move(m));
  EXPECT_EQ(err.str(), stalled_line + "kavro-schema: link recovered (" +
                           std::to_string(door_before + 2) +
                           " frames door-dropped while stalled)\n");
  std::size_t bulk_received = 0;
  for (const auto& m : got) bulk_received += m.stream_id == 1;
  EXPECT_LT(bulk_received, 200u);  // flushed, not all delivered
  for (const auto& m : got) EXPECT_NE(m.stream_id, 2u);
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.stalls, 1u);
  EXPECT_EQ(c.recoveries, 1u);
  EXPECT_EQ(c.door_dropped, door_before + 2);
  EXPECT_EQ(c.frames_written_bulk, bulk_received);
  EXPECT_EQ(c.frames_written_control, 1u);
}

TEST(EndpointTest, IdleLinkNeverStalls) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), /*stall_after_ns=*/1, 5000 * kMs);
  CerrCapture err;
  Started s;
  s.Start(ep);
  // Wake the loop repeatedly with nothing to write.
  for (int i = 0; i < 20; ++i) {
    ep.RequestBulkFlush();
    ASSERT_TRUE(WaitUntil([&] { return !ep.wake_.pending.load(); }));
  }
  EXPECT_FALSE(ep.Stalled());
  ep.Stop();
  EXPECT_EQ(err.str(), "");
}

// Bulk-lane evictions turn the keyframes-only gate on; delta frames are shed
// until a keyframe after the deadline clears it, with one line even when two
// senders race for it.
TEST(EndpointTest, CongestionGateShedsDeltasUntilAKeyframe) {
  SocketPair pair(4096);
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(4), /*stall_after_ns=*/int64_t{1} << 60,
                  /*degrade_for_ns=*/20 * kMs);
  CerrCapture err;
  Started s;
  s.Start(ep);
  const std::string congested =
      "kavro-schema: link congested (video outbox evicting) \u2014 degrading to keyframes-only\n";
  for (uint32_t i = 0; i < 200 && err.str().empty(); ++i) {
    ep.Send(MakeMessage(7, i, std::string(3000, 'v'), 1));
  }
  ASSERT_TRUE(WaitUntil([&] { return err.str() == congested; }));
  ASSERT_GT(ep.lanes_[1].dropped(), 0u);

  const uint64_t shed_before = ep.gate_shed();
  for (uint32_t i = 0; i < 5; ++i) ep.Send(MakeMessage(7, 1000 + i, "delta", 1));
  EXPECT_EQ(ep.gate_shed(), shed_before + 5);
  wire::Message exempt = MakeMessage(7, 2000, "exempt", 1);
  exempt.keyframe_gate_exempt = true;
  ep.Send(exempt);
  EXPECT_EQ(ep.gate_shed(), shed_before + 5);
  ep.Send(MakeMessage(8, 1, "control is not gated", 0));
  EXPECT_EQ(ep.gate_shed(), shed_before + 5);

  // Let the peer drain so no new eviction pushes the deadline, and wait for
  // the deadline to pass; deltas are still shed after it.
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  const auto steady_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(pair.peer, &buf, &got);
    return ep.lanes_[1].depth() == 0 &&
           steady_ns() > ep.keyframes_only_until_ns_.load();
  }));
  ep.Send(MakeMessage(7, 3000, "late delta", 1));
  EXPECT_EQ(ep.gate_shed(), shed_before + 6);

  // Two senders with keyframes race for the expired gate: one line. (No
  // stream policy is set, so concurrent Sends share only atomics and the
  // outbox's own lock.) Few enough keyframes that the bulk bound evicts none.
  std::atomic<bool> go{false};
  auto sender = [&](uint32_t base) {
    while (!go.load()) std::this_thread::yield();
    for (uint32_t i = 0; i < 2; ++i) {
      wire::Message key = MakeMessage(7, base + i, "key", 1);
      key.keyframe = true;
      ep.Send(key);
    }
  };
  std::thread a(sender, 4000), b(sender, 5000);
  go.store(true);
  a.join();
  b.join();
  EXPECT_EQ(err.Count("kavro-schema: link congestion cleared \u2014 resuming full-rate video (" +
                      std::to_string(shed_before + 6) +
                      " frames shed at the keyframes-only gate)\n"),
            1);
  EXPECT_EQ(ep.keyframes_only_until_ns_.load(), 0);
  ep.Send(MakeMessage(7, 6000, "delta flows again", 1));
  EXPECT_EQ(ep.gate_shed(), shed_before + 6);
  ep.Stop();
  const LinkCounters c = ep.Counters();
  EXPECT_GE(c.congestion_events, 1u);
  EXPECT_EQ(c.keyframes_only_activations, 1u);  // later evictions only extend it
  EXPECT_EQ(c.gate_shed, shed_before + 6);
  EXPECT_EQ(c.evicted_bulk, ep.lanes_[1].dropped());
  EXPECT_EQ(c.stalls, 0u);
}

TEST(EndpointTest, VideoDegradeWithZeroDurationStillWaitsForAKeyframe) {
  TestEndpoint ep(-1, DepthPolicy(100), 3000 * kMs, /*degrade_for_ns=*/0);
  CerrCapture err;
  ep.RequestVideoDegrade();
  ep.Send(MakeMessage(7, 1, "delta", 1));
  EXPECT_EQ(ep.gate_shed(), 1u);
  wire::Message key = MakeMessage(7, 2, "key", 1);
  key.keyframe = true;
  ep.Send(key);
  ep.Send(MakeMessage(7, 3, "delta", 1));
  EXPECT_EQ(ep.gate_shed(), 1u);
  EXPECT_EQ(ep.lanes_[1].depth(), 2u);
  EXPECT_EQ(ep.Counters().keyframes_only_activations, 1u);
  EXPECT_EQ(ep.Counters().congestion_events, 0u);
  EXPECT_EQ(err.str(),
            "kavro-schema: link congestion cleared \u2014 resuming full-rate video (1 frames shed "
            "at the keyframes-only gate)\n");
}

// A peer that never sends a delimiter cannot grow the receive buffer past the
// cap; the stream is back in step after the next zero byte.
TEST(EndpointTest, ReceiveBufferIsBoundedAndResynchronises) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  ep.SetMaxReceiveBytes(10000);
  CerrCapture err;
  Started s;
  s.Start(ep);
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, EncodeFramed(MakeMessage(1, 1, "before"))));
  ASSERT_TRUE(s.messages.WaitForCount(1));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(testing_util::WriteAll(pair.peer, std::vector<uint8_t>(4000, 0x41)));
  }
  ASSERT_TRUE(WaitUntil([&] { return ep.rx_discarded_bytes() >= 150000; }));
  // Garbage that ends a record, then good frames.
  std::vector<uint8_t> tail = {0x42, 0x43, 0x00};
  for (uint32_t i = 2; i < 5; ++i) {
    const auto f = EncodeFramed(MakeMessage(1, i, "after"));
    tail.insert(tail.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, tail));
  ASSERT_TRUE(s.messages.WaitForCount(4));
  ep.Stop();
  const auto got = s.messages.Take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_EQ(got[3].seq, 4u);
  EXPECT_LE(ep.rx_buf_.capacity(), 10000u + FramedFdEndpoint::kReadChunk);
  EXPECT_EQ(ep.rx_discarded_bytes(), 200000u + 3u);
  EXPECT_EQ(err.str(),
            "kavro-schema: receive buffer over 10000 bytes without a delimiter \u2014 discarding "
            "the unfinished record\n");
}

TEST(EndpointTest, ReceivedFramesWithoutCallbackAreDiscarded) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  std::atomic<int> closed{0};
  ep.Start(nullptr, [&](Endpoint*) { closed.fetch_add(1); });
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, EncodeFramed(MakeMessage(1, 1, "x"))));
  pair.ClosePeer();  // end of file comes after the frame
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  ep.Stop();
  EXPECT_TRUE(ep.rx_buf_.empty());
}

// The destructor returns only once the I/O thread has finished: a message
// callback still running when destruction begins has returned by then, and
// the descriptor is closed.
TEST(EndpointTest, DestroyingARunningEndpointJoinsItsThread) {
  SocketPair pair;
  auto ep = std::make_unique<TestEndpoint>(pair.endpoint_side, DepthPolicy(8), 3000 * kMs,
                                           5000 * kMs);
  const TestEndpoint* raw = ep.get();
  std::atomic<bool> in_callback{false};
  std::atomic<bool> callback_returned{false};
  ep->Start(
      [&](wire::Message, Endpoint*) {
        in_callback.store(true);
        // Still busy when destruction begins: Stop raises the stop flag first.
        WaitUntil([&] { return raw->stop_.load(); });
        callback_returned.store(true);
      },
      [](Endpoint*) {});
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, EncodeFramed(MakeMessage(1, 1, "x"))));
  ASSERT_TRUE(WaitUntil([&] { return in_callback.load(); }));
  ep.reset();
  EXPECT_TRUE(callback_returned.load()) << "the destructor returned while the thread ran";
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  EXPECT_FALSE(testing_util::ReadFrames(pair.peer, &buf, &got)) << "the peer sees no end of file";
}


// ---------------------------------------------------------------------------
// Counters.

Bytes FrameWithCrc(std::string frame) {
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  Bytes record = wire::CobsEncode(frame);
  record.push_back(0);
  return record;
}

// What the peer sends is counted on the way in, before any callback: raw
// bytes, good records per stream, each kind of damaged record once, and an
// unfinished record thrown away at the receive cap.
TEST(EndpointCountersTest, ReceivedTrafficDamageAndTheReceiveCap) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  ep.SetMaxReceiveBytes(10000);
  CerrCapture err;
  Started s;
  s.Start(ep);

  std::string altered = wire::EncodeFrame(MakeMessage(9, 9, "payload"));
  altered[altered.size() - 4] ^= 0x20;
  Bytes crc_record = wire::CobsEncode(altered);
  crc_record.push_back(0);
  const Bytes kDamaged[] = {
      {0x09, 1, 2, 3, 4, 5, 6, 0x00},         // not COBS
      {0x01, 0x01, 0x01, 0x00},               // a 2-byte frame
      {0x02, 0x09, 0x01, 0x01, 0x00},         // header length past the end
      crc_record,                             // payload altered under the CRC
      FrameWithCrc(std::string{0x01, 0x07}),  // header bytes that are no Header
  };
  Bytes stream;
  uint64_t sent = 0;
  const auto append = [&](const Bytes& b) {
    stream.insert(stream.end(), b.begin(), b.end());
    sent += b.size();
  };
  append(EncodeFramed(MakeMessage(1, 0, "a")));
  append(EncodeFramed(MakeMessage(1, 1, "bb")));
  for (const Bytes& d : kDamaged) append(d);
  append(EncodeFramed(MakeMessage(1, 3, "ccc")));  // seq 2 never came
  append(EncodeFramed(MakeMessage(2, 70, "dddd")));
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
  ASSERT_TRUE(s.messages.WaitForCount(4));

  // An unfinished record over the cap, then its delimiter and one more frame.
  const Bytes run(12000, 0x41);
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, run));
  sent += run.size();
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().oversize_records == 1; }));
  stream.clear();
  append(Bytes{0x00});
  append(EncodeFramed(MakeMessage(1, 4, "e")));
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
  ASSERT_TRUE(s.messages.WaitForCount(5));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().bytes_received == sent; }));
  ep.Stop();

  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.bytes_received, sent);
  EXPECT_EQ(c.records_received, 5u);
  EXPECT_EQ(c.damaged_cobs, 1u);
  EXPECT_EQ(c.damaged_too_short, 1u);
  EXPECT_EQ(c.damaged_header_len, 1u);
  EXPECT_EQ(c.damaged_crc, 1u);
  EXPECT_EQ(c.damaged_header, 1u);
  EXPECT_EQ(c.damaged(), 5u);
  EXPECT_EQ(c.oversize_records, 1u);
  EXPECT_EQ(c.oversize_bytes, run.size() + 1);  // the delimiter goes with it
  EXPECT_EQ(err.Count("kavro-schema: "), 6);    // five damage lines, one cap line

  const StreamTallySnapshot streams = ep.StreamCounters();
  ASSERT_EQ(streams.streams.size(), 2u);
  EXPECT_EQ(streams.streams[0].stream_id, 1u);
  EXPECT_EQ(streams.streams[0].messages, 4u);
  EXPECT_EQ(streams.streams[0].payload_bytes, 7u);
  EXPECT_EQ(streams.streams[0].missing, 1u);
  EXPECT_EQ(streams.streams[0].last_seq, 4u);
  EXPECT_EQ(streams.streams[1].messages, 1u);
  EXPECT_EQ(streams.streams[1].first_seq, 70u);
  EXPECT_EQ(streams.streams[0].messages + streams.streams[1].messages +
                streams.untracked_messages,
            c.records_received);
}

// A recorder's view of damage: each damaged record as it arrived, with its
// reason and the time of its read, in order; beyond the bound in bytes they
// are counted as lost, and good messages carry the same kind of time.
TEST(EndpointCountersTest, KeepsDamagedRecordsForARecorderWithinTheBound) {
  std::string altered = wire::EncodeFrame(MakeMessage(9, 9, "x"));
  altered[altered.size() - 3] ^= 0x20;
  const Bytes crc_record = wire::CobsEncode(altered);
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  // Room for the first two damaged records, not for the third.
  constexpr std::size_t kCost = FramedFdEndpoint::kDamagedRecordCost;
  ep.KeepDamagedRecords((4 + kCost) + (crc_record.size() + kCost) + 2);
  CerrCapture err;
  Started s;
  s.Start(ep);
  Bytes stream;
  const auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  append(EncodeFramed(MakeMessage(1, 0, "a")));
  append({0x09, 1, 2, 3, 0x00});  // not COBS
  append(crc_record);
  append({0x00});
  append({0x01, 0x01, 0x01, 0x00});  // a 2-byte frame: over the bound by then
  append(EncodeFramed(MakeMessage(1, 1, "b")));
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
  ASSERT_TRUE(s.messages.WaitForCount(2));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().damaged() == 3; }));
  ep.Stop();

  const DamagedTake take = ep.TakeDamagedRecords();
  ASSERT_EQ(take.records.size(), 2u);
  EXPECT_EQ(take.lost, 1u);
  EXPECT_EQ(take.records[0].reason, "cobs");
  EXPECT_EQ(take.records[0].bytes, std::string("\x09\x01\x02\x03", 4));
  EXPECT_EQ(take.records[1].reason, "crc_mismatch");
  EXPECT_EQ(take.records[1].bytes, std::string(crc_record.begin(), crc_record.end()));
  for (const DamagedRecord& record : take.records) EXPECT_GT(record.rx_ns, 0);
  for (const wire::Message& message : s.messages.Take()) EXPECT_GT(message.rx_ns, 0);
  // Taken: nothing is kept twice.
  EXPECT_TRUE(ep.TakeDamagedRecords().records.empty());
}

// The bound holds whatever the peer sends: each kept record is charged its
// bookkeeping as well as its bytes, so a flood of tiny damaged records fills
// it after bound / kDamagedRecordCost of them, not after bound of them.
TEST(EndpointCountersTest, DamagedRecordsAreChargedTheirFullCost) {
  constexpr std::size_t kCost = FramedFdEndpoint::kDamagedRecordCost;
  constexpr std::size_t kBound = 64 * 1024;
  const struct {
    const char* name;
    std::size_t record_bytes;  // each record: 0x01 bytes, a frame of zero bytes that fails
    std::size_t records;
  } kCases[] = {
      {"one-byte records", 1, 20000},
      {"records of 100 bytes", 100, 2000},
      {"records of 3000 bytes", 3000, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
    ep.KeepDamagedRecords(kBound);
    RoutedLog log;  // thousands of damage lines: kept off standard error
    Started s;
    s.Start(ep);
    Bytes record(c.record_bytes, 0x01);
    record.push_back(0x00);
    Bytes stream;
    for (std::size_t i = 0; i < c.records; ++i) {
      stream.insert(stream.end(), record.begin(), record.end());
    }
    ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
    ASSERT_TRUE(WaitUntil([&] { return ep.Counters().damaged() == c.records; }));
    ep.Stop();
    const DamagedTake take = ep.TakeDamagedRecords();
    const std::size_t fit = kBound / (c.record_bytes + kCost);
    EXPECT_EQ(take.records.size(), fit);
    EXPECT_EQ(take.lost, c.records - fit);
    for (const DamagedRecord& kept : take.records) {
      EXPECT_EQ(kept.bytes, std::string(c.record_bytes, '\x01'));
      EXPECT_FALSE(kept.reason.empty());
    }
  }
}

// Nobody asked: nothing is kept, and frames still carry their receive time.
TEST(EndpointCountersTest, KeepsNoDamagedRecordsUnlessAsked) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  CerrCapture err;
  Started s;
  s.Start(ep);
  Bytes stream = {0x09, 1, 2, 3, 0x00};
  const Bytes good = EncodeFramed(MakeMessage(1, 0, "a"));
  stream.insert(stream.end(), good.begin(), good.end());
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
  ASSERT_TRUE(s.messages.WaitForCount(1));
  ep.Stop();
  const DamagedTake take = ep.TakeDamagedRecords();
  EXPECT_TRUE(take.records.empty());
  EXPECT_EQ(take.lost, 0u);
  EXPECT_GT(s.messages.Take()[0].rx_ns, 0);
}

// The per-stream figures describe what arrived, whatever the consumer did
// with it: a callback that keeps nothing changes none of them.
TEST(EndpointCountersTest, StreamsAreCountedBeforeTheCallback) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  std::atomic<int> calls{0};
  std::atomic<uint64_t> seen_by_callback{0};
  ep.Start(
      [&](wire::Message, Endpoint* e) {
        // The message is already counted when the callback runs.
        seen_by_callback.store(static_cast<FramedFdEndpoint*>(e)->Counters().records_received);
        calls.fetch_add(1);
      },
      nullptr);
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, EncodeFramed(MakeMessage(4, 1, "x"))));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  ep.Stop();
  EXPECT_EQ(seen_by_callback.load(), 1u);
  EXPECT_EQ(ep.StreamCounters().streams.at(0).messages, 1u);
}

// Frames written count per lane when their last byte is accepted, each frame
// of a coalesced batch included; counters outlive Stop and Start.
TEST(EndpointCountersTest, WrittenPerLaneAndRunningTotalsAcrossRestart) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(1000), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  uint64_t control_bytes = 0;
  uint64_t bulk_bytes = 0;
  for (uint32_t i = 0; i < 50; ++i) {
    const wire::Message control = MakeMessage(1, i, std::string(i, 'c'), 0);
    const wire::Message bulk = MakeMessage(2, i, std::string(100 + i, 'b'), 1);
    control_bytes += EncodeFramed(control).size();
    bulk_bytes += EncodeFramed(bulk).size();
    ep.Send(control);
    ep.Send(bulk);
  }
  std::vector<uint8_t> buf;
  std::vector<wire::Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(pair.peer, &buf, &got);
    return got.size() == 100;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    const LinkCounters c = ep.Counters();
    return c.frames_written_control + c.frames_written_bulk == 100;
  }));
  ep.Stop();
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.frames_written_control, 50u);
  EXPECT_EQ(c.frames_written_bulk, 50u);
  EXPECT_EQ(c.bytes_written_control, control_bytes);
  EXPECT_EQ(c.bytes_written_bulk, bulk_bytes);
  EXPECT_EQ(c.opens, 1u);
  EXPECT_FALSE(c.connected);  // Stop closed it

  s.Start(ep);
  ep.Stop();
  const LinkCounters after = ep.Counters();
  EXPECT_EQ(after.frames_written_control, 50u);
  EXPECT_EQ(after.bytes_written_bulk, bulk_bytes);
  EXPECT_EQ(after.opens, 1u);
}

// Each way a link goes, provoked once over socket pairs: the peer closes,
// the opener fails once, the peer stops reading so that a write fails. Each
// loss and reopening is counted, and reported to a routed log only.
TEST(EndpointCountersTest, LinkEventsOverSocketPairs) {
  CerrCapture err;
  RoutedLog log;
  SocketPair first;
  SocketPair second;
  SocketPair third;
  // The opener's answers in turn; -1 once all are used.
  const int answers[] = {first.endpoint_side, -1, second.endpoint_side, third.endpoint_side};
  std::atomic<int> calls{0};
  TestEndpoint ep(
      [&]() -> int {
        const int i = calls.fetch_add(1);
        return i < 4 ? answers[i] : -1;
      },
      DepthPolicy(8), /*reopen_interval_ns=*/1 * kMs, 3000 * kMs, 5000 * kMs);
  EXPECT_TRUE(ep.Counters().connected);
  EXPECT_EQ(ep.Counters().opens, 1u);
  Started s;
  s.Start(ep);

  first.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().opens == 2; }));
  // The second peer will read nothing more: the next write fails.
  ASSERT_EQ(shutdown(second.peer, SHUT_RD), 0);
  ep.Send(MakeMessage(1, 1, "into the void"));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().opens == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().connected; }));
  ep.Stop();

  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.links_lost, 2u);
  EXPECT_EQ(c.reopen_attempts, 3u);
  EXPECT_EQ(c.reopen_failures, 1u);
  EXPECT_EQ(c.opens, 3u);
  EXPECT_EQ(c.watchdog_retry_absent, 0u);  // no watchdog without a serial device
  EXPECT_EQ(s.closed.load(), 0);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "kavro-schema: link lost (peer closed)",
                             "kavro-schema: link reopened",
                             "kavro-schema: link lost (write failed)",
                             "kavro-schema: link reopened",
                         }));
  for (const LogEntry& entry : log.Entries()) EXPECT_EQ(entry.level, LogLevel::kInfo);
  EXPECT_EQ(err.str(), "");
}

// Not routed, the same events leave fd 2 alone.
TEST(EndpointCountersTest, LinkEventsWriteNothingByDefault) {
  ASSERT_FALSE(LogRoutedToQueue());
  CerrCapture err;
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(8), 3000 * kMs, 5000 * kMs);
  Started s;
  s.Start(ep);
  pair.ClosePeer();
  ASSERT_TRUE(WaitUntil([&] { return s.closed.load() == 1; }));
  ep.Stop();
  EXPECT_EQ(ep.Counters().links_lost, 1u);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(TakeLogLines().lines.empty());
}


// --- The column path ---------------------------------------------------------

// What the column path delivers: every block (kept whole, in order), the
// hand-overs, and the same blocks pushed into a column inbox.
class BlockCollector final : public ColumnReceiver {
 public:
  explicit BlockCollector(uint64_t depth = 1u << 30) : inbox(depth) {}
  void Receive(Columns&& block) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_NE(block.size(), 0u);
      all_.AppendFrom(block, 0, block.size());
      ++blocks_;
    }
    inbox.Push(std::move(block));
  }
  void HandOver() override {
    handovers_.fetch_add(1);
    inbox.HandOver();
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_.size();
  }
  std::size_t blocks() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_;
  }
  // Every message received, as the message path would have delivered it.
  std::vector<wire::Message> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<wire::Message> out;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      wire::Message m;
      m.stream_id = all_.stream_id()[i];
      m.seq = all_.seq()[i];
      m.ts_seconds = all_.ts_ns()[i] / 1000000000;
      m.ts_nanos = static_cast<int32_t>(all_.ts_ns()[i] % 1000000000);
      m.rx_ns = all_.rx_ns()[i];
      m.payload = wire::Payload::Copy(all_.payload(i));
      out.push_back(std::move(m));
    }
    return out;
  }
  uint64_t handovers() const { return handovers_.load(); }

  ColumnInbox inbox;

 private:
  std::mutex mu_;
  Columns all_;             // guarded by mu_
  std::size_t blocks_ = 0;  // guarded by mu_
  std::atomic<uint64_t> handovers_{0};
};

// A test stream with everything the receive path treats apart: messages of
// all sizes on three streams (a gap and a repeat in one of them), each kind of
// damaged record, empty records and an over-long record cut at the receive
// cap (set to kCap).
constexpr std::size_t kCap = 300;
Bytes MixedStream() {
  std::string altered = wire::EncodeFrame(MakeMessage(9, 9, "payload"));
  altered[altered.size() - 4] ^= 0x20;
  Bytes crc_record = wire::CobsEncode(altered);
  crc_record.push_back(0);
  Bytes stream;
  const auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  uint32_t seq = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 10) seq += 3;  // a gap
    if (i == 20) --seq;     // a repeat
    append(EncodeFramed(MakeMessage(static_cast<uint32_t>(i % 3), seq++,
                                    std::string(static_cast<std::size_t>(i * 37 % 250), 'a' + i % 26))));
    switch (i) {
      case 5: append({0x09, 1, 2, 3, 4, 5, 6, 0x00}); break;  // not COBS
      case 6: append({0x01, 0x01, 0x01, 0x00}); break;        // a 2-byte frame
      case 7: append({0x02, 0x09, 0x01, 0x01, 0x00}); break;  // header length past the end
      case 8: append(crc_record); break;                      // payload altered under the CRC
      case 9: append(FrameWithCrc(std::string{0x01, 0x07})); break;  // no Header
      case 12: append({0x00, 0x00}); break;                           // empty records
      case 30: append(Bytes(kCap + 100, 0x41)); append({0x00}); break;  // over the cap
      default: break;
    }
  }
  return stream;
}

bool SameMessage(const wire::Message& a, const wire::Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq && a.ts_seconds == b.ts_seconds &&
         a.ts_nanos == b.ts_nanos && a.payload.str() == b.payload.str();
}

// Waits, spinning, until `ep` has read `bytes` in all: the next write then
// lands in a read of its own.
bool WaitFed(const FramedFdEndpoint& ep, uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + testing_util::kWaitLimit;
  while (ep.Counters().bytes_received < bytes) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One stream into a message-path endpoint and a column-path endpoint, fed in
// reads of every size from one byte to more than one read: the same
// messages field by field, the same counters, stream figures and kept
// damaged records, and behind a depth bound that drops, the same survivors
// and the same count of drops.
TEST(ColumnPathTest, SameAsTheMessagePathAtEveryReadSize) {
  const Bytes stream = MixedStream();
  constexpr uint64_t kDepth = 7;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{64}, std::size_t{333}, std::size_t{5000}}) {
    SCOPED_TRACE(piece);
    CerrCapture err;
    SocketPair message_pair;
    SocketPair column_pair;
    TestEndpoint by_message(message_pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
    TestEndpoint by_column(column_pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
    BlockCollector blocks(kDepth);
    MessageInbox bounded(DepthPolicy(kDepth));
    Collector messages;
    for (TestEndpoint* ep : {&by_message, &by_column}) {
      ep->SetMaxReceiveBytes(kCap);
      ep->KeepDamagedRecords(1 << 20);
    }
    by_column.SetColumnReceiver(&blocks);
    by_message.Start(
        [&](wire::Message m, Endpoint*) {
          messages.Add(m);
          bounded.Push(std::move(m));
        },
        [](Endpoint*) {});
    by_column.Start([](wire::Message, Endpoint*) { ADD_FAILURE() << "a message on the column path"; },
                    [](Endpoint*) {});
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      const Bytes part(stream.begin() + static_cast<long>(off),
                       stream.begin() + static_cast<long>(std::min(stream.size(), off + piece)));
      ASSERT_TRUE(testing_util::WriteAll(message_pair.peer, part));
      ASSERT_TRUE(testing_util::WriteAll(column_pair.peer, part));
      const uint64_t fed = std::min(stream.size(), off + piece);
      ASSERT_TRUE(WaitFed(by_message, fed));
      ASSERT_TRUE(WaitFed(by_column, fed));
    }
    by_message.Stop();
    by_column.Stop();

    const std::vector<wire::Message> want = messages.Take();
    const std::vector<wire::Message> got = blocks.Messages();
    ASSERT_EQ(got.size(), 40u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(SameMessage(got[i], want[i]));
      EXPECT_GT(got[i].rx_ns, 0);
      if (i > 0) {
        EXPECT_GE(got[i].rx_ns, got[i - 1].rx_ns);
      }
    }

    LinkCounters a = by_message.Counters();
    LinkCounters b = by_column.Counters();
    EXPECT_EQ(b.bytes_received, stream.size());
    EXPECT_EQ(b.bytes_received, a.bytes_received);
    EXPECT_EQ(b.records_received, a.records_received);
    EXPECT_EQ(b.damaged_cobs, a.damaged_cobs);
    EXPECT_EQ(b.damaged_too_short, a.damaged_too_short);
    EXPECT_EQ(b.damaged_header_len, a.damaged_header_len);
    EXPECT_EQ(b.damaged_crc, a.damaged_crc);
    EXPECT_EQ(b.damaged_header, a.damaged_header);
    EXPECT_EQ(b.oversize_records, a.oversize_records);
    // The over-long record is cut at the cap unless a read brings it whole,
    // with its delimiter: then it is one more damaged record.
    EXPECT_EQ(b.damaged() + b.oversize_records, 6u);
    EXPECT_EQ(b.oversize_bytes, a.oversize_bytes);

    const StreamTallySnapshot ts = by_message.StreamCounters();
    const StreamTallySnapshot tc = by_column.StreamCounters();
    ASSERT_EQ(tc.streams.size(), ts.streams.size());
    for (std::size_t i = 0; i < tc.streams.size(); ++i) {
      EXPECT_EQ(tc.streams[i].stream_id, ts.streams[i].stream_id);
      EXPECT_EQ(tc.streams[i].messages, ts.streams[i].messages);
      EXPECT_EQ(tc.streams[i].payload_bytes, ts.streams[i].payload_bytes);
      EXPECT_EQ(tc.streams[i].last_seq, ts.streams[i].last_seq);
      EXPECT_EQ(tc.streams[i].missing, ts.streams[i].missing);
      EXPECT_EQ(tc.streams[i].duplicates, ts.streams[i].duplicates);
      EXPECT_EQ(tc.streams[i].out_of_order, ts.streams[i].out_of_order);
    }

    const DamagedTake da = by_message.TakeDamagedRecords();
    const DamagedTake db = by_column.TakeDamagedRecords();
    ASSERT_EQ(db.records.size(), da.records.size());
    ASSERT_EQ(db.records.size(), b.damaged());
    for (std::size_t i = 0; i < db.records.size(); ++i) {
      EXPECT_EQ(db.records[i].reason, da.records[i].reason);
      EXPECT_EQ(db.records[i].bytes, da.records[i].bytes);
      EXPECT_GT(db.records[i].rx_ns, 0);
    }
    // Each path reports each damaged record or cut once.
    EXPECT_EQ(err.Count("kavro-schema: "), 12);

    // The depth bound: the newest kDepth survive, the rest counted.
    std::vector<wire::Message> kept = bounded.PopBatch(0, 0);
    Columns kept_columns = blocks.inbox.PopColumns(0, 0);
    ASSERT_EQ(kept_columns.size(), kept.size());
    ASSERT_EQ(kept.size(), kDepth);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept_columns.seq()[i], kept[i].seq);
      EXPECT_EQ(kept_columns.payload(i), kept[i].payload.str());
    }
    EXPECT_EQ(blocks.inbox.dropped(), bounded.dropped());
    EXPECT_EQ(blocks.inbox.dropped(), 40u - kDepth);
    EXPECT_GE(blocks.handovers(), 1u);
  }
}

// A burst that the descriptor holds before the I/O thread looks is read in
// full reads and handed over once, when the reads run dry; then a lone
// message is handed over by the read that brought it.
// Both receive paths feed the device's clock estimate: every message with a
// clock, none of a stream named clockless nor any whose ts_ns is 0.
TEST(ColumnPathTest, BothPathsFeedTheClockEstimate) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Bytes stream;
  const auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  constexpr int kClocked = 12;
  for (int i = 0; i < kClocked; ++i) {
    // A device 3 s behind the host that stamped these 10 ms apart.
    wire::Message m = MakeMessage(1, static_cast<uint32_t>(i), "t");
    const int64_t ts = now_ns - 3000 * kMs - (kClocked - 1 - i) * 10 * kMs;
    m.ts_seconds = ts / 1000000000;
    m.ts_nanos = static_cast<int32_t>(ts % 1000000000);
    append(EncodeFramed(m));
    append(EncodeFramed(MakeMessage(9, static_cast<uint32_t>(i), "counter in ts")));
    wire::Message unstamped = MakeMessage(4, static_cast<uint32_t>(i), "no clock");
    unstamped.ts_seconds = 0;
    unstamped.ts_nanos = 0;
    append(EncodeFramed(unstamped));
  }
  for (const bool columns : {false, true}) {
    SCOPED_TRACE(columns ? "column path" : "message path");
    SocketPair pair;
    TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
    BlockCollector blocks(1024);
    if (columns) ep.SetColumnReceiver(&blocks);
    ep.SetClocklessStreams({9});
    Started s;
    s.Start(ep);
    ASSERT_TRUE(testing_util::WriteAll(pair.peer, stream));
    ASSERT_TRUE(WaitFed(ep, stream.size()));
    ep.Stop();
    const ClockSnapshot clock = ep.Clock();
    EXPECT_EQ(clock.samples, static_cast<uint64_t>(kClocked));
    EXPECT_EQ(clock.restarts, 0u);
    ASSERT_TRUE(clock.valid);
    // Generous: the host took its time to read them, on a busy machine.
    EXPECT_NEAR(static_cast<double>(clock.offset_ns), 3e9, 1e9);
  }
}

TEST(ColumnPathTest, HandsOverOncePerBurstAndALoneMessageAtOnce) {
  SocketPair pair;
  TestEndpoint ep(pair.endpoint_side, DepthPolicy(64), 3000 * kMs, 5000 * kMs);
  BlockCollector blocks;
  ep.SetColumnReceiver(&blocks);
  // However slow the machine, the burst is read within this: only running
  // dry hands it over.
  ep.SetHandOverDelay(3600 * 1000 * kMs);
  Bytes burst;
  std::size_t count = 0;
  while (burst.size() < 16 * FramedFdEndpoint::kReadChunk) {
    const Bytes framed = EncodeFramed(MakeMessage(1, static_cast<uint32_t>(count++), std::string(16, 'x')));
    burst.insert(burst.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(testing_util::WriteAll(pair.peer, burst));
  const int fd = blocks.inbox.ReadyFd();
  ep.Start([](wire::Message, Endpoint*) {}, [](Endpoint*) {});
  ASSERT_TRUE(WaitUntil([&] { return blocks.handovers() == 1; }));
  EXPECT_EQ(blocks.size(), count);
  EXPECT_GE(blocks.blocks(), 16u);  // a block per read, one hand-over for them all
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(blocks.inbox.PopColumns(0, 0).size(), count);

  ASSERT_TRUE(testing_util::WriteAll(pair.peer, EncodeFramed(MakeMessage(2, 0, "lone"))));
  ASSERT_TRUE(WaitUntil([&] { return blocks.handovers() == 2; }));
  const Columns lone = blocks.inbox.PopColumns(0, 0);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone.payload(0), "lone");
  ep.Stop();
  EXPECT_EQ(blocks.handovers(), 2u);
}

}  // namespace
}  // namespace kavro_schema::transport
