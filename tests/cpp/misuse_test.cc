// Mistakes a user of the public API can make that the type system does not
// stop, each with the result docs/cpp.md promises ("Mistakes the compiler
// cannot catch"). Only the installed headers are used, over real descriptors,
// so the sanitizers see the whole path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>

#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/serial.h>

#include "test_util.h"

namespace kavro_schema::transport {
namespace {

using testing_util::Collector;
using testing_util::MakeMessage;
using testing_util::WaitUntil;

constexpr int64_t kSec = 1000000000;
const WritePolicy kPolicy{DropMode::kDropOldest, BatchMode::kOneFrame, 64, kUnlimitedBytes, 0, 0};

struct Pair {
  Pair() {
    const auto fds = MakeFdPair();
    a = fds.first;
    b = fds.second;
  }
  ~Pair() {
    if (a >= 0) CloseFd(a);
  }
  int a = -1;  // kept by the test; endpoints take duplicates or `b`
  int b = -1;
};

std::vector<std::string> Payloads(Collector& c) {
  std::vector<std::string> out;
  for (const auto& m : c.Take()) out.push_back(m.payload.str());
  return out;
}

// Sent while no I/O thread runs (before the first Start, and after Stop):
// queued within the lane's bound. An endpoint whose opener reopens the link
// at the next Start writes them then.
TEST(MisuseTest, SendOnAStoppedEndpointIsWrittenAtTheNextStart) {
  Pair pair;
  Collector at_peer;
  FramedFdEndpoint peer(pair.b, kPolicy, 3 * kSec, 5 * kSec);
  peer.Start([&](wire::Message m, Endpoint*) { at_peer.Add(std::move(m)); }, nullptr);

  const int keep = pair.a;
  FramedFdEndpoint ep([keep] { return fcntl(keep, F_DUPFD_CLOEXEC, 0); }, kPolicy, 0, 3 * kSec,
                      5 * kSec);
  ep.Send(MakeMessage(1, 0, "before start"));
  ep.Start(nullptr, nullptr);
  ASSERT_TRUE(at_peer.WaitForCount(1));
  ep.Stop();
  ep.Send(MakeMessage(1, 1, "while stopped"));
  ep.Send(MakeMessage(2, 2, "bulk while stopped", 1));
  EXPECT_EQ(ep.Counters().queued_control, 1u);
  EXPECT_EQ(ep.Counters().queued_bulk, 1u);
  ep.Start(nullptr, nullptr);
  ASSERT_TRUE(at_peer.WaitForCount(3));
  ep.Stop();
  peer.Stop();
  EXPECT_EQ(Payloads(at_peer),
            (std::vector<std::string>{"before start", "while stopped", "bulk while stopped"}));
}

// A SerialEndpoint reopens its device at the next Start through the
// watchdog, and every reopen starts the link clean: what was sent while it
// was stopped is discarded then (uncounted), and what is sent afterwards
// goes out.
TEST(MisuseTest, SendOnAStoppedSerialEndpointIsDiscardedAtTheReopen) {
  Pair pair;
  Collector at_peer;
  FramedFdEndpoint peer(pair.b, kPolicy, 3 * kSec, 5 * kSec);
  peer.Start([&](wire::Message m, Endpoint*) { at_peer.Add(std::move(m)); }, nullptr);

  const int keep = pair.a;
  SerialEndpoint ep([keep] { return fcntl(keep, F_DUPFD_CLOEXEC, 0); }, kPolicy, {});
  ep.Send(MakeMessage(1, 0, "before start"));  // the device is open: no reopen at Start
  ep.Start(nullptr, nullptr);
  ASSERT_TRUE(at_peer.WaitForCount(1));
  ep.Stop();
  ep.Send(MakeMessage(1, 1, "while stopped"));
  ep.Send(MakeMessage(2, 2, "bulk while stopped", 1));
  ep.Start(nullptr, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().opens == 2 && ep.Counters().connected; }));
  ep.Send(MakeMessage(1, 3, "after the reopen"));
  ASSERT_TRUE(at_peer.WaitForCount(2));
  ep.Stop();
  peer.Stop();
  EXPECT_EQ(Payloads(at_peer), (std::vector<std::string>{"before start", "after the reopen"}));
  EXPECT_EQ(ep.Counters().queued_control + ep.Counters().queued_bulk, 0u);
}

// A lane other than 0 and 1: refused and counted; nothing of it reaches the
// wire and the messages around it are unaffected.
TEST(MisuseTest, MessageOnALaneThatDoesNotExistIsRefusedAndCounted) {
  Pair pair;
  Collector at_peer;
  FramedFdEndpoint peer(pair.b, kPolicy, 3 * kSec, 5 * kSec);
  peer.Start([&](wire::Message m, Endpoint*) { at_peer.Add(std::move(m)); }, nullptr);
  FramedFdEndpoint ep(fcntl(pair.a, F_DUPFD_CLOEXEC, 0), kPolicy, 3 * kSec, 5 * kSec);
  ep.Start(nullptr, nullptr);
  ep.Send(MakeMessage(1, 0, "first"));
  for (const uint8_t lane : {2, 3, 255}) ep.Send(MakeMessage(1, 1, "nowhere", lane));
  ep.Send(MakeMessage(1, 2, "last", 1));
  ASSERT_TRUE(at_peer.WaitForCount(2));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().frames_written_bulk == 1; }));
  ep.Stop();
  peer.Stop();
  EXPECT_EQ(Payloads(at_peer), (std::vector<std::string>{"first", "last"}));
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.bad_lane_dropped, 3u);
  EXPECT_EQ(c.frames_written_control + c.frames_written_bulk, 2u);
  EXPECT_EQ(c.evicted_control + c.evicted_bulk + c.door_dropped + c.gate_shed, 0u);
}

// A payload larger than the receiver keeps for one record: the sender
// writes it whole; the receiver throws it away, counts it, says so once,
// and is back in step for the next frame.
TEST(MisuseTest, PayloadOverTheReceiversLimitIsDroppedThereAndCounted) {
  testing_util::RoutedLog log;
  Pair pair;
  Collector at_peer;
  FramedFdEndpoint peer(pair.b, kPolicy, 3 * kSec, 5 * kSec);
  peer.SetMaxReceiveBytes(64 * 1024);
  peer.Start([&](wire::Message m, Endpoint*) { at_peer.Add(std::move(m)); }, nullptr);
  FramedFdEndpoint ep(fcntl(pair.a, F_DUPFD_CLOEXEC, 0), kPolicy, 3 * kSec, 5 * kSec);
  ep.Start(nullptr, nullptr);
  ep.Send(MakeMessage(1, 0, std::string(200 * 1024, 'v'), 1));
  ep.Send(MakeMessage(1, 1, "after"));
  ASSERT_TRUE(at_peer.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return ep.Counters().frames_written_bulk == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return peer.Counters().oversize_records == 1; }));
  ep.Stop();
  peer.Stop();
  EXPECT_EQ(Payloads(at_peer), std::vector<std::string>{"after"});
  EXPECT_EQ(peer.Counters().records_received, 1u);
  EXPECT_EQ(peer.Counters().damaged(), 0u);
  int cap_lines = 0;
  for (const auto& entry : log.Entries()) cap_lines += entry.level == LogLevel::kError;
  EXPECT_EQ(cap_lines, 1);
}

}  // namespace
}  // namespace kavro_schema::transport
