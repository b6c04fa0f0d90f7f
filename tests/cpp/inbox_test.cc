#include <kavro_schema/transport/message_inbox.h>

#include "transport/column_inbox.h"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace kavro_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;
using wire::Message;

constexpr uint64_t kHuge = 1u << 30;

// A wait that a correct run never comes near; it only bounds a broken one.
constexpr int kLongWaitMs = 10000;

WritePolicy Policy(DropMode drop, uint64_t max_depth, uint64_t max_bytes = kUnlimitedBytes,
                   uint64_t large_item_bytes = 0) {
  return WritePolicy{drop, BatchMode::kOneFrame, max_depth, max_bytes, 0, large_item_bytes};
}

// The Reader's policy: a pure depth bound that keeps the newest messages.
WritePolicy ReaderPolicy(uint64_t max_depth) { return Policy(DropMode::kDropOldest, max_depth); }

// A message numbered `seq` with `payload_size` bytes of payload, or none when
// `payload_size` is negative.
Message Msg(uint32_t seq, int payload_size = 1) {
  Message m;
  m.seq = seq;
  if (payload_size >= 0) {
    m.payload = wire::Payload::Copy(std::string(static_cast<std::size_t>(payload_size), 'p'));
  }
  return m;
}

std::vector<uint32_t> Seqs(const std::vector<Message>& batch) {
  std::vector<uint32_t> seqs;
  for (const Message& m : batch) seqs.push_back(m.seq);
  return seqs;
}

TEST(InboxTest, BoundPolicies) {
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<int> payload_sizes;  // message i + 1; negative = no payload
    std::vector<uint32_t> expected;  // queued afterwards, oldest first
    uint64_t expected_dropped;
  };
  const Case cases[] = {
      {"reader policy keeps the newest N", ReaderPolicy(3), {1, 1, 1, 1, 1}, {3, 4, 5}, 2},
      {"depth 1", ReaderPolicy(1), {1, 1, 1}, {3}, 2},
      {"depth 0 keeps only the newest", ReaderPolicy(0), {1, 1, 1}, {3}, 2},
      {"messages without payload are whole items", ReaderPolicy(2), {-1, -1, -1}, {2, 3}, 1},
      {"drop newest keeps the oldest", Policy(DropMode::kDropNewest, 2), {1, 1, 1, 1}, {1, 2}, 2},
      {"drop newest, depth 0 refuses all", Policy(DropMode::kDropNewest, 0), {1, 1}, {}, 2},
      {"byte budget", Policy(DropMode::kByteBudget, kHuge, 10), {4, 4, 4}, {2, 3}, 1},
      {"byte budget, an empty payload weighs nothing", Policy(DropMode::kByteBudget, kHuge, 10),
       {6, -1, 6}, {2, 3}, 1},
      {"large payloads go first", Policy(DropMode::kDropOldest, 3, kUnlimitedBytes, 100),
       {10, 200, 10, 10}, {1, 3, 4}, 1},
      {"unknown mode applies no bound", Policy(static_cast<DropMode>(3), 0, 0), {5, 5, 5},
       {1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInbox inbox(c.policy);
    for (std::size_t i = 0; i < c.payload_sizes.size(); ++i) {
      inbox.Push(Msg(static_cast<uint32_t>(i + 1), c.payload_sizes[i]));
    }
    EXPECT_EQ(inbox.dropped(), c.expected_dropped);
    EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.expected);
    EXPECT_EQ(inbox.dropped(), c.expected_dropped) << "taking messages drops nothing";
    EXPECT_TRUE(inbox.PopBatch(0, 0).empty());
  }
}

TEST(InboxTest, PopBatchTakesTheOldestUpToMaxFrames) {
  struct Case {
    unsigned long max_frames;
    std::vector<uint32_t> first;
    std::vector<uint32_t> rest;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5}, {}},  // 0: no limit
      {5, {1, 2, 3, 4, 5}, {}},
      {9, {1, 2, 3, 4, 5}, {}},
      {2, {1, 2}, {3, 4, 5}},
      {1, {1}, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max_frames " + std::to_string(c.max_frames));
    MessageInbox inbox(ReaderPolicy(kHuge));
    for (uint32_t seq = 1; seq <= 5; ++seq) inbox.Push(Msg(seq));
    EXPECT_EQ(Seqs(inbox.PopBatch(0, c.max_frames)), c.first);
    EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.rest);
  }
}

TEST(InboxTest, MessagesAreMovedNotCopied) {
  MessageInbox inbox(ReaderPolicy(4));
  Message m = Msg(1, 100);
  const std::string* bytes = m.payload.shared().get();
  inbox.Push(std::move(m));
  const std::vector<Message> batch = inbox.PopBatch(0, 0);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].payload.shared().get(), bytes);
}

// The byte total shrinks with every message taken, whether PopBatch takes a
// part or all of the queue: a stale total would evict under the byte budget.
TEST(InboxTest, ByteTotalFollowsPopBatch) {
  MessageInbox inbox(Policy(DropMode::kByteBudget, kHuge, 10));
  inbox.Push(Msg(1, 4));
  inbox.Push(Msg(2, 4));
  ASSERT_EQ(inbox.PopBatch(0, 1).size(), 1u);  // 4 bytes left queued
  inbox.Push(Msg(3, 6));                       // 4 + 6 fits exactly
  EXPECT_EQ(inbox.dropped(), 0u);
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), (std::vector<uint32_t>{2, 3}));
  inbox.Push(Msg(4, 10));  // the whole budget, once the queue is empty
  EXPECT_EQ(inbox.dropped(), 0u);
}

TEST(InboxTest, EmptyOpenInboxWithoutTimeoutReturnsEmpty) {
  MessageInbox inbox(ReaderPolicy(4));
  for (const int timeout_ms : {0, -1, -1000}) {
    SCOPED_TRACE(timeout_ms);
    EXPECT_TRUE(inbox.PopBatch(timeout_ms, 0).empty());
  }
}

TEST(InboxTest, WaitEndsAtTheDeadline) {
  MessageInbox inbox(ReaderPolicy(4));
  const auto start = Clock::now();
  EXPECT_TRUE(inbox.PopBatch(50, 0).empty());
  const auto elapsed = Clock::now() - start;
  // The time-out is under test. The wait never ends before its deadline;
  // the upper bound allows for a loaded sanitizer build and only catches a
  // wait that ignored its deadline.
  EXPECT_GE(elapsed, std::chrono::milliseconds(50));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Waits until every thread in `tids` has published its id and is asleep.
// Each does nothing that can block between publishing and PopBatch, and
// nothing can block it in PopBatch but the wait for a message: asleep there
// means waiting.
bool AllWaiting(const std::vector<std::atomic<pid_t>>& tids) {
  return testing_util::WaitUntil([&] {
    return std::all_of(tids.begin(), tids.end(), [](const std::atomic<pid_t>& tid) {
      return tid.load() != 0 && testing_util::ThreadIsAsleep(tid.load());
    });
  });
}

// A push wakes a waiting consumer long before its deadline, and the consumer
// receives that message. Each round pushes only once the consumer waits, so
// that every round tests the wake-up and not a message already queued.
TEST(InboxTest, PushWakesAWaitingConsumer) {
  MessageInbox inbox(ReaderPolicy(16));
  for (uint32_t round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::atomic<pid_t>> tid(1);
    std::vector<Message> got;
    bool before_deadline = false;
    std::thread consumer([&] {
      const auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
      tid[0].store(::gettid());
      got = inbox.PopBatch(kLongWaitMs, 0);
      before_deadline = Clock::now() < deadline;
    });
    const bool waiting = AllWaiting(tid);
    inbox.Push(Msg(round));
    consumer.join();
    ASSERT_TRUE(waiting) << "the consumer never started waiting";
    ASSERT_TRUE(before_deadline) << "the push did not wake the consumer";
    EXPECT_EQ(Seqs(got), std::vector<uint32_t>{round});
  }
}

TEST(InboxTest, CloseWakesEveryWaiter) {
  MessageInbox inbox(ReaderPolicy(16));
  constexpr int kWaiters = 4;
  std::vector<std::atomic<pid_t>> tids(kWaiters);
  std::atomic<int> woken_in_time{0};
  std::atomic<int> returned_empty{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      const auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
      tids[static_cast<std::size_t>(i)].store(::gettid());
      const bool empty = inbox.PopBatch(kLongWaitMs, 0).empty();
      if (Clock::now() < deadline) woken_in_time.fetch_add(1);
      if (empty) returned_empty.fetch_add(1);
    });
  }
  const bool waiting = AllWaiting(tids);
  inbox.Close();
  for (std::thread& t : waiters) t.join();
  ASSERT_TRUE(waiting) << "not every waiter started waiting";
  EXPECT_EQ(woken_in_time.load(), kWaiters);
  EXPECT_EQ(returned_empty.load(), kWaiters);
}

TEST(InboxTest, ClosedInboxNeverWaitsAndStillQueues) {
  MessageInbox inbox(ReaderPolicy(16));
  inbox.Push(Msg(1));
  inbox.Push(Msg(2));
  inbox.Close();
  EXPECT_EQ(Seqs(inbox.PopBatch(kLongWaitMs, 1)), std::vector<uint32_t>{1});
  EXPECT_EQ(Seqs(inbox.PopBatch(kLongWaitMs, 0)), std::vector<uint32_t>{2});
  // Closed and empty: returns at once instead of waiting out its timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLongWaitMs);
  EXPECT_TRUE(inbox.PopBatch(kLongWaitMs, 0).empty());
  EXPECT_LT(Clock::now(), deadline);
  inbox.Push(Msg(3));
  EXPECT_EQ(Seqs(inbox.PopBatch(kLongWaitMs, 0)), std::vector<uint32_t>{3});
  inbox.Close();  // a second Close changes nothing
  EXPECT_TRUE(inbox.PopBatch(0, 0).empty());
}

// One producer, several consumers taking small batches: every message is
// received exactly once or counted as dropped, and each consumer sees its
// messages in push order.
TEST(InboxTest, SeveralConsumersNeitherLoseNorDuplicate) {
  struct Case {
    const char* name;
    uint64_t max_depth;
  };
  const Case cases[] = {
      {"unbounded: nothing dropped", kHuge},
      {"depth 8: drops accounted for", 8},
  };
  constexpr uint32_t kMessages = 20000;
  constexpr int kConsumers = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInbox inbox(ReaderPolicy(c.max_depth));
    std::atomic<bool> all_pushed{false};
    std::vector<std::vector<uint32_t>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&, i] {
        for (;;) {
          // Read the flag first: an empty batch after it was set means the
          // inbox is closed and drained, not merely between pushes.
          const bool done = all_pushed.load();
          const std::vector<Message> batch = inbox.PopBatch(kLongWaitMs, 7);
          for (const Message& m : batch) received[i].push_back(m.seq);
          if (batch.empty() && done) return;
        }
      });
    }
    for (uint32_t seq = 0; seq < kMessages; ++seq) inbox.Push(Msg(seq));
    all_pushed.store(true);
    inbox.Close();
    for (std::thread& t : consumers) t.join();

    std::vector<uint32_t> all;
    for (const std::vector<uint32_t>& mine : received) {
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
      all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a duplicate";
    EXPECT_EQ(all.size() + inbox.dropped(), kMessages);
    if (c.max_depth == kHuge) {
      EXPECT_EQ(inbox.dropped(), 0u);
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), kMessages - 1) << "the newest is never dropped";
  }
}


// Whether `fd` polls readable now, without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The readiness descriptor is readable exactly while messages are queued or
// the inbox is closed, after every kind of step, and stays the same
// descriptor throughout.
TEST(InboxTest, ReadyFdFollowsTheQueue) {
  MessageInbox inbox(ReaderPolicy(2));
  const int fd = inbox.ReadyFd();
  ASSERT_GE(fd, 0);
  struct Step {
    const char* name;
    std::function<void()> run;
    bool readable;
  };
  const Step steps[] = {
      {"new and empty", [] {}, false},
      {"first push", [&] { inbox.Push(Msg(1)); }, true},
      {"second push", [&] { inbox.Push(Msg(2)); }, true},
      {"a push that evicts", [&] { inbox.Push(Msg(3)); }, true},
      {"a partial take", [&] { ASSERT_EQ(inbox.PopBatch(0, 1).size(), 1u); }, true},
      {"the last one taken", [&] { ASSERT_EQ(inbox.PopBatch(0, 0).size(), 1u); }, false},
      {"an empty take", [&] { ASSERT_TRUE(inbox.PopBatch(0, 0).empty()); }, false},
      {"a take that waited and timed out", [&] { ASSERT_TRUE(inbox.PopBatch(1, 0).empty()); },
       false},
      {"closed and empty", [&] { inbox.Close(); }, true},
      {"closed, drained again", [&] { ASSERT_TRUE(inbox.PopBatch(0, 0).empty()); }, true},
      {"closed, a push and its take", [&] {
         inbox.Push(Msg(4));
         ASSERT_EQ(inbox.PopBatch(0, 0).size(), 1u);
       }, true},
      {"reopened empty", [&] { inbox.Reopen(); }, false},
      {"closed with one queued", [&] {
         inbox.Push(Msg(5));
         inbox.Close();
       }, true},
      {"reopened with one queued", [&] { inbox.Reopen(); }, true},
      {"and taken", [&] { ASSERT_EQ(inbox.PopBatch(0, 0).size(), 1u); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    EXPECT_EQ(Readable(fd), step.readable);
    EXPECT_EQ(inbox.ReadyFd(), fd) << "one descriptor for the inbox's life";
  }
}

// Made late, the descriptor starts out in the state the inbox is in.
TEST(InboxTest, ReadyFdMadeLateShowsTheCurrentState) {
  MessageInbox queued(ReaderPolicy(4));
  queued.Push(Msg(1));
  EXPECT_TRUE(Readable(queued.ReadyFd()));
  MessageInbox closed(ReaderPolicy(4));
  closed.Close();
  EXPECT_TRUE(Readable(closed.ReadyFd()));
  MessageInbox empty(ReaderPolicy(4));
  EXPECT_FALSE(Readable(empty.ReadyFd()));
}

// A batch put back comes first again, ahead of what arrived meanwhile, and
// the inbox ends up exactly as a twin that never gave the batch out: same
// messages, same order, same drop count.
TEST(InboxTest, PutBackIsAsThoughTheBatchWasNeverTaken) {
  struct Case {
    const char* name;
    WritePolicy policy;
    uint32_t before;            // messages 1..before queued before the take
    unsigned long take;         // PopBatch's max_frames
    uint32_t meanwhile;         // further messages pushed before the put-back
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"unbounded, all taken", ReaderPolicy(kHuge), 3, 0, 2, {1, 2, 3, 4, 5}},
      {"unbounded, part taken", ReaderPolicy(kHuge), 5, 2, 1, {1, 2, 3, 4, 5, 6}},
      {"nothing arrived meanwhile", ReaderPolicy(4), 3, 0, 0, {1, 2, 3}},
      {"the bound takes the oldest, put back or not", ReaderPolicy(4), 3, 0, 3, {3, 4, 5, 6}},
      {"a taken part evicted entirely", ReaderPolicy(3), 4, 2, 4, {6, 7, 8}},
      {"drop newest keeps the batch, refuses later arrivals", Policy(DropMode::kDropNewest, 3),
       2, 0, 2, {1, 2, 3}},
      {"byte budget", Policy(DropMode::kByteBudget, kHuge, 10), 2, 0, 2, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInbox inbox(c.policy);
    MessageInbox twin(c.policy);
    for (uint32_t seq = 1; seq <= c.before; ++seq) {
      inbox.Push(Msg(seq, 3));
      twin.Push(Msg(seq, 3));
    }
    std::vector<Message> batch = inbox.PopBatch(0, c.take);
    for (uint32_t seq = c.before + 1; seq <= c.before + c.meanwhile; ++seq) {
      inbox.Push(Msg(seq, 3));
      twin.Push(Msg(seq, 3));
    }
    inbox.PutBack(std::move(batch));
    EXPECT_EQ(inbox.dropped(), twin.dropped());
    const std::vector<Message> got = inbox.PopBatch(0, 0);
    EXPECT_EQ(Seqs(got), c.expected);
    EXPECT_EQ(Seqs(got), Seqs(twin.PopBatch(0, 0)));
  }
}

// Putting back into an empty inbox is a push: the readiness descriptor turns
// readable and a consumer waiting in PopBatch gets the batch.
TEST(InboxTest, PutBackWakesAWaitingConsumer) {
  MessageInbox inbox(ReaderPolicy(kHuge));
  const int fd = inbox.ReadyFd();
  inbox.Push(Msg(1));
  inbox.Push(Msg(2));
  std::vector<Message> batch = inbox.PopBatch(0, 0);
  ASSERT_FALSE(Readable(fd));
  std::vector<uint32_t> received;
  std::thread consumer([&] { received = Seqs(inbox.PopBatch(kLongWaitMs, 0)); });
  inbox.PutBack(std::move(batch));
  consumer.join();
  EXPECT_EQ(received, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(Readable(fd));
  inbox.PutBack({});  // nothing to put back: nothing changes
  EXPECT_FALSE(Readable(fd));
}

#if defined(__linux__)
// A burst into an empty inbox costs one write: the eventfd's counter is 1,
// not the number of messages.
TEST(InboxTest, ReadyFdIsWrittenOncePerBatch) {
  MessageInbox inbox(ReaderPolicy(kHuge));
  const int fd = inbox.ReadyFd();
  for (uint32_t seq = 0; seq < 100; ++seq) inbox.Push(Msg(seq));
  uint64_t counter = 0;
  ASSERT_EQ(read(fd, &counter, sizeof counter), static_cast<ssize_t>(sizeof counter));
  EXPECT_EQ(counter, 1u);
}
#endif

// A consumer that waits only on the descriptor receives every message: a
// push racing a take never leaves the descriptor clear while messages are
// queued (that consumer would then sleep out its long wait). Small takes
// and a producer that now and then lets the queue run dry make many
// empty-to-non-empty transitions race the clears.
TEST(InboxTest, ReadyFdNeverMissesAPushThatRacesATake) {
  constexpr uint32_t kMessages = 50000;
  MessageInbox inbox(ReaderPolicy(kHuge));
  const int fd = inbox.ReadyFd();
  std::thread producer([&] {
    for (uint32_t seq = 0; seq < kMessages; ++seq) {
      inbox.Push(Msg(seq));
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  uint32_t next = 0;
  bool stuck = false;
  bool in_order = true;
  while (next < kMessages && in_order) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kLongWaitMs) != 1) {
      stuck = true;
      break;
    }
    for (const Message& m : inbox.PopBatch(0, 3)) {
      in_order = in_order && m.seq == next;
      ++next;
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(stuck) << "descriptor clear with messages queued, after " << next;
  EXPECT_FALSE(Readable(fd));
}


// --- The column path's inbox -----------------------------------------------

// Messages seq first .. first + n - 1 as one block, each field derived from
// seq so that any mix-up shows.
// Appended to `block` (which may be a spare the inbox gave back).
Columns Block(uint32_t first, std::size_t n, Columns block = Columns()) {
  for (uint32_t seq = first; seq < first + n; ++seq) {
    block.Append(seq % 5, seq, int64_t{1000} * seq - 7, int64_t{3} * seq + 1,
                 std::string(seq % 9, static_cast<char>('a' + seq % 26)));
  }
  return block;
}

std::vector<uint32_t> Seqs(const Columns& batch) {
  return std::vector<uint32_t>(batch.seq(), batch.seq() + batch.size());
}

// Every field of every message is the one Block gave it.
void ExpectIntact(const Columns& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const uint32_t seq = batch.seq()[i];
    SCOPED_TRACE(seq);
    EXPECT_EQ(batch.stream_id()[i], seq % 5);
    EXPECT_EQ(batch.ts_ns()[i], int64_t{1000} * seq - 7);
    EXPECT_EQ(batch.rx_ns()[i], int64_t{3} * seq + 1);
    EXPECT_EQ(batch.payload(i), std::string(seq % 9, static_cast<char>('a' + seq % 26)));
  }
}

// The same arrivals, takes and give-backs on both inboxes: whatever a take
// returns and whatever the bound drops is the same message for message,
// whether messages arrive one by one or in blocks of any size.
TEST(ColumnInboxTest, BoundAndTakesMatchTheMessageInbox) {
  struct Op {
    char kind;        // 'p': push a block of n; 't': take up to n (0: all); 'b': take n, put back
    std::size_t n;
  };
  struct Case {
    const char* name;
    uint64_t depth;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"no drop", 100, {{'p', 3}, {'p', 4}, {'t', 0}}},
      {"whole blocks dropped", 3, {{'p', 2}, {'p', 2}, {'p', 2}, {'t', 0}}},
      {"a block larger than the bound", 5, {{'p', 12}, {'t', 0}}},
      {"depth 0 keeps the newest", 0, {{'p', 3}, {'p', 1}, {'t', 0}}},
      {"part of the front block dropped", 4, {{'p', 3}, {'p', 3}, {'t', 2}, {'t', 0}}},
      {"takes cut blocks", 100, {{'p', 5}, {'p', 5}, {'t', 3}, {'t', 4}, {'t', 1}, {'t', 0}}},
      {"take more than queued", 100, {{'p', 2}, {'t', 7}, {'t', 0}}},
      {"put back under the bound", 10, {{'p', 4}, {'b', 3}, {'p', 2}, {'t', 0}}},
      {"put back over the bound drops the oldest", 5,
       {{'p', 4}, {'b', 4}, {'p', 3}, {'t', 0}}},
      {"put back behind new arrivals", 6, {{'p', 3}, {'b', 2}, {'p', 5}, {'p', 1}, {'t', 3},
                                           {'t', 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInbox messages(ReaderPolicy(c.depth));
    ColumnInbox columns(c.depth);
    uint32_t next = 0;
    for (const Op& op : c.ops) {
      if (op.kind == 'p') {
        for (std::size_t i = 0; i < op.n; ++i) messages.Push(Msg(next + static_cast<uint32_t>(i)));
        columns.Push(Block(next, op.n));
        next += static_cast<uint32_t>(op.n);
        continue;
      }
      std::vector<Message> want = messages.PopBatch(0, op.n);
      Columns got = columns.PopColumns(0, op.n);
      EXPECT_EQ(Seqs(got), Seqs(want));
      ExpectIntact(got);
      if (op.kind == 'b') {
        messages.PutBack(std::move(want));
        columns.PutBack(std::move(got));
      }
      EXPECT_EQ(columns.dropped(), messages.dropped());
    }
    EXPECT_EQ(columns.dropped(), messages.dropped());
    EXPECT_EQ(columns.depth(), 0u);
  }
}

// A batch that is one whole queued block is that block, not a copy; one
// that spans blocks is joined with every field intact.
TEST(ColumnInboxTest, HandsBlocksOverWithoutCopies) {
  ColumnInbox inbox(1000);
  Columns block = Block(0, 50);
  const uint32_t* seqs = block.seq();
  const uint8_t* payloads = block.payloads();
  inbox.Push(std::move(block));
  Columns whole = inbox.PopColumns(0, 0);
  EXPECT_EQ(whole.seq(), seqs);
  EXPECT_EQ(whole.payloads(), payloads);

  for (uint32_t first = 0; first < 100; first += 10) inbox.Push(Block(first, 10));
  Columns joined = inbox.PopColumns(0, 35);
  ASSERT_EQ(joined.size(), 35u);
  EXPECT_EQ(joined.seq()[0], 0u);
  EXPECT_EQ(joined.seq()[34], 34u);
  EXPECT_EQ(joined.payload_offsets()[0], 0u);
  ExpectIntact(joined);
  Columns rest = inbox.PopColumns(0, 0);
  ASSERT_EQ(rest.size(), 65u);
  EXPECT_EQ(rest.seq()[0], 35u);
  ExpectIntact(rest);
}

// A push does not wake anyone by itself: a hand-over makes the queue
// readable (and wakes a waiter), a take of everything makes it unreadable
// again; a push that fills half the bound hands over at once.
// An event loop's wait for more (ReadyAt): the descriptor stays unreadable
// through hand-overs of fewer, turns readable at the push that brings that
// many (no hand-over needed), and the next take ends it: one message is
// enough again. max_frames and the wake threshold cap what it waits for.
TEST(ColumnInboxTest, ReadyAtKeepsTheDescriptorQuietUntilThatManyAreQueued) {
  ColumnInbox inbox(100);
  const int fd = inbox.ReadyFd();
  ASSERT_GE(fd, 0);
  inbox.Push(Block(0, 3));
  inbox.HandOver();
  EXPECT_TRUE(Readable(fd));
  EXPECT_FALSE(inbox.ReadyAt(10));
  EXPECT_FALSE(Readable(fd));  // made unreadable: 3 are not enough
  inbox.Push(Block(3, 4));
  inbox.HandOver();
  EXPECT_FALSE(Readable(fd));
  inbox.Push(Block(7, 3));  // 10: handed over by the push itself
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(inbox.ReadyAt(10));
  EXPECT_EQ(inbox.PopColumns(0, 0).size(), 10u);
  inbox.Push(Block(10, 1));
  inbox.HandOver();
  EXPECT_TRUE(Readable(fd));  // the take ended the wait for more

  EXPECT_TRUE(inbox.ReadyAt(10, 1));  // max_frames 1: one is a batch
  EXPECT_FALSE(inbox.ReadyAt(1000));  // counts up to half the bound, 50
  inbox.Push(Block(11, 48));
  EXPECT_FALSE(Readable(fd));
  inbox.Push(Block(59, 1));
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(inbox.PopColumns(0, 0).size(), 50u);
  EXPECT_FALSE(inbox.ReadyAt(10));
  inbox.Close();
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(inbox.ReadyAt(10));
}

TEST(ColumnInboxTest, HandsOverOncePerBurstOrAtHalfTheBound) {
  ColumnInbox inbox(20);
  const int fd = inbox.ReadyFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  inbox.Push(Block(0, 3));
  inbox.Push(Block(3, 3));
  EXPECT_FALSE(Readable(fd));
  inbox.HandOver();
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(inbox.PopColumns(0, 0).size(), 6u);
  EXPECT_FALSE(Readable(fd));
  inbox.HandOver();  // nothing new: stays unreadable
  EXPECT_FALSE(Readable(fd));
  inbox.Push(Block(6, 9));
  EXPECT_FALSE(Readable(fd));
  inbox.Push(Block(15, 1));  // 10 queued, half of 20
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(inbox.PopColumns(0, 4).size(), 4u);
  EXPECT_TRUE(Readable(fd));  // the rest is still there
  EXPECT_EQ(inbox.PopColumns(0, 0).size(), 6u);
  inbox.Close();
  EXPECT_TRUE(Readable(fd));
  inbox.Reopen();
  EXPECT_FALSE(Readable(fd));

  // A consumer asleep in the wait is woken by the hand-over.
  Columns got;
  std::thread consumer([&] { got = inbox.PopColumns(kLongWaitMs, 0); });
  inbox.Push(Block(16, 2));
  inbox.HandOver();
  consumer.join();
  EXPECT_EQ(Seqs(got), (std::vector<uint32_t>{16, 17}));
}

// A consumer asking for at least N sleeps through hand-overs of fewer and is
// woken by the push that brings the queue to N, even before the next
// hand-over; what it asks for counts only up to max_frames and to half the
// bound (so it is woken before anything is dropped). The first push is
// handed over before the consumer comes, so that one which does not wait
// for more takes it alone. Each wait is bounded far above how long a
// wake-up takes, so a wake-up that never comes shows as a wait that ran to
// its end.
TEST(ColumnInboxTest, AWaitForMoreEndsOnceThatManyAreQueued) {
  constexpr int kWaitMs = 60000;
  struct Case {
    const char* name;
    uint64_t depth;
    uint64_t max_frames;
    uint64_t min_frames;
    std::vector<std::size_t> pushes;  // each followed by a hand-over but the last
    std::size_t want;
  };
  const Case cases[] = {
      {"woken by the push that reaches it", 1000, 0, 10, {3, 3, 3, 4}, 13},
      {"exactly that many", 1000, 0, 6, {2, 2, 2}, 6},
      {"at most max_frames", 1000, 4, 50, {2, 3}, 4},
      {"at most half the bound", 20, 0, 1000, {4, 4, 4}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnInbox inbox(c.depth);
    inbox.Push(Block(0, c.pushes[0]));
    inbox.HandOver();
    uint32_t next = static_cast<uint32_t>(c.pushes[0]);
    Columns got;
    std::atomic<bool> returned{false};
    const auto start = Clock::now();
    std::thread consumer([&] {
      got = inbox.PopColumns(kWaitMs, c.max_frames, nullptr, c.min_frames);
      returned = true;
    });
    const auto patience = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (inbox.waiting() == 0 && !returned && Clock::now() < patience) std::this_thread::yield();
    for (std::size_t i = 1; i < c.pushes.size(); ++i) {
      inbox.Push(Block(next, c.pushes[i]));
      next += static_cast<uint32_t>(c.pushes[i]);
      if (i + 1 < c.pushes.size()) inbox.HandOver();
    }
    consumer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWaitMs / 2));
    EXPECT_EQ(got.size(), c.want);
    ExpectIntact(got);
  }

  // Fewer by the time-out: what is there, after the whole wait; closed: no
  // wait at all.
  ColumnInbox inbox(1000);
  inbox.Push(Block(0, 3));
  inbox.HandOver();
  const auto start = Clock::now();
  EXPECT_EQ(inbox.PopColumns(30, 0, nullptr, 10).size(), 3u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  inbox.Push(Block(3, 3));
  inbox.Close();
  EXPECT_EQ(inbox.PopColumns(kWaitMs, 0, nullptr, 10).size(), 3u);
}

// One producer pushing blocks and handing over, two consumers taking (one
// of them asking for at least 32 a take): every message arrives exactly
// once, in order within each take, or is counted as dropped.
// With and without the producer decoding into the spare blocks the inbox
// gives back: a block reused while a taken batch still pointed into it
// would show as a damaged field (and as a race under TSan).
TEST(ColumnInboxTest, ConcurrentProducerAndConsumersLoseNothingUncounted) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "producer reuses spares" : "fresh blocks");
    constexpr uint32_t kMessages = 20000;
    ColumnInbox inbox(500);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    std::mutex seen_mu;
    std::vector<bool> seen(kMessages, false);
    const auto consume = [&](uint64_t min_frames) {
      while (true) {
        const bool finished = done.load();
        Columns batch = inbox.PopColumns(finished ? 0 : 50, 64, nullptr, min_frames);
        for (std::size_t i = 1; i < batch.size(); ++i) {
          EXPECT_LT(batch.seq()[i - 1], batch.seq()[i]);
        }
        ExpectIntact(batch);
        {
          std::lock_guard<std::mutex> lock(seen_mu);
          for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_FALSE(seen[batch.seq()[i]]);
            seen[batch.seq()[i]] = true;
          }
        }
        received += batch.size();
        if (finished && batch.size() == 0) return;
      }
    };
    std::thread a(consume, 0);
    std::thread b(consume, 32);
    Columns spare;
    for (uint32_t first = 0; first < kMessages; first += 40) {
      if (reuse) {
        spare.Clear();
        inbox.Push(Block(first, 40, std::move(spare)), 0, &spare);
      } else {
        inbox.Push(Block(first, 40));
      }
      if (first % 120 == 0) inbox.HandOver();
    }
    inbox.HandOver();
    done = true;
    inbox.Close();
    a.join();
    b.join();
    EXPECT_EQ(received.load() + inbox.dropped(), kMessages);
  }
}

// Which blocks come back as spares: those a join copied and those the bound
// dropped, emptied with their arrays kept; never a block handed out whole as
// a batch (its caller still reads it), and none for a producer that never
// asks (a group's shared inbox). Filling a spare leaves every batch taken
// before it as it was.
TEST(ColumnInboxTest, SparesAreOnlyBlocksNoBatchHolds) {
  ColumnInbox inbox(1000);
  Columns spare;
  inbox.Push(Block(0, 10), 0, &spare);
  Columns whole = inbox.PopColumns(0, 0);  // the block itself
  inbox.Push(Block(10, 10), 0, &spare);
  EXPECT_EQ(inbox.spares(), 0u);
  EXPECT_EQ(spare.message_capacity(), 0u);

  inbox.Push(Block(20, 10), 0, &spare);
  Columns joined = inbox.PopColumns(0, 0);  // 10..29, copied from two blocks
  ASSERT_EQ(joined.size(), 20u);
  EXPECT_EQ(inbox.spares(), 2u);
  inbox.Push(Block(30, 5), 0, &spare);
  EXPECT_EQ(inbox.spares(), 1u);
  EXPECT_EQ(spare.size(), 0u);
  EXPECT_GE(spare.message_capacity(), 10u);
  const uint32_t* reused = spare.seq();
  Columns refilled = Block(1000, 10, std::move(spare));
  EXPECT_EQ(refilled.seq(), reused);  // no allocation for the next read
  EXPECT_EQ(Seqs(whole), Seqs(Block(0, 10)));
  ExpectIntact(whole);
  EXPECT_EQ(joined.seq()[0], 10u);
  ExpectIntact(joined);

  ColumnInbox small(4);  // the bound drops a whole block: it becomes a spare
  Columns none;
  small.Push(Block(0, 4), 0, &none);
  small.Push(Block(4, 4), 0, &none);  // and comes back at once
  EXPECT_EQ(small.dropped(), 4u);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_GE(none.message_capacity(), 4u);
  EXPECT_EQ(Seqs(small.PopColumns(0, 0)), Seqs(Block(4, 4)));

  ColumnInbox shared(1000);  // nobody asks for spares: none are kept
  shared.Push(Block(0, 3));
  shared.Push(Block(3, 3));
  EXPECT_EQ(shared.PopColumns(0, 0).size(), 6u);
  EXPECT_EQ(shared.spares(), 0u);
}

// Tagged blocks (a group's members sharing one inbox): every message taken
// carries its block's tag, through partial takes and a give-back, and the
// bound's drops are counted per tag.
TEST(ColumnInboxTest, TagsFollowTheirMessagesAndDropsAreCountedPerTag) {
  ColumnInbox inbox(10);
  inbox.Push(Block(0, 4), 7);
  inbox.Push(Block(4, 3), 9);
  inbox.Push(Block(7, 5), 7);  // 12 queued: the oldest 2 (tag 7) go
  EXPECT_EQ(inbox.dropped(), 2u);
  EXPECT_EQ(inbox.dropped(7), 2u);
  EXPECT_EQ(inbox.dropped(9), 0u);
  std::vector<uint32_t> tags;
  Columns first = inbox.PopColumns(0, 3, &tags);
  EXPECT_EQ(Seqs(first), (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(tags, (std::vector<uint32_t>{7, 7, 9}));
  ExpectIntact(first);
  inbox.PutBack(std::move(first), &tags);
  Columns all = inbox.PopColumns(0, 0, &tags);
  EXPECT_EQ(Seqs(all), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(tags, (std::vector<uint32_t>{7, 7, 9, 9, 9, 7, 7, 7, 7, 7}));
  ExpectIntact(all);
  inbox.Push(Block(12, 1), 9);
  EXPECT_EQ(inbox.PopColumns(0, 0).size(), 1u);  // untagged takes still work
}

}  // namespace
}  // namespace kavro_schema::transport
