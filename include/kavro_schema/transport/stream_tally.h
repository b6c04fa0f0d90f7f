// Per-stream accounting of received messages: how many, how many bytes, and
// what the sequence numbers say about loss and order.
//
// Every message carries its stream's 32-bit sequence number `seq`, which the
// sender increases by one per message and which wraps from 0xFFFFFFFF to 0.
// The receiver cannot know what was sent, only what the numbers imply, so
// the tally reads each message's seq against the last one of its stream,
// with delta = int32(seq - last_seq) (the wrap is then an ordinary +1):
//
//   first message of a stream       first_seq = last_seq = seq
//   delta == 1                      in order
//   1 < delta <= kMaxGap            delta - 1 messages missing
//   delta > kMaxGap or              too far to be loss or lateness: held, and
//   delta <= -kWindow               judged by the stream's next message (below)
//   -kWindow < delta <= 0           a late or repeated message, told apart
//                                   by a bitmap of the last kWindow numbers:
//     - already seen                duplicates += 1
//     - a hole counted missing      out_of_order += 1, missing -= 1
//     - before the stream's first   out_of_order += 1 (never counted
//       message (or its restart)    missing, so nothing to take back)
//
// A held message is either the first of a new count (a sender that rebooted
// and counts from 0 again, or jumped) or a stray: one old message that turns
// up late, long after its neighbours (a copy from a buffer, a replay). Only
// the next message of the stream tells which, by whose count it carries on
// (the first rule that fits):
//   - the held number + 1                 restart at the held number
//   - last_seq's count (a delta in the    stray: out_of_order += 1, and the
//     ordinary ranges above)              next message is read as usual
//   - near the held number (within        restart at the held number, then
//     kWindow of it either way)           the next message is read against it
//   - the held number again               a duplicate; still held
//   - none of these                       the held one was a stray
//                                         (out_of_order += 1); the new one is
//                                         held in its place
// A restart is counted only then (restarts += 1, last_seq = the held number),
// so a lone stale message never moves last_seq and never makes the numbers
// that follow it count as missing. Until the next message arrives a held one
// counts in messages and payload_bytes only: a stream whose last message is
// held shows neither its restart nor its stray.
//
// last_seq only moves forward (or to a restart's number): a late message does
// not change it. A late message's number is marked seen, so a second copy of
// it is a duplicate. A restart forgets the bitmap; first_seq keeps the
// stream's very first number.
//
// Memory is bounded: at most kMaxStreams streams are tracked, the first ones
// seen; messages of any other stream are only added to untracked_messages and
// untracked_bytes, so a peer that sends every possible stream id costs no
// more than kMaxStreams entries.
//
// Thread rules: one writer (the endpoint's I/O thread, or the owner of a
// decoder) calls Add, which locks once per batch; any thread may call
// Snapshot, which copies under the same lock. Add happens-before the
// Snapshot that sees it.
#ifndef KAVRO_SCHEMA_TRANSPORT_STREAM_TALLY_H_
#define KAVRO_SCHEMA_TRANSPORT_STREAM_TALLY_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport {

// The figures of one stream, as a snapshot hands them out.
struct KAVRO_SCHEMA_API StreamStats {
  uint32_t stream_id = 0;
  uint64_t messages = 0;       // every message of the stream, late and repeated ones included
  uint64_t payload_bytes = 0;  // their payload bytes
  uint32_t first_seq = 0;      // of the stream's first message
  uint32_t last_seq = 0;       // the highest in sequence order since the last restart
  uint64_t missing = 0;        // numbers skipped and not (yet) received late
  uint64_t out_of_order = 0;   // late messages
  uint64_t duplicates = 0;     // numbers received again
  uint64_t restarts = 0;       // large jumps that the next message confirmed as a new count
};

// A copy of the whole tally, streams in ascending id order.
struct KAVRO_SCHEMA_API StreamTallySnapshot {
  std::vector<StreamStats> streams;
  uint64_t untracked_messages = 0;  // messages of streams beyond kMaxStreams
  uint64_t untracked_bytes = 0;     // their payload bytes
};

class KAVRO_SCHEMA_API StreamTally {
 public:
  static constexpr int64_t kMaxGap = int64_t{1} << 20;
  static constexpr int32_t kWindow = 64;
  static constexpr std::size_t kMaxStreams = 1024;

  StreamTally() = default;
  StreamTally(const StreamTally&) = delete;
  StreamTally& operator=(const StreamTally&) = delete;

  // Accounts `count` messages at `messages` in arrival order, under one lock.
  // A hash lookup only for a stream not among the few seen last. The
  // writer's thread only.
  void Add(const wire::Message* messages, std::size_t count);
  void Add(const std::vector<wire::Message>& messages) { Add(messages.data(), messages.size()); }

  // `count` messages given as columns (payload i spans payload_offsets[i]
  // to payload_offsets[i + 1]), under one lock. The writer's thread only.
  void Add(const uint32_t* stream_ids, const uint32_t* seqs, const uint64_t* payload_offsets,
           std::size_t count);

  // One message given by its parts; locks once.
  void AddOne(uint32_t stream_id, uint32_t seq, uint64_t payload_bytes);

  // A copy of every figure. Any thread; allocates one vector.
  StreamTallySnapshot Snapshot() const;

 private:
  struct State {
    StreamStats stats;
    uint64_t seen = 0;  // bit i: last_seq - i was received
    // How many numbers up to last_seq belong to the stream since its first
    // message or restart (saturates at kWindow): a clear bit below it is a
    // counted hole, one at or above it lies before the stream began.
    uint32_t span = 0;
    bool held = false;      // a message too far from last_seq waits for the next one
    uint32_t held_seq = 0;  // its number
  };

  void AddLocked(uint32_t stream_id, uint32_t seq, uint64_t payload_bytes);
  static void Account(State& state, uint32_t seq);

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, State> streams_;  // guarded by mu_
  uint64_t untracked_messages_ = 0;              // guarded by mu_
  uint64_t untracked_bytes_ = 0;                 // guarded by mu_
  // The streams looked up last, by the low bits of their id: a batch is
  // mostly runs of one stream, or a few streams taking turns, and a hash
  // lookup per message costs as much as decoding it. Map elements keep their
  // address across rehashing. Guarded by mu_.
  static constexpr std::size_t kCacheSlots = 16;
  struct CacheSlot {
    uint32_t stream_id = 0;
    State* state = nullptr;
  };
  CacheSlot cache_[kCacheSlots];
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_STREAM_TALLY_H_
