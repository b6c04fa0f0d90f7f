#include <kavro_schema/transport/link_group.h>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/crc16.h>
#include "test_util.h"
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>

namespace kavro_schema::transport {
namespace {

using testing_util::CerrCapture;
using testing_util::Collector;
using testing_util::MakeMessage;
using testing_util::WaitUntil;
using testing_util::WriteAll;

using Bytes = std::vector<uint8_t>;

constexpr int64_t kMs = 1000000;
constexpr std::size_t kCap = 300;

WritePolicy DepthPolicy(uint64_t depth) {
  WritePolicy p;
  p.drop_mode = DropMode::kDropOldest;
  p.batch_mode = BatchMode::kOneFrame;
  p.max_depth = depth;
  return p;
}

struct Pair {
  int endpoint_side = -1;
  int peer = -1;
  Pair() {
    auto [a, b] = MakeFdPair();
    endpoint_side = a;
    peer = b;
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
};

// An endpoint over one end of a socket pair, its messages collected.
struct Link {
  Pair pair;
  FramedFdEndpoint ep{pair.endpoint_side, DepthPolicy(1 << 20), 3000 * kMs, 5000 * kMs};
  Collector messages;
  std::atomic<int> closed{0};
  std::atomic<bool> removed{false};
  std::atomic<int> after_removal{0};

  auto OnMessage() {
    return [this](wire::Message m, Endpoint*) {
      if (removed.load()) after_removal.fetch_add(1);
      messages.Add(std::move(m));
    };
  }
  auto OnClosed() {
    return [this](Endpoint*) { closed.fetch_add(1); };
  }
};

Bytes Framed(uint32_t stream, uint32_t seq, std::size_t payload_bytes) {
  return EncodeFramed(MakeMessage(stream, seq, std::string(payload_bytes, 'p')));
}

// Seqs 0, 1, 2, ... with none missing: what one writer sent, in order.
bool InOrderFromZero(const std::vector<wire::Message>& got) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].seq != i) return false;
  }
  return true;
}

Bytes FrameWithCrc(std::string frame) {
  const uint16_t crc = wire::Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  Bytes record = wire::CobsEncode(frame);
  record.push_back(0);
  return record;
}

// Good frames, gaps and repeats in the sequence, every kind of damaged
// record and one record over the receive cap.
Bytes MixedStream() {
  std::string altered = wire::EncodeFrame(MakeMessage(9, 9, "payload"));
  altered[altered.size() - 4] ^= 0x20;
  Bytes crc_record = wire::CobsEncode(altered);
  crc_record.push_back(0);
  Bytes stream;
  const auto append = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  uint32_t seq = 0;
  for (int i = 0; i < 40; ++i) {
    if (i == 10) seq += 3;
    if (i == 20) --seq;
    append(EncodeFramed(MakeMessage(static_cast<uint32_t>(i % 3), seq++,
                                    std::string(static_cast<std::size_t>(i * 37 % 250), 'a' + i % 26))));
    switch (i) {
      case 5: append({0x09, 1, 2, 3, 4, 5, 6, 0x00}); break;
      case 6: append({0x01, 0x01, 0x01, 0x00}); break;
      case 7: append({0x02, 0x09, 0x01, 0x01, 0x00}); break;
      case 8: append(crc_record); break;
      case 9: append(FrameWithCrc(std::string{0x01, 0x07})); break;
      case 12: append({0x00, 0x00}); break;
      case 30: append(Bytes(kCap + 100, 0x41)); append({0x00}); break;
      default: break;
    }
  }
  return stream;
}

bool WaitFed(const FramedFdEndpoint& ep, uint64_t bytes) {
  return WaitUntil([&] { return ep.Counters().bytes_received >= bytes; });
}

// Columns received and hand-overs, as a column inbox's owner sees them.
class Blocks final : public ColumnReceiver {
 public:
  void Receive(Columns&& block) override {
    std::lock_guard<std::mutex> lock(mu_);
    all_.AppendFrom(block, 0, block.size());
  }
  void HandOver() override { handovers_.fetch_add(1); }
  std::vector<wire::Message> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<wire::Message> out;
    for (std::size_t i = 0; i < all_.size(); ++i) {
      wire::Message m = MakeMessage(all_.stream_id()[i], all_.seq()[i], std::string(all_.payload(i)));
      m.ts_seconds = all_.ts_ns()[i] / 1000000000;
      m.ts_nanos = static_cast<int32_t>(all_.ts_ns()[i] % 1000000000);
      out.push_back(std::move(m));
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_.size();
  }
  uint64_t handovers() const { return handovers_.load(); }

 private:
  std::mutex mu_;
  Columns all_;
  std::atomic<uint64_t> handovers_{0};
};

bool SameMessage(const wire::Message& a, const wire::Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq && a.ts_seconds == b.ts_seconds &&
         a.ts_nanos == b.ts_nanos && a.payload.str() == b.payload.str();
}

// A member behaves as the same endpoint on its own thread: the same stream,
// cut the same way, gives the same messages, counters, stream figures and
// damaged records on both paths; and what it is given to send reaches the
// peer from both lanes.
TEST(LinkGroupTest, MemberBehavesAsALoneEndpoint) {
  const Bytes stream = MixedStream();
  struct Case {
    bool columns;
    std::size_t piece;
  };
  const Case cases[] = {{false, 1}, {false, 7}, {false, 333}, {false, 5000},
                        {true, 1},  {true, 7},  {true, 333},  {true, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns ? "columns, piece " : "messages, piece ") +
                 std::to_string(c.piece));
    CerrCapture err;
    Link lone;
    Link member;
    Blocks lone_blocks;
    Blocks member_blocks;
    for (Link* l : {&lone, &member}) {
      l->ep.SetMaxReceiveBytes(kCap);
      l->ep.KeepDamagedRecords(1 << 20);
    }
    if (c.columns) {
      lone.ep.SetColumnReceiver(&lone_blocks);
      member.ep.SetColumnReceiver(&member_blocks);
    }
    LinkGroup group;
    group.Start();
    lone.ep.Start(lone.OnMessage(), lone.OnClosed());
    group.Add(&member.ep, member.OnMessage(), member.OnClosed());
    for (std::size_t off = 0; off < stream.size(); off += c.piece) {
      const std::size_t end = std::min(stream.size(), off + c.piece);
      const Bytes part(stream.begin() + static_cast<long>(off), stream.begin() + static_cast<long>(end));
      ASSERT_TRUE(WriteAll(lone.pair.peer, part));
      ASSERT_TRUE(WriteAll(member.pair.peer, part));
      ASSERT_TRUE(WaitFed(lone.ep, end));
      ASSERT_TRUE(WaitFed(member.ep, end));
    }
    for (uint32_t i = 0; i < 20; ++i) {
      const uint8_t lane = static_cast<uint8_t>(i % 2);
      lone.ep.Send(MakeMessage(5, i, std::string(100 + i, 's'), lane));
      member.ep.Send(MakeMessage(5, i, std::string(100 + i, 's'), lane));
    }
    std::vector<wire::Message> sent_lone;
    std::vector<wire::Message> sent_member;
    Bytes buf_lone;
    Bytes buf_member;
    ASSERT_TRUE(WaitUntil([&] {
      testing_util::ReadFrames(lone.pair.peer, &buf_lone, &sent_lone);
      testing_util::ReadFrames(member.pair.peer, &buf_member, &sent_member);
      return sent_lone.size() == 20 && sent_member.size() == 20;
    }));
    group.Remove(&member.ep);
    lone.ep.Stop();
    member.ep.Stop();

    const std::vector<wire::Message> want = c.columns ? lone_blocks.Messages() : lone.messages.Take();
    const std::vector<wire::Message> got = c.columns ? member_blocks.Messages() : member.messages.Take();
    ASSERT_EQ(want.size(), 40u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameMessage(got[i], want[i])) << i;
    if (c.columns) {
      EXPECT_EQ(member.messages.size(), 0u);
      EXPECT_GE(member_blocks.handovers(), 1u);
    }
    // The two lanes interleave as the writes happen to fall; each keeps its
    // order, and together they carry the same messages.
    for (auto* sent : {&sent_lone, &sent_member}) {
      std::stable_sort(sent->begin(), sent->end(),
                       [](const wire::Message& x, const wire::Message& y) { return x.seq % 2 < y.seq % 2; });
    }
    for (std::size_t i = 0; i < sent_member.size(); ++i) {
      EXPECT_TRUE(SameMessage(sent_member[i], sent_lone[i])) << i;
    }

    const LinkCounters a = lone.ep.Counters();
    const LinkCounters b = member.ep.Counters();
    EXPECT_EQ(b.bytes_received, stream.size());
    EXPECT_EQ(b.records_received, a.records_received);
    EXPECT_EQ(b.damaged_cobs, a.damaged_cobs);
    EXPECT_EQ(b.damaged_too_short, a.damaged_too_short);
    EXPECT_EQ(b.damaged_header_len, a.damaged_header_len);
    EXPECT_EQ(b.damaged_crc, a.damaged_crc);
    EXPECT_EQ(b.damaged_header, a.damaged_header);
    EXPECT_EQ(b.oversize_records, a.oversize_records);
    EXPECT_EQ(b.oversize_bytes, a.oversize_bytes);
    EXPECT_EQ(b.frames_written_control, a.frames_written_control);
    EXPECT_EQ(b.frames_written_bulk, a.frames_written_bulk);
    EXPECT_EQ(b.bytes_written_bulk, a.bytes_written_bulk);

    const StreamTallySnapshot ta = lone.ep.StreamCounters();
    const StreamTallySnapshot tb = member.ep.StreamCounters();
    ASSERT_EQ(tb.streams.size(), ta.streams.size());
    for (std::size_t i = 0; i < tb.streams.size(); ++i) {
      EXPECT_EQ(tb.streams[i].messages, ta.streams[i].messages);
      EXPECT_EQ(tb.streams[i].missing, ta.streams[i].missing);
      EXPECT_EQ(tb.streams[i].duplicates, ta.streams[i].duplicates);
    }
    const DamagedTake da = lone.ep.TakeDamagedRecords();
    const DamagedTake db = member.ep.TakeDamagedRecords();
    ASSERT_EQ(db.records.size(), da.records.size());
    for (std::size_t i = 0; i < db.records.size(); ++i) {
      EXPECT_EQ(db.records[i].reason, da.records[i].reason);
      EXPECT_EQ(db.records[i].bytes, da.records[i].bytes);
    }
  }
}

// Writers keep every link busy while members join and leave: each member
// gets its writer's messages in order with none missing, a member that left
// gets nothing after Remove returned, and those that stay get everything.
TEST(LinkGroupTest, MembersJoinAndLeaveWhileTrafficFlows) {
  constexpr int kLinks = 8;
  constexpr uint32_t kPerLink = 1000;
  // Eight writers and the group's thread under a sanitizer on a busy
  // machine: a bound only for a broken build, far above the normal second.
  constexpr std::chrono::seconds kAll{60};
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kLinks; ++i) links.push_back(std::make_unique<Link>());
  LinkGroup group;
  for (int i = 0; i < kLinks / 2; ++i) {
    group.Add(&links[i]->ep, links[i]->OnMessage(), links[i]->OnClosed());
  }
  group.Start();
  std::vector<std::thread> writers;
  std::atomic<bool> writing{true};
  for (int i = 0; i < kLinks; ++i) {
    writers.emplace_back([&, i] {
      for (uint32_t seq = 0; seq < kPerLink && writing.load(); ++seq) {
        if (!WriteAll(links[i]->pair.peer, Framed(1, seq, 16 + seq % 50))) return;
      }
    });
  }
  // The second half joins while the first half is busy.
  ASSERT_TRUE(WaitUntil([&] { return links[0]->messages.size() >= 100; }));
  for (int i = kLinks / 2; i < kLinks; ++i) {
    group.Add(&links[i]->ep, links[i]->OnMessage(), links[i]->OnClosed());
  }
  EXPECT_EQ(group.size(), static_cast<std::size_t>(kLinks));
  // Two leave while their writers still write.
  ASSERT_TRUE(WaitUntil([&] { return links[1]->messages.size() >= 50 && links[6]->messages.size() >= 50; }));
  for (int i : {1, 6}) {
    group.Remove(&links[i]->ep);
    links[i]->removed.store(true);
    links[i]->ep.Stop();  // closes the link: its writer ends
  }
  EXPECT_EQ(group.size(), static_cast<std::size_t>(kLinks - 2));
  for (int i = 0; i < kLinks; ++i) {
    if (i == 1 || i == 6) continue;
    SCOPED_TRACE(i);
    EXPECT_TRUE(links[i]->messages.WaitForCount(kPerLink, kAll));
  }
  writing.store(false);
  for (std::thread& t : writers) t.join();
  group.Stop();
  for (int i = 0; i < kLinks; ++i) {
    SCOPED_TRACE(i);
    const std::vector<wire::Message> got = links[i]->messages.Take();
    EXPECT_TRUE(InOrderFromZero(got));
    EXPECT_EQ(links[i]->after_removal.load(), 0);
    if (i != 1 && i != 6) {
      EXPECT_EQ(got.size(), kPerLink);
    }
  }
}

// One link written as fast as the peer can while the others send a message
// at a time and wait for it: the quiet ones are served all along, and the
// saturated one, never paused, is still served too.
TEST(LinkGroupTest, ASaturatedMemberDoesNotStarveQuietOnes) {
  constexpr int kQuiet = 4;
  constexpr uint32_t kRoundTrips = 50;
  Link busy;
  std::vector<std::unique_ptr<Link>> quiet;
  for (int i = 0; i < kQuiet; ++i) quiet.push_back(std::make_unique<Link>());
  LinkGroup group;
  group.Add(&busy.ep, busy.OnMessage(), busy.OnClosed());
  for (auto& q : quiet) group.Add(&q->ep, q->OnMessage(), q->OnClosed());
  group.Start();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    Bytes burst;
    for (uint32_t seq = 0; seq < 256; ++seq) {
      const Bytes f = Framed(1, seq, 16);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    while (flooding.load()) {
      if (!WriteAll(busy.pair.peer, burst)) return;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return busy.messages.size() >= 1000; }));
  for (uint32_t seq = 0; seq < kRoundTrips; ++seq) {
    for (auto& q : quiet) ASSERT_TRUE(WriteAll(q->pair.peer, Framed(2, seq, 16)));
    for (auto& q : quiet) ASSERT_TRUE(q->messages.WaitForCount(seq + 1));
  }
  const std::size_t busy_during = busy.messages.size();
  ASSERT_TRUE(WaitUntil([&] { return busy.messages.size() > busy_during; }));
  flooding.store(false);
  flood.join();
  group.Stop();
  for (auto& q : quiet) EXPECT_TRUE(InOrderFromZero(q->messages.Take()));
}

// A member whose link goes away is reopened through its opener, from the
// group's timers, and delivers again; one without an opener is reported
// closed once and left alone. Neither disturbs a third member.
TEST(LinkGroupTest, AMemberVanishesAndReturns) {
  std::mutex peers_mu;
  std::vector<int> peers;  // the peer side of every link the opener made
  std::atomic<bool> present{true};
  const auto opener = [&]() -> int {
    if (!present.load()) return -1;
    auto [a, b] = MakeFdPair();
    std::lock_guard<std::mutex> lock(peers_mu);
    peers.push_back(b);
    return a;
  };
  const auto peer = [&](std::size_t i) {
    std::lock_guard<std::mutex> lock(peers_mu);
    return i < peers.size() ? peers[i] : -1;
  };
  FramedFdEndpoint coming_back(opener, DepthPolicy(1024), 20 * kMs, 3000 * kMs, 5000 * kMs);
  Collector back_messages;
  Link gone;
  Link steady;
  LinkGroup group;
  group.Add(&coming_back, [&](wire::Message m, Endpoint*) { back_messages.Add(std::move(m)); },
            [](Endpoint*) { ADD_FAILURE() << "a link with an opener is never reported closed"; });
  group.Add(&gone.ep, gone.OnMessage(), gone.OnClosed());
  group.Add(&steady.ep, steady.OnMessage(), steady.OnClosed());
  group.Start();

  ASSERT_TRUE(WriteAll(peer(0), Framed(1, 0, 8)));
  ASSERT_TRUE(back_messages.WaitForCount(1));
  present.store(false);
  close(peer(0));
  close(gone.pair.peer);
  gone.pair.peer = -1;
  ASSERT_TRUE(WaitUntil([&] { return !coming_back.Connected(); }));
  ASSERT_TRUE(WaitUntil([&] { return gone.closed.load() == 1; }));
  ASSERT_TRUE(WriteAll(steady.pair.peer, Framed(1, 0, 8)));
  ASSERT_TRUE(steady.messages.WaitForCount(1));
  // Retried while away, at its interval, on the group's timers.
  ASSERT_TRUE(WaitUntil([&] { return coming_back.Counters().reopen_failures >= 2; }));
  present.store(true);
  ASSERT_TRUE(WaitUntil([&] { return coming_back.Connected(); }));
  ASSERT_TRUE(WriteAll(peer(1), Framed(1, 1, 8)));
  ASSERT_TRUE(back_messages.WaitForCount(2));
  coming_back.Send(MakeMessage(3, 0, "after"));
  std::vector<wire::Message> echoed;
  Bytes buf;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(peer(1), &buf, &echoed);
    return echoed.size() == 1;
  }));
  ASSERT_TRUE(WriteAll(steady.pair.peer, Framed(1, 1, 8)));
  ASSERT_TRUE(steady.messages.WaitForCount(2));
  group.Stop();
  EXPECT_EQ(gone.closed.load(), 1);
  EXPECT_EQ(coming_back.Counters().opens, 2u);
  group.Remove(&coming_back);
  coming_back.Stop();
  for (std::size_t i = 1; peer(i) >= 0; ++i) close(peer(i));
}

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With an interval, what the first round read is handed over at once; then
// the links wait for the interval's end (an hour here): data that comes
// meanwhile stays with the device, while the rounds for the timers go on and
// a Send is still written at once.
TEST(LinkGroupTest, CoalescingHoldsReadsAndHandOversForTheInterval) {
  Link a;
  Link b;
  Blocks blocks;
  a.ep.SetColumnReceiver(&blocks);
  b.ep.SetColumnReceiver(&blocks);
  LinkGroup group;
  group.SetHandOverInterval(int64_t{3600} * 1000 * kMs);
  group.Add(&a.ep, a.OnMessage(), a.OnClosed());
  group.Add(&b.ep, b.OnMessage(), b.OnClosed());
  group.Start();
  ASSERT_TRUE(WriteAll(a.pair.peer, Framed(1, 0, 8)));
  ASSERT_TRUE(WaitUntil([&] { return blocks.handovers() == 1; }));
  ASSERT_TRUE(WriteAll(b.pair.peer, Framed(1, 0, 8)));
  ASSERT_TRUE(WriteAll(a.pair.peer, Framed(1, 1, 8)));
  a.ep.Send(MakeMessage(2, 7, "out"));
  std::vector<wire::Message> sent;
  Bytes buf;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(a.pair.peer, &buf, &sent);
    return sent.size() == 1;
  }));
  EXPECT_EQ(sent[0].seq, 7u);
  const uint64_t rounds = group.Rounds();
  ASSERT_TRUE(WaitUntil([&] { return group.Rounds() >= rounds + 3; }));
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks.handovers(), 1u);
  EXPECT_EQ(a.ep.Counters().bytes_received + b.ep.Counters().bytes_received,
            Framed(1, 0, 8).size());
  group.Stop();
  EXPECT_EQ(blocks.handovers(), 1u);
  group.Remove(&a.ep);
  group.Remove(&b.ep);
}

// A read that fills its chunk leaves more with the device: the group reads
// it again without waiting for the interval, so a fast device is not held to
// one chunk per interval. (The member hands over after every read here, so
// that nothing but the full read keeps the group reading.)
TEST(LinkGroupTest, AFullReadIsReadAgainWithoutWaitingForTheInterval) {
  Link a;
  Blocks blocks;
  a.ep.SetColumnReceiver(&blocks);
  a.ep.SetHandOverDelay(0);
  LinkGroup group;
  group.SetHandOverInterval(int64_t{3600} * 1000 * kMs);
  group.Add(&a.ep, a.OnMessage(), a.OnClosed());
  Bytes stream;
  constexpr uint32_t kCount = 200;  // about 24 KiB: several chunks
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    const Bytes f = Framed(1, seq, 100);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_GT(stream.size(), 4 * FramedFdEndpoint::kReadChunk);
  ASSERT_TRUE(WriteAll(a.pair.peer, stream));
  group.Start();
  ASSERT_TRUE(WaitUntil([&] { return blocks.size() == kCount; }));
  EXPECT_TRUE(InOrderFromZero(blocks.Messages()));
  group.Remove(&a.ep);
}

// With an interval the group's thread wakes for the links at most once per
// interval, however the devices' writes fall, and reads every link that
// became ready meanwhile in that one round: so both its wake-ups and the
// hand-overs it passes on are bounded by the time elapsed. The devices write
// in waves, each once the group has read the one before: without the
// interval every wave would wake the group at once.
TEST(LinkGroupTest, CoalescingBoundsTheGroupsWakeUpsAndHandOvers) {
  constexpr int kMembers = 8;
  constexpr uint32_t kPerMember = 20;
  constexpr int64_t kInterval = 20 * kMs;
  std::vector<std::unique_ptr<Link>> links;
  Blocks blocks;
  LinkGroup group;
  group.SetHandOverInterval(kInterval);
  for (int i = 0; i < kMembers; ++i) {
    links.push_back(std::make_unique<Link>());
    links.back()->ep.SetColumnReceiver(&blocks);
    group.Add(&links.back()->ep, links.back()->OnMessage(), links.back()->OnClosed());
  }
  const int64_t t0 = SteadyNs();
  group.Start();
  for (uint32_t seq = 0; seq < kPerMember; ++seq) {
    for (auto& link : links) ASSERT_TRUE(WriteAll(link->pair.peer, Framed(1, seq, 8)));
    ASSERT_TRUE(WaitUntil([&] { return blocks.size() == kMembers * (seq + 1); }));
  }
  const uint64_t wakeups = group.Wakeups();
  const uint64_t handovers = blocks.handovers();
  const int64_t windows = (SteadyNs() - t0) / kInterval + 1;
  // One more for the wake-up that took the members in.
  EXPECT_LE(wakeups, static_cast<uint64_t>(windows + 1));
  EXPECT_LE(handovers, static_cast<uint64_t>(kMembers * (windows + 1)));
  for (auto& link : links) group.Remove(&link->ep);
}

// One member delivering columns in a running group, for the tests that
// count the group's rounds from its first one on.
struct OneColumnMember {
  Link link;
  Blocks blocks;
  LinkGroup group;  // last: stopped before the member goes

  OneColumnMember() {
    link.ep.SetColumnReceiver(&blocks);
    group.Add(&link.ep, link.OnMessage(), link.OnClosed());
    group.Start();
  }
  // Whether the group's thread made its first round, which took the member in.
  bool Started() {
    return WaitUntil([&] { return group.Rounds() >= 1; });
  }
};

// Without an interval a hand-over goes through in the round that read it:
// the read came back short, so the member hands over at once rather than in
// one more round that reads nothing. One round a message, besides the
// timers'.
TEST(LinkGroupTest, HandOverWithoutIntervalIsImmediate) {
  OneColumnMember m;
  ASSERT_TRUE(m.Started());
  constexpr uint32_t kCount = 40;
  const int64_t t0 = SteadyNs();
  const uint64_t rounds = m.group.Rounds();
  for (uint32_t seq = 0; seq < kCount; ++seq) {
    ASSERT_TRUE(WriteAll(m.link.pair.peer, Framed(1, seq, 8)));
    ASSERT_TRUE(WaitUntil([&] { return m.blocks.handovers() == seq + 1; }));
  }
  const int64_t timer_rounds = (SteadyNs() - t0) / (FramedFdEndpoint::kPollTimeoutMs * kMs) + 1;
  EXPECT_LE(m.group.Rounds() - rounds, kCount + static_cast<uint64_t>(timer_rounds));
  m.group.Remove(&m.link.ep);
  EXPECT_EQ(m.blocks.size(), kCount);
}

// A member its device keeps busy has its Tick in every pass, so its timer
// never needs a round of its own: over several timer intervals of steady
// traffic the group makes one round a message and none besides.
TEST(LinkGroupTest, ABusyMemberCostsNoTimerRounds) {
  OneColumnMember m;
  ASSERT_TRUE(m.Started());
  const int64_t t0 = SteadyNs();
  const uint64_t rounds = m.group.Rounds();
  uint32_t sent = 0;
  while (SteadyNs() - t0 < 3 * FramedFdEndpoint::kPollTimeoutMs * kMs) {
    ASSERT_TRUE(WriteAll(m.link.pair.peer, Framed(1, sent, 8)));
    ++sent;
    ASSERT_TRUE(WaitUntil([&] { return m.blocks.handovers() == sent; }));
  }
  EXPECT_EQ(m.group.Rounds() - rounds, sent);
  m.group.Remove(&m.link.ep);
  EXPECT_EQ(m.blocks.size(), sent);
}

// Many idle members cost one thread and nothing per round: the group waits
// on its timers only.
TEST(LinkGroupTest, IdleMembersAddRemoveBeforeAndAfterStart) {
  std::vector<std::unique_ptr<Link>> links;
  LinkGroup group;
  for (int i = 0; i < 100; ++i) {
    links.push_back(std::make_unique<Link>());
    group.Add(&links.back()->ep, links.back()->OnMessage(), links.back()->OnClosed());
  }
  group.Remove(&links[0]->ep);  // before Start: taken out by the owner
  group.Start();
  ASSERT_TRUE(WriteAll(links[99]->pair.peer, Framed(1, 0, 8)));
  ASSERT_TRUE(links[99]->messages.WaitForCount(1));
  group.Remove(&links[50]->ep);
  EXPECT_EQ(group.size(), 98u);
  group.Stop();
  group.Start();  // served again after a restart
  ASSERT_TRUE(WriteAll(links[98]->pair.peer, Framed(1, 0, 8)));
  ASSERT_TRUE(links[98]->messages.WaitForCount(1));
  EXPECT_EQ(links[0]->messages.size(), 0u);
}

}  // namespace
}  // namespace kavro_schema::transport
