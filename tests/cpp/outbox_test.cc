/*
 * Exercises FramedOutbox, which queues byte frames under a WritePolicy and hands them to a
 * caller-supplied writer that may accept all, part or none of what it is offered. A frame passes
 * from the queue, where the policy may evict or expire it, to being in flight, where it stays
 * until its last byte is accepted or Clear discards it. depth() counts only the queue while
 * pending_bytes() covers both, so a test for "empty" needs depth() and in_flight_pending()
 * together. Time comes from a function given to the constructor, which lets the age tests run
 * without sleeping.
 */
#include <kavro_schema/transport/framed_outbox.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kavro_schema::transport {
namespace {

using Bytes = std::vector<unsigned char>;
using FramePtr = std::shared_ptr<const Bytes>;
using Writer = std::function<long(const unsigned char*, unsigned long)>;

// A bound far above anything queued here, so that a case meets only the limit it sets itself. The
// concurrent test queues the most frames, at most 4 * 2000 = 8000 at once.
constexpr uint64_t kHuge = 1u << 30;

WritePolicy Policy(DropMode drop, uint64_t max_depth = kHuge, uint64_t max_bytes = kUnlimitedBytes,
                   uint64_t large_item_bytes = 0, int64_t max_age_us = 0,
                   BatchMode batch = BatchMode::kOneFrame) {
  // The struct is filled by position, so this order must follow its members and differs from the
  // parameter order: batch moves up to second place, and max_age_us comes before large_item_bytes.
  // Callers give the large size fourth and the age fifth, so (mode, kHuge, kUnlimitedBytes, 10,
  // 100) sets a large size of 10 bytes and an age limit of 100 us.
  return WritePolicy{drop, batch, max_depth, max_bytes, max_age_us, large_item_bytes};
}

// A frame of `size` bytes, all equal to `id`, so that a written frame names
// itself by its first byte.
FramePtr Frame(unsigned char id, std::size_t size) {
  // The size must be at least 1 where DrainIds reads the result, since an empty frame never
  // reaches the writer and would leave no id.
  return std::make_shared<const Bytes>(size, id);
}

// A frame whose bytes all differ from their neighbours and from other
// frames' bytes at the same offset, so that a repeated, skipped or reordered
// byte shows in the output.
FramePtr Patterned(int seed, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Seed 1 gives 38, 51, 64 and so on. The step 13 is odd, so the values repeat only after 256
    // bytes, and a stream resumed at a wrong offset within a frame of up to 256 bytes cannot match
    // by chance.
    bytes[i] = static_cast<unsigned char>((seed * 37 + i * 13 + 1) & 0xFF);
  }
  return std::make_shared<const Bytes>(std::move(bytes));
}

// A test clock under the test's control.
struct FakeClock {
  long long now_us = 0;
  std::function<long long()> fn() {
    // The lambda reads now_us through this on every call, so a test moves time by plain
    // assignment. The clock must therefore outlive the outbox; the tests declare it first so that
    // it is destroyed last.
    return [this] { return now_us; };
  }
};

// A writer that records each call and accepts what `accept(len)` says
// (all of it by default).
struct RecordingWriter {
  struct Call {
    // Kept for comparison with a frame's own data() only. Equality shows that the outbox passed
    // the frame's storage without copying it, and at which offset; the pointer must not be read
    // later, as the outbox may have released the buffer.
    const unsigned char* data;
    unsigned long len;
  };
  std::vector<Call> calls;
  Bytes stream;  // every accepted byte, in order
  // Looked up at each call, so a test can assign a new rule between two Drains and the writers
  // already made by fn() follow it. A result of 0 stands for a writer that would block, a negative
  // one for an error.
  std::function<long(unsigned long)> accept = [](unsigned long len) {
    return static_cast<long>(len);
  };

  Writer fn() {
    return [this](const unsigned char* data, unsigned long len) {
      // Recorded before accept is asked, so calls that take nothing or fail are counted too.
      calls.push_back({data, len});
      const long n = accept(len);
      // A negative result must not reach the insert, where data + n would lie before data and form
      // an invalid range.
      if (n > 0) stream.insert(stream.end(), data, data + n);
      return n;
    };
  }
};

// Drains `outbox` to empty with an accept-all writer under kOneFrame and
// returns the first byte of each frame written, i.e. the queued frame ids in
// order.
std::vector<int> DrainIds(FramedOutbox& outbox) {
  std::vector<int> ids;
  const Writer writer = [&](const unsigned char* data, unsigned long len) {
    ids.push_back(data[0]);
    return static_cast<long>(len);
  };
  // A promoted frame no longer counts in depth(), hence the second condition. A Drain may write
  // nothing, for instance when the remaining frames have expired, so the loop counts rounds and
  // not ids; the limit of 1000 turns an outbox that never empties into a failed comparison instead
  // of a hang.
  for (int guard = 0; guard < 1000 && (outbox.depth() > 0 || outbox.in_flight_pending());
       ++guard) {
    EXPECT_TRUE(outbox.Drain(writer));
  }
  return ids;
}

TEST(OutboxTest, BoundPolicies) {
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<std::size_t> sizes;  // frame i + 1 has sizes[i] bytes
    std::vector<int> expected_ids;   // left in the queue, oldest first
    uint64_t expected_dropped;
    // Enqueue calls that returned false. Evicting an older frame raises dropped() but still
    // returns true, so the two numbers agree only for kDropNewest, where the frame turned away is
    // the one being added.
    int expected_refusals;
  };
  // Two cases traced. With a budget of 10, sizes 4, 4, 4 reach 12, so frame 1 goes and 8 bytes
  // stay. With a budget of 20 and a large size of 10, sizes 3, 11, 3 make 17 and the next 8 makes
  // 25; frame 2 is large and goes before the older frame 1, leaving 14. The newest frame is not
  // evicted to make room for itself: the 25-byte frame stays alone in a budget of 10, and a depth
  // of 0 still holds one frame under kDropOldest.
  const Case cases[] = {
      {"drop oldest, depth 3", Policy(DropMode::kDropOldest, 3), {1, 1, 1, 1, 1}, {3, 4, 5}, 2, 0},
      {"drop oldest, depth 1", Policy(DropMode::kDropOldest, 1), {1, 1, 1}, {3}, 2, 0},
      {"drop oldest, depth 0 keeps only the newest", Policy(DropMode::kDropOldest, 0),
       {1, 1, 1}, {3}, 2, 0},
      {"drop newest, depth 2", Policy(DropMode::kDropNewest, 2), {1, 1, 1, 1}, {1, 2}, 2, 2},
      {"drop newest, depth 0 refuses all", Policy(DropMode::kDropNewest, 0), {1, 1, 1}, {}, 3, 3},
      {"byte budget evicts the oldest", Policy(DropMode::kByteBudget, kHuge, 10), {4, 4, 4},
       {2, 3}, 1, 0},
      {"byte budget exact fit evicts nothing", Policy(DropMode::kByteBudget, kHuge, 10), {5, 5},
       {1, 2}, 0, 0},
      {"byte budget, frame larger than the budget still queued",
       Policy(DropMode::kByteBudget, kHuge, 10), {3, 3, 3, 25}, {4}, 3, 0},
      {"drop oldest prefers the oldest large frame", Policy(DropMode::kDropOldest, 3, 0, 10),
       {2, 12, 2, 1}, {1, 3, 4}, 1, 0},
      {"two evictions take the two large frames", Policy(DropMode::kDropOldest, 2, 0, 10),
       {12, 1, 13, 1}, {2, 4}, 2, 0},
      {"no large frame queued: the oldest goes", Policy(DropMode::kDropOldest, 2, 0, 10),
       {2, 2, 2}, {2, 3}, 1, 0},
      {"byte budget prefers the large frame", Policy(DropMode::kByteBudget, kHuge, 20, 10),
       {3, 11, 3, 8}, {1, 3, 4}, 1, 0},
      {"unknown mode applies no bound", Policy(static_cast<DropMode>(7), 0, 0), {5, 5, 5},
       {1, 2, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FramedOutbox outbox(c.policy, clock.fn());
    int refusals = 0;
    uint64_t last_dropped = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (!outbox.Enqueue(Frame(static_cast<unsigned char>(i + 1), c.sizes[i]), false)) {
        ++refusals;
      }
      EXPECT_GE(outbox.dropped(), last_dropped);
      last_dropped = outbox.dropped();
    }
    EXPECT_EQ(refusals, c.expected_refusals);
    EXPECT_EQ(outbox.dropped(), c.expected_dropped);
    EXPECT_EQ(outbox.depth(), c.expected_ids.size());
    uint64_t expected_bytes = 0;
    // Ids start at 1, so frame id has its size at index id - 1.
    for (const int id : c.expected_ids) expected_bytes += c.sizes[id - 1];
    EXPECT_EQ(outbox.pending_bytes(), expected_bytes) << "the byte total follows evictions";
    EXPECT_EQ(DrainIds(outbox), c.expected_ids);
    EXPECT_EQ(outbox.dropped(), c.expected_dropped) << "writing drops nothing";
  }
}

// The policy here refuses and counts every real frame, as the depth 0 case above shows. A count of
// 0 therefore means that the null check comes before the policy is applied.
TEST(OutboxTest, NullFrameIsRefusedUncounted) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kDropNewest, 0), clock.fn());
  EXPECT_FALSE(outbox.Enqueue(FramePtr(), false));
  EXPECT_EQ(outbox.dropped(), 0u);
  EXPECT_EQ(outbox.depth(), 0u);
}

TEST(OutboxTest, AgeExpiry) {
  struct Item {
    std::size_t size;
    bool keyframe;
    long long enqueued_us;
  };
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<Item> items;  // frame i + 1
    long long drain_at_us;
    std::vector<int> expected_written;
    uint64_t expected_dropped;
  };
  // The byte budget is unlimited, so size evicts nothing and each drop in these cases is due to
  // age.
  const WritePolicy budget_100 = Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, 100);
  // Age is the drain time minus the enqueue time. Drained at 150 with a limit of 100, the first
  // case has ages 150, 100 and 99, and only 150 is over. In the large-size case the 5-byte frame
  // stays at age 1000 because it is not large, the 10-byte frame is large at exactly the threshold
  // and expires, and the 12-byte frame has age 100, which is not over the limit.
  const Case cases[] = {
      {"only entries strictly older than the limit", budget_100,
       {{1, false, 0}, {1, false, 50}, {1, false, 51}}, 150, {2, 3}, 1},
      {"keyframes never expire", budget_100, {{1, true, 0}, {1, false, 0}}, 1000, {1}, 1},
      {"with a large size set only large frames expire",
       Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 10, 100),
       {{5, false, 0}, {10, false, 0}, {12, false, 900}}, 1000, {1, 3}, 1},
      {"max_age 0 disables expiry", Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, 0),
       {{1, false, 0}}, 1000000, {1}, 0},
      {"negative max_age disables expiry",
       Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, -5), {{1, false, 0}}, 1000000,
       {1}, 0},
      {"only the byte budget mode expires",
       Policy(DropMode::kDropOldest, kHuge, kUnlimitedBytes, 0, 100), {{1, false, 0}}, 1000000,
       {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FramedOutbox outbox(c.policy, clock.fn());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      // Set before Enqueue, which stamps the entry with the current time.
      clock.now_us = c.items[i].enqueued_us;
      ASSERT_TRUE(outbox.Enqueue(Frame(static_cast<unsigned char>(i + 1), c.items[i].size),
                                 c.items[i].keyframe));
    }
    clock.now_us = c.drain_at_us;
    EXPECT_EQ(DrainIds(outbox), c.expected_written);
    EXPECT_EQ(outbox.dropped(), c.expected_dropped);
    EXPECT_EQ(outbox.pending_bytes(), 0u);
  }
}

// Dropping a frame after part of it was written would leave the receiver with a truncated frame
// followed by the start of another. So the last Drain writes the 7 bytes left of a, although a is
// 1000 us old, and the expiry takes only the frame still queued.
TEST(OutboxTest, AgeExpiryNeverTouchesTheFrameInFlight) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, 100), clock.fn());
  const FramePtr a = Patterned(1, 10);
  ASSERT_TRUE(outbox.Enqueue(a, false));
  RecordingWriter w;
  w.accept = [](unsigned long) { return 3L; };
  ASSERT_TRUE(outbox.Drain(w.fn()));  // a is in flight, 3 bytes written
  ASSERT_TRUE(outbox.Enqueue(Patterned(2, 5), false));

  clock.now_us = 1000;  // both a and the queued frame are old now
  w.accept = [](unsigned long len) { return static_cast<long>(len); };
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_EQ(w.stream, *a) << "the frame in flight is finished";
  EXPECT_EQ(outbox.dropped(), 1u) << "the queued frame expired";
  EXPECT_EQ(outbox.depth(), 0u);
}

// The core promise: whatever pieces the writer accepts, the stream carries
// each frame's bytes exactly once and in order, frames are never
// interleaved, a Drain makes at most two writer calls, and pending_bytes
// always equals what is left to write.
TEST(OutboxTest, PiecewiseWriterReproducesTheStream) {
  struct Case {
    const char* name;
    BatchMode batch;
    unsigned long piece;  // bytes accepted per call; 0 = random, zero included
  };
  const Case cases[] = {
      {"one byte at a time", BatchMode::kOneFrame, 1},
      {"two bytes", BatchMode::kOneFrame, 2},
      {"seven bytes", BatchMode::kOneFrame, 7},
      {"random split points", BatchMode::kOneFrame, 0},
      {"coalesced, one byte at a time", BatchMode::kCoalesce, 1},
      {"coalesced, three bytes", BatchMode::kCoalesce, 3},
      {"coalesced, random split points", BatchMode::kCoalesce, 0},
  };
  // The sizes add up to 432 bytes. The two empty frames check that an entry with nothing to write
  // neither blocks the queue nor causes a call.
  const std::size_t sizes[] = {1, 17, 0, 254, 3, 40, 1, 99, 5, 0, 12};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed seed makes a failure repeatable with the same library. The generator also feeds
    // the random accept sizes, so in those cases the moments of enqueueing depend on the writer
    // calls made before.
    std::mt19937 rng(12345);
    FakeClock clock;
    FramedOutbox outbox(Policy(DropMode::kDropOldest, kHuge, kUnlimitedBytes, 0, 0, c.batch),
                        clock.fn());
    RecordingWriter w;
    w.accept = [&](unsigned long len) -> long {
      const unsigned long n =
          c.piece != 0 ? c.piece : std::uniform_int_distribution<unsigned long>(0, len)(rng);
      return static_cast<long>(std::min(n, len));
    };

    // Frames are enqueued between drains, at random moments, so that
    // promotions meet frames half written and queues of every length.
    Bytes expected;
    std::size_t next = 0;
    // The limit only ends a run that makes no progress; bytes still unwritten then show up in the
    // stream comparison below.
    for (int guard = 0; guard < 100000; ++guard) {
      // Adds a frame with a chance of one in three and tries again after each success, so a round
      // may add several frames or none.
      while (next < std::size(sizes) && rng() % 3 == 0) {
        const FramePtr frame = Patterned(static_cast<int>(next), sizes[next]);
        expected.insert(expected.end(), frame->begin(), frame->end());
        ASSERT_TRUE(outbox.Enqueue(frame, false));
        ++next;
      }
      if (next == std::size(sizes) && outbox.depth() == 0 && !outbox.in_flight_pending()) break;
      const std::size_t calls_before = w.calls.size();
      ASSERT_TRUE(outbox.Drain(w.fn()));
      // The two calls are the rest of the frame in flight and then one newly promoted frame, or
      // one joined batch. A part accepted of the first ends the Drain with one call.
      EXPECT_LE(w.calls.size() - calls_before, 2u);
      ASSERT_EQ(outbox.pending_bytes(), expected.size() - w.stream.size());
    }
    EXPECT_EQ(w.stream, expected);
    for (const auto& call : w.calls) EXPECT_GT(call.len, 0u) << "the writer never gets 0 bytes";
    EXPECT_EQ(outbox.dropped(), 0u);
  }
}

TEST(OutboxTest, StalledWriterResumesAtTheSameOffsetBeforeAnythingNew) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kDropOldest), clock.fn());
  const FramePtr a = Patterned(1, 10), b = Patterned(2, 6), c = Patterned(3, 4);
  ASSERT_TRUE(outbox.Enqueue(a, false));
  ASSERT_TRUE(outbox.Enqueue(b, false));

  RecordingWriter w;
  // Four of a's 10 bytes go out. The frame is not finished, so b is not promoted and the Drain
  // stops after one call.
  w.accept = [](unsigned long) { return 4L; };
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_TRUE(outbox.in_flight_pending());
  EXPECT_EQ(outbox.depth(), 1u) << "the frame in flight is not counted";
  EXPECT_EQ(outbox.pending_bytes(), 6u + 6u) << "a's tail plus b";

  w.accept = [](unsigned long) { return 0L; };  // the descriptor would block
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_EQ(w.calls.size(), 2u) << "a stalled tail ends the Drain";
  EXPECT_EQ(w.calls[1].data, a->data() + 4);
  EXPECT_EQ(w.calls[1].len, 6u);

  ASSERT_TRUE(outbox.Enqueue(c, false));
  w.accept = [](unsigned long len) { return static_cast<long>(len); };
  ASSERT_TRUE(outbox.Drain(w.fn()));
  // One Drain finishes a's last 6 bytes and then promotes a single frame, b. Under kOneFrame c has
  // to wait for the next Drain.
  ASSERT_EQ(w.calls.size(), 4u);
  EXPECT_EQ(w.calls[2].data, a->data() + 4) << "the same offset again";
  EXPECT_EQ(w.calls[2].len, 6u);
  EXPECT_EQ(w.calls[3].data, b->data()) << "then the next frame, not the newest";
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_EQ(w.calls.back().data, c->data());
}

TEST(OutboxTest, WriterErrorLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    long first_accept;  // what the first Drain's writer accepts of frame a
  };
  const Case cases[] = {
      {"error while finishing a partly written frame", 3},
      {"error on a frame just promoted", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FramedOutbox outbox(Policy(DropMode::kDropOldest), clock.fn());
    const FramePtr a = Patterned(1, 8), b = Patterned(2, 5);
    ASSERT_TRUE(outbox.Enqueue(a, false));
    ASSERT_TRUE(outbox.Enqueue(b, false));
    RecordingWriter w;
    w.accept = [&](unsigned long) { return c.first_accept; };
    EXPECT_EQ(outbox.Drain(w.fn()), c.first_accept >= 0);
    // Where a resumes: offset 3 in the first case, and 0 in the second, where the writer failed
    // before taking anything.
    const std::size_t written = c.first_accept > 0 ? static_cast<std::size_t>(c.first_accept) : 0;

    w.accept = [](unsigned long) { return -1L; };
    EXPECT_FALSE(outbox.Drain(w.fn()));
    // A promotion is not undone by an error, so in both cases a stays in flight and only b is
    // queued. That leaves 8 - 3 + 5 = 10 bytes pending in the first case and 8 + 5 = 13 in the
    // second.
    EXPECT_TRUE(outbox.in_flight_pending());
    EXPECT_EQ(outbox.depth(), 1u);
    EXPECT_EQ(outbox.pending_bytes(), a->size() - written + b->size());

    w.accept = [](unsigned long len) { return static_cast<long>(len); };
    const std::size_t calls_before = w.calls.size();
    ASSERT_TRUE(outbox.Drain(w.fn()));
    ASSERT_GT(w.calls.size(), calls_before);
    EXPECT_EQ(w.calls[calls_before].data, a->data() + written) << "resumes where it stopped";
    ASSERT_TRUE(outbox.Drain(w.fn()));
    Bytes expected(*a);
    expected.insert(expected.end(), b->begin(), b->end());
    EXPECT_EQ(w.stream, expected);
    EXPECT_EQ(outbox.dropped(), 0u);
  }
}

// Calling an empty std::function throws std::bad_function_call, so the Drain with Writer() can
// return true only if it never invokes the writer.
TEST(OutboxTest, EmptyOutboxNeverCallsTheWriter) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, 100), clock.fn());
  RecordingWriter w;
  EXPECT_TRUE(outbox.Drain(w.fn()));
  EXPECT_TRUE(outbox.Drain(Writer()));  // an empty writer is never invoked either
  EXPECT_TRUE(w.calls.empty());
}

TEST(OutboxTest, CoalescingJoinsQueuedFramesIntoOneWrite) {
  FakeClock clock;
  FramedOutbox outbox(
      Policy(DropMode::kDropOldest, kHuge, kUnlimitedBytes, 0, 0, BatchMode::kCoalesce),
      clock.fn());
  RecordingWriter w;

  const FramePtr single = Patterned(1, 9);
  ASSERT_TRUE(outbox.Enqueue(single, false));
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.calls[0].data, single->data()) << "a lone frame goes out uncopied";

  Bytes expected;
  for (int i = 0; i < 5; ++i) {
    // Sizes 3 to 7, 25 bytes in all, which the single write must carry.
    const FramePtr frame = Patterned(10 + i, 3 + static_cast<std::size_t>(i));
    expected.insert(expected.end(), frame->begin(), frame->end());
    ASSERT_TRUE(outbox.Enqueue(frame, false));
  }
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_EQ(w.calls.size(), 2u) << "five frames, one write";
  EXPECT_EQ(w.calls[1].len, expected.size());
  // The first 9 bytes of the stream belong to the lone frame written before.
  EXPECT_EQ(Bytes(w.stream.begin() + 9, w.stream.end()), expected) << "oldest first";
  EXPECT_EQ(outbox.depth(), 0u);
  EXPECT_EQ(outbox.pending_bytes(), 0u);
}

TEST(OutboxTest, ZeroLengthFrameIsAnEntryButNeverWritten) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kDropOldest, 2), clock.fn());
  ASSERT_TRUE(outbox.Enqueue(std::make_shared<const Bytes>(), false));
  // A null pointer with length 0 is a valid empty frame here, unlike a null FramePtr, which
  // Enqueue refuses.
  ASSERT_TRUE(outbox.Enqueue(nullptr, 0, false));  // the copying form, nothing to copy
  EXPECT_EQ(outbox.depth(), 2u);
  EXPECT_EQ(outbox.pending_bytes(), 0u);

  const FramePtr a = Patterned(1, 4);
  ASSERT_TRUE(outbox.Enqueue(a, false));
  EXPECT_EQ(outbox.dropped(), 1u) << "a zero-length entry counts toward the depth";

  RecordingWriter w;
  // This Drain is spent on the empty frame that is left: it is promoted and finished at once
  // without a call, and a has to wait for the next Drain.
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_TRUE(w.calls.empty());
  EXPECT_FALSE(outbox.in_flight_pending());
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.stream, *a);
}

TEST(OutboxTest, CopyingEnqueueOwnsItsBytes) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kDropOldest), clock.fn());
  // The 0 in the middle shows that the given length decides how much is copied, not a terminator.
  unsigned char source[] = {1, 2, 0, 4};
  ASSERT_TRUE(outbox.Enqueue(source, sizeof(source), false));
  // Overwrites the source while the frame is still queued, so an outbox that kept only the pointer
  // would write 0xEE bytes.
  std::memset(source, 0xEE, sizeof(source));
  RecordingWriter w;
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_EQ(w.stream, (Bytes{1, 2, 0, 4}));
}

TEST(OutboxTest, ClearDiscardsAPartlyWrittenFrameWithoutCounting) {
  FakeClock clock;
  FramedOutbox outbox(Policy(DropMode::kDropOldest, 2), clock.fn());
  // The third frame exceeds the depth of 2 and evicts the first. The drop count is thus 1 before
  // Clear, which shows later that Clear neither adds to it nor resets it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox.Enqueue(Patterned(i, 10), false));
  ASSERT_EQ(outbox.dropped(), 1u);
  RecordingWriter w;
  w.accept = [](unsigned long) { return 4L; };
  ASSERT_TRUE(outbox.Drain(w.fn()));
  ASSERT_TRUE(outbox.in_flight_pending());

  outbox.Clear();
  EXPECT_FALSE(outbox.in_flight_pending());
  EXPECT_EQ(outbox.pending_bytes(), 0u);
  EXPECT_EQ(outbox.depth(), 0u);
  EXPECT_EQ(outbox.dropped(), 1u);
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_EQ(w.calls.size(), 1u) << "nothing left to write";

  // Shorter than the 4 bytes already written of the discarded frame, so an offset left over from
  // it would point past the end of this one.
  const FramePtr after = Patterned(9, 3);
  ASSERT_TRUE(outbox.Enqueue(after, false));
  w.accept = [](unsigned long len) { return static_cast<long>(len); };
  ASSERT_TRUE(outbox.Drain(w.fn()));
  EXPECT_EQ(w.calls.back().data, after->data()) << "usable after Clear, from offset 0";
}

// With an age limit set, both calls read the clock. Enqueue throws before it adds the entry, which
// is why depth() is 0, and Drain throws even though nothing is queued.
TEST(OutboxTest, EmptyClockThrowsAndReleasesTheLock) {
  FramedOutbox outbox(Policy(DropMode::kByteBudget, kHuge, kUnlimitedBytes, 0, 100),
                      std::function<long long()>());
  EXPECT_THROW(outbox.Enqueue(Frame(1, 1), false), std::bad_function_call);
  EXPECT_THROW(outbox.Drain([](const unsigned char*, unsigned long len) {
    return static_cast<long>(len);
  }),
               std::bad_function_call);
  EXPECT_EQ(outbox.depth(), 0u) << "would deadlock if the lock were still held";
}

// The reading is bracketed by two direct ones. Casting to microseconds cuts off the fraction, so
// all three may be equal and the comparisons must allow that.
TEST(OutboxTest, SteadyNowUsIsTheSteadyClockInMicroseconds) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::steady_clock;
  const long long before =
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  const long long now = FramedOutbox::SteadyNowUs();
  const long long after =
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Producers on several threads, one draining thread with a writer that
// accepts random pieces: every frame arrives whole, each producer's frames in
// the order it queued them.
TEST(OutboxTest, ConcurrentProducersAndDrainer) {
  constexpr int kProducers = 4;
  constexpr int kFramesEach = 2000;
  constexpr std::size_t kFrameSize = 8;  // producer id, then the sequence number
  for (const BatchMode batch : {BatchMode::kOneFrame, BatchMode::kCoalesce}) {
    SCOPED_TRACE(batch == BatchMode::kCoalesce ? "coalesce" : "one frame");
    FramedOutbox outbox(Policy(DropMode::kDropOldest, kHuge, kUnlimitedBytes, 0, 0, batch),
                        &FramedOutbox::SteadyNowUs);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&outbox, p] {
        for (uint32_t seq = 0; seq < kFramesEach; ++seq) {
          Bytes frame(kFrameSize, 0);
          frame[0] = static_cast<unsigned char>(p);
          // Bytes 1 to 4 hold the sequence number and 5 to 7 stay zero. memcpy is used because
          // offset 1 is not aligned for a uint32_t.
          std::memcpy(&frame[1], &seq, sizeof(seq));
          outbox.Enqueue(frame.data(), frame.size(), false);
        }
      });
    }

    Bytes stream;
    std::mt19937 rng(7);
    const Writer writer = [&](const unsigned char* data, unsigned long len) {
      // Zero is a possible result, so stalls are mixed in with partial writes. Only the draining
      // thread runs this lambda, so stream and rng need no lock.
      const unsigned long n = std::uniform_int_distribution<unsigned long>(0, len)(rng);
      stream.insert(stream.end(), data, data + n);
      return static_cast<long>(n);
    };
    const std::size_t total = kProducers * kFramesEach * kFrameSize;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The end is judged by the bytes received, because the outbox can be empty for a moment while
    // producers are still running. Each mode must deliver 4 * 2000 * 8 = 64000 bytes; the deadline
    // turns a lost frame into a failed size check instead of an endless loop.
    while (stream.size() < total && std::chrono::steady_clock::now() < deadline) {
      if (!outbox.Drain(writer)) {
        // ASSERT would return from the test with the producers not yet joined, and destroying a
        // joinable std::thread ends the process. The loop is left by break so that the joins below
        // still run.
        ADD_FAILURE() << "the writer never fails";
        break;
      }
      if (outbox.depth() == 0 && !outbox.in_flight_pending()) std::this_thread::yield();
    }
    for (std::thread& t : producers) t.join();

    ASSERT_EQ(stream.size(), total);
    // The next sequence number expected from each producer. The order between producers is not
    // fixed, so each is checked on its own; a lost, repeated or split frame breaks the count or
    // shifts the 8-byte steps.
    uint32_t next[kProducers] = {};
    for (std::size_t off = 0; off < total; off += kFrameSize) {
      const int p = stream[off];
      ASSERT_LT(p, kProducers);
      uint32_t seq;
      std::memcpy(&seq, &stream[off + 1], sizeof(seq));
      ASSERT_EQ(seq, next[p]) << "producer " << p;
      ++next[p];
    }
    EXPECT_EQ(outbox.dropped(), 0u);
  }
}

}  // namespace
}  // namespace kavro_schema::transport
