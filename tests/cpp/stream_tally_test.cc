#include <kavro_schema/transport/stream_tally.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace kavro_schema::transport {
namespace {

using testing_util::MakeMessage;

constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr uint32_t kGap = static_cast<uint32_t>(StreamTally::kMaxGap);
constexpr uint32_t kWin = static_cast<uint32_t>(StreamTally::kWindow);

struct Expected {
  uint32_t first_seq;
  uint32_t last_seq;
  uint64_t missing;
  uint64_t out_of_order;
  uint64_t duplicates;
  uint64_t restarts;
};

// `count` numbers from `first` (wrapping), then `between`, then the numbers
// from `then` up to `end` (exclusive, wrapping).
std::vector<uint32_t> Seqs(uint32_t first, uint32_t count, std::vector<uint32_t> between,
                          uint32_t then, uint32_t end) {
  std::vector<uint32_t> seqs;
  for (uint32_t i = 0; i < count; ++i) seqs.push_back(first + i);
  seqs.insert(seqs.end(), between.begin(), between.end());
  for (uint32_t seq = then; seq != end; ++seq) seqs.push_back(seq);
  return seqs;
}

struct SeqCase {
  const char* name;
  std::vector<uint32_t> seqs;  // one stream, in arrival order
  Expected want;
};

TEST(StreamTallyTest, SequenceRule) {
  const SeqCase kCases[] = {
      {"in order", {0, 1, 2, 3}, {0, 3, 0, 0, 0, 0}},
      {"one message", {77}, {77, 77, 0, 0, 0, 0}},
      {"a gap counts what it skips", {0, 1, 5}, {0, 5, 3, 0, 0, 0}},
      {"wrap at 2^32 is in order", {kMax - 1, kMax, 0, 1}, {kMax - 1, 1, 0, 0, 0, 0}},
      {"a gap across the wrap", {kMax - 1, 2}, {kMax - 1, 2, 3, 0, 0, 0}},
      {"the largest gap is still loss", {5, 5 + kGap}, {5, 5 + kGap, kGap - 1, 0, 0, 0}},
      {"one more is a restart", {5, 6 + kGap, 7 + kGap}, {5, 7 + kGap, 0, 0, 0, 1}},
      {"backwards by the window is a restart", {100, 100 - kWin, 101 - kWin},
       {100, 101 - kWin, 0, 0, 0, 1}},
      {"a device that reboots counts from 0", {1000, 1001, 0, 1, 2}, {1000, 2, 0, 0, 0, 1}},
      {"half the number space away is a restart", {0, 0x80000000u, 0x80000001u},
       {0, 0x80000001u, 0, 0, 0, 1}},
      {"a late message fills its hole", {0, 1, 5, 3}, {0, 5, 2, 1, 0, 0}},
      {"late messages fill every hole", {0, 3, 2, 1}, {0, 3, 0, 2, 0, 0}},
      {"a late message does not move last_seq", {0, 4, 2, 5}, {0, 5, 2, 1, 0, 0}},
      {"the oldest hole the window remembers", {0, 100, 101 - kWin}, {0, 100, 98, 1, 0, 0}},
      {"the last message again", {0, 1, 1}, {0, 1, 0, 0, 1, 0}},
      {"an older message again", {0, 1, 2, 1}, {0, 2, 0, 0, 1, 0}},
      {"a late message twice: late once, then a duplicate", {0, 3, 1, 1},
       {0, 3, 1, 1, 1, 0}},
      {"before the first message: late, never missing", {10, 11, 8}, {10, 11, 0, 1, 0, 0}},
      {"before the first message, twice", {10, 11, 8, 8}, {10, 11, 0, 1, 1, 0}},
      {"back by one less than the window is late, not a restart", {100, 101 - kWin},
       {100, 100, 0, 1, 0, 0}},
      {"after a restart nothing before it is missing", {1000, 5, 3, 6}, {1000, 6, 0, 1, 0, 1}},
      {"a gap after a restart counts from the restart", {1000, 0, 3, 1}, {1000, 3, 1, 1, 0, 1}},
      {"a restart forgets what was seen", {500, 501, 0, 1, 500, 501}, {500, 501, 498, 0, 0, 1}},
      {"a reboot that loses its second message", {1000, 1001, 0, 2}, {1000, 2, 1, 0, 0, 1}},
      {"a reboot with its first two messages swapped", {1000, 1, 0, 2}, {1000, 2, 0, 1, 0, 1}},
      {"a restart's first message twice", {1000, 0, 0, 1}, {1000, 1, 0, 0, 1, 1}},
      // A message too far away is held until the next one shows whose count
      // goes on; one that turns up alone is late and moves nothing.
      {"a stale message among in-order ones", Seqs(0, 200, {100}, 200, 210),
       {0, 209, 0, 1, 0, 0}},
      {"a stale message across the wrap", Seqs(0xFFFFFF00u, 256, {0xFFFFFF00u}, 0, 10),
       {0xFFFFFF00u, 9, 0, 1, 0, 0}},
      {"a stray far ahead", {0, 1, 2, 3 + kGap, 3, 4}, {0, 4, 0, 1, 0, 0}},
      {"a stray, then a gap in the old count", {0, 1, 2, 3 + kGap, 5}, {0, 5, 2, 1, 0, 0}},
      {"a stray, then a late message of the old count", {500, 501, 503, 100, 502},
       {500, 503, 0, 2, 0, 0}},
      {"two strays in a row, far apart", {100000, 100001, 5, 50000, 100002},
       {100000, 100002, 0, 2, 0, 0}},
      {"a stray, then a restart", {1000, 1001, 500, 0, 1}, {1000, 1, 0, 1, 0, 1}},
      {"the last message held: neither restart nor stray yet", {5000, 5001, 10},
       {5000, 5001, 0, 0, 0, 0}},
  };
  for (const SeqCase& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamTally tally;
    std::vector<wire::Message> batch;
    for (uint32_t seq : c.seqs) batch.push_back(MakeMessage(9, seq, "abc"));
    tally.Add(batch);
    const StreamTallySnapshot snap = tally.Snapshot();
    ASSERT_EQ(snap.streams.size(), 1u);
    const StreamStats& s = snap.streams[0];
    EXPECT_EQ(s.stream_id, 9u);
    EXPECT_EQ(s.messages, c.seqs.size());
    EXPECT_EQ(s.payload_bytes, 3 * c.seqs.size());
    EXPECT_EQ(s.first_seq, c.want.first_seq);
    EXPECT_EQ(s.last_seq, c.want.last_seq);
    EXPECT_EQ(s.missing, c.want.missing);
    EXPECT_EQ(s.out_of_order, c.want.out_of_order);
    EXPECT_EQ(s.duplicates, c.want.duplicates);
    EXPECT_EQ(s.restarts, c.want.restarts);
    EXPECT_EQ(snap.untracked_messages, 0u);

    // The same messages one call each give the same figures: nothing hangs
    // on how the reads cut the stream.
    StreamTally one_by_one;
    for (const auto& m : batch) one_by_one.AddOne(m.stream_id, m.seq, m.payload.size());
    const StreamStats o = one_by_one.Snapshot().streams.at(0);
    EXPECT_EQ(o.missing, s.missing);
    EXPECT_EQ(o.out_of_order, s.out_of_order);
    EXPECT_EQ(o.duplicates, s.duplicates);
    EXPECT_EQ(o.restarts, s.restarts);
    EXPECT_EQ(o.last_seq, s.last_seq);
  }
}

// Streams interleaved in one batch keep separate figures (the lookup cache
// must not mix them up).
TEST(StreamTallyTest, InterleavedStreamsAreKeptApart) {
  StreamTally tally;
  std::vector<wire::Message> batch;
  for (uint32_t i = 0; i < 10; ++i) {
    batch.push_back(MakeMessage(1, i, "a"));
    if (i % 3 != 0) batch.push_back(MakeMessage(2, i, "bb"));
  }
  tally.Add(batch);
  const auto snap = tally.Snapshot();
  ASSERT_EQ(snap.streams.size(), 2u);
  EXPECT_EQ(snap.streams[0].stream_id, 1u);
  EXPECT_EQ(snap.streams[0].messages, 10u);
  EXPECT_EQ(snap.streams[0].missing, 0u);
  EXPECT_EQ(snap.streams[1].stream_id, 2u);
  EXPECT_EQ(snap.streams[1].messages, 6u);
  EXPECT_EQ(snap.streams[1].payload_bytes, 12u);
  EXPECT_EQ(snap.streams[1].first_seq, 1u);
  EXPECT_EQ(snap.streams[1].missing, 2u);  // 3 and 6; 9 was never passed
}

// Several streams taking turns message by message, some of whose ids agree
// in their low bits: each keeps its own figures, whichever of them the
// lookup remembers.
TEST(StreamTallyTest, StreamsTakingTurnsKeepTheirOwnFigures) {
  const std::vector<uint32_t> ids = {5, 21, 37, 0x10005, 6, 0xFFFFFFF5u, 1, 2, 3};
  StreamTally tally;
  std::vector<wire::Message> batch;
  // Stream k skips every (k + 2)-th number after the first.
  const auto sends = [](std::size_t k, uint32_t seq) { return seq == 0 || seq % (k + 2) != 0; };
  for (uint32_t seq = 0; seq < 100; ++seq) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (sends(k, seq)) batch.push_back(MakeMessage(ids[k], seq, std::string(k + 1, 'x')));
    }
    if (seq % 7 == 6) {  // batches of several turns
      tally.Add(batch);
      batch.clear();
    }
  }
  tally.Add(batch);
  const auto snap = tally.Snapshot();
  ASSERT_EQ(snap.streams.size(), ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(ids[k]);
    uint64_t sent = 0;
    uint32_t last = 0;
    for (uint32_t seq = 0; seq < 100; ++seq) {
      if (!sends(k, seq)) continue;
      ++sent;
      last = seq;
    }
    const StreamStats* found = nullptr;
    for (const auto& s : snap.streams) {
      if (s.stream_id == ids[k]) found = &s;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->messages, sent);
    EXPECT_EQ(found->payload_bytes, sent * (k + 1));
    EXPECT_EQ(found->first_seq, 0u);
    EXPECT_EQ(found->last_seq, last);
    EXPECT_EQ(found->missing, last + 1 - sent);
    EXPECT_EQ(found->out_of_order + found->duplicates + found->restarts, 0u);
  }
}

// A peer that sends every stream id it can: the first kMaxStreams are
// tracked, the rest only counted, and a tracked stream keeps its figures.
TEST(StreamTallyTest, StreamIdFloodIsBounded) {
  StreamTally tally;
  constexpr uint32_t kFlood = 200000;
  std::vector<wire::Message> batch;
  for (uint32_t id = 0; id < kFlood; ++id) {
    batch.push_back(MakeMessage(kMax - id, 0, "xy"));
    if (batch.size() == 4096) {
      tally.Add(batch);
      batch.clear();
    }
  }
  tally.Add(batch);
  tally.AddOne(kMax, 1, 5);  // the first stream seen is tracked
  tally.AddOne(kMax - 5000, 1, 5);  // one beyond the cap is not
  const auto snap = tally.Snapshot();
  ASSERT_EQ(snap.streams.size(), StreamTally::kMaxStreams);
  EXPECT_EQ(snap.untracked_messages, kFlood - StreamTally::kMaxStreams + 1);
  EXPECT_EQ(snap.untracked_bytes, 2 * (kFlood - StreamTally::kMaxStreams) + 5);
  uint64_t tracked = 0;
  for (const auto& s : snap.streams) {
    tracked += s.messages;
    EXPECT_GE(s.stream_id, kMax - (StreamTally::kMaxStreams - 1));
  }
  EXPECT_EQ(tracked + snap.untracked_messages, kFlood + 2);
  const StreamStats& first = snap.streams.back();  // ascending ids: kMax is last
  EXPECT_EQ(first.stream_id, kMax);
  EXPECT_EQ(first.messages, 2u);
  EXPECT_EQ(first.last_seq, 1u);
}

// One writer adding batches while readers take snapshots: every snapshot is
// a state the writer left between two batches (run under TSan as well).
TEST(StreamTallyTest, SnapshotsWhileTheWriterAdds) {
  StreamTally tally;
  constexpr uint32_t kBatches = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<wire::Message> batch;
    for (uint32_t b = 0; b < kBatches; ++b) {
      batch.clear();
      for (uint32_t k = 0; k < 4; ++k) batch.push_back(MakeMessage(k, b, "p"));
      tally.Add(batch);
    }
    done.store(true);
  });
  uint64_t last_total = 0;
  while (!done.load()) {
    const auto snap = tally.Snapshot();
    uint64_t total = 0;
    for (const auto& s : snap.streams) {
      total += s.messages;
      EXPECT_EQ(s.missing, 0u);
    }
    EXPECT_EQ(total % 4, 0u);  // whole batches only
    EXPECT_GE(total, last_total);
    last_total = total;
  }
  writer.join();
  uint64_t total = 0;
  for (const auto& s : tally.Snapshot().streams) total += s.messages;
  EXPECT_EQ(total, 4u * kBatches);
}

}  // namespace
}  // namespace kavro_schema::transport
