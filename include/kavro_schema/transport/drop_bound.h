// The bounding policy of the transport's queues.
//
// Every queue between a producer and the link (each lane's outbox, the inbox
// of received messages) is bounded so that a slow consumer costs items, never
// memory, and never blocks a producer. WritePolicy says how a queue is
// bounded; ApplyDropBound enforces it just before an item is appended, and
// the queue counts what it discards.
#ifndef KAVRO_SCHEMA_TRANSPORT_DROP_BOUND_H_
#define KAVRO_SCHEMA_TRANSPORT_DROP_BOUND_H_

#include <kavro_schema/export.h>
#include <cstdint>
#include <limits>

namespace kavro_schema::transport {

// How a queue is bounded before an append. A value outside the enumerators
// applies no bound at all.
enum class DropMode : int32_t {
  kDropOldest = 0,  // evict while the depth is at least max_depth
  kDropNewest = 1,  // refuse the new item while the depth is at least max_depth
  kByteBudget = 2,  // evict while queued bytes plus the new item exceed max_bytes;
                    // an outbox also expires entries older than max_age_us
};

// Whether an outbox joins its queued frames into one write. Any value other
// than kCoalesce behaves as kOneFrame. The inbox ignores it.
enum class BatchMode : int32_t {
  kOneFrame = 0,  // the oldest frame goes out alone
  kCoalesce = 1,  // two or more queued frames are copied into one buffer
};

// max_bytes value for "no byte bound".
inline constexpr uint64_t kUnlimitedBytes = std::numeric_limits<uint64_t>::max();

// The bound of one queue, fixed when the queue is built. A plain value.
struct KAVRO_SCHEMA_API WritePolicy {
  DropMode drop_mode = DropMode::kDropOldest;
  BatchMode batch_mode = BatchMode::kOneFrame;
  uint64_t max_depth = 0;  // items, for kDropOldest and kDropNewest
  uint64_t max_bytes = kUnlimitedBytes;  // for kByteBudget
  // Outboxes under kByteBudget only: entries older than this many
  // microseconds of the outbox clock expire; 0 or less disables expiry.
  int64_t max_age_us = 0;
  // 0: all items alike. Otherwise an item of at least this many bytes is
  // large: eviction takes the oldest large item first, and age expiry takes
  // only large items.
  uint64_t large_item_bytes = 0;
};

// Makes room in `queue` for one incoming item of `incoming_size` bytes under
// `policy`, and returns whether the item may be appended (false only under
// kDropNewest). `queued_bytes` is the sum of size_of(item) over `queue` and is
// kept so as items are evicted.
//
// Eviction takes, when policy.large_item_bytes is not 0, the oldest item whose
// size is at least that value (the others keep their order), and otherwise,
// or when no item is large, the oldest item. Under kByteBudget an item larger
// than max_bytes empties the queue and is still let in.
//
// The caller holds the queue's lock, calls this just before the append, and
// counts as dropped the difference in depth across the call, plus 1 when the
// item was refused. Cost: one step per evicted item, plus a walk of the queue
// per eviction when large_item_bytes is set.
//
// Queue: a sequence with size, empty, begin, end, erase and pop_front
// (std::deque). SizeFn: callable as uint64_t(const Queue::value_type&).
template <typename Queue, typename SizeFn>
bool ApplyDropBound(const WritePolicy& policy, Queue& queue, uint64_t& queued_bytes,
                    uint64_t incoming_size, const SizeFn& size_of) {
  const auto evict_one = [&] {
    if (policy.large_item_bytes != 0) {
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        const uint64_t size = size_of(*it);
        if (size >= policy.large_item_bytes) {
          queued_bytes -= size;
          queue.erase(it);
          return;
        }
      }
    }
    queued_bytes -= size_of(queue.front());
    queue.pop_front();
  };

  switch (policy.drop_mode) {
    case DropMode::kDropOldest:
      while (!queue.empty() && queue.size() >= policy.max_depth) evict_one();
      return true;
    case DropMode::kDropNewest:
      return queue.size() < policy.max_depth;
    case DropMode::kByteBudget:
      // queued_bytes + incoming_size > max_bytes, without overflowing.
      while (!queue.empty() && (incoming_size > policy.max_bytes ||
                                queued_bytes > policy.max_bytes - incoming_size)) {
        evict_one();
      }
      return true;
  }
  return true;  // an unknown mode applies no bound
}

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_DROP_BOUND_H_
