// The outgoing queue of one lane of an endpoint.
//
// A FramedOutbox holds frames that are already encoded, stuffed and
// delimited, keeps itself within the bound of its WritePolicy, and hands the
// bytes to a writer in order: one frame, or under kCoalesce one joined batch of
// frames, at a time. A frame the descriptor accepted only in part is resumed
// at the exact byte where it stopped, and is always finished before the next
// frame starts, so the byte stream stays whole.
//
// Producers on any thread call Enqueue; the endpoint's I/O thread (the
// draining thread) alone calls Drain, Clear, in_flight_pending and
// pending_bytes. The writer is never called with the lock held, so a producer
// never waits for the descriptor.
#ifndef KAVRO_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_
#define KAVRO_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_

#include <kavro_schema/export.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/link_counters.h>

namespace kavro_schema::transport {

class KAVRO_SCHEMA_API FramedOutbox {
 public:
  // One queued frame.
  struct Entry {
    std::shared_ptr<const std::vector<unsigned char>> frame;  // never null
    int64_t enqueued_us = 0;  // outbox clock when Enqueue took it
    bool keyframe = false;    // a keyframe never expires by age
  };

  // An empty outbox bounded by `policy`. `clock` returns microseconds of a
  // monotonic clock and drives age expiry; the endpoints pass SteadyNowUs,
  // tests a clock of their own. An empty `clock` makes Enqueue, and Drain
  // when age expiry is on, throw std::bad_function_call.
  FramedOutbox(WritePolicy policy, std::function<long long()> clock);

  FramedOutbox(const FramedOutbox&) = delete;
  FramedOutbox& operator=(const FramedOutbox&) = delete;

  // The steady clock in microseconds (nanoseconds / 1000, truncated).
  static long long SteadyNowUs();

  // Queues `frame` at the back, first evicting or refusing by the policy.
  // Returns true when queued; false when `frame` is null (nothing counted) or
  // when kDropNewest refused it (dropped() grows by 1). Evicted frames add to
  // dropped(). The frame is shared, not copied. Any thread.
  bool Enqueue(std::shared_ptr<const std::vector<unsigned char>> frame, bool keyframe);

  // Copies the `len` bytes at `data` into a new frame and queues it as above.
  // `data` may be null only when `len` is 0. Any thread.
  bool Enqueue(const unsigned char* data, unsigned long len, bool keyframe);

  // Writes through `writer`, which takes a pointer and a byte count and
  // returns how many bytes it accepted (0 when the descriptor would block) or
  // a negative value when the link is gone. Makes at most two writer calls:
  // first the unwritten tail of the frame in flight, and, once that is
  // complete, the next frame (or coalesced batch) after expiring aged entries.
  // Returns false exactly when a writer call returned a negative value; the
  // frame in flight and its offset are then left as they were. Never calls
  // the writer with nothing to write. Draining thread only.
  bool Drain(const std::function<long(const unsigned char*, unsigned long)>& writer);

  // Discards every queued frame and the frame in flight, even one partly
  // written: a caller that must keep the byte stream whole calls it only
  // while in_flight_pending() is false. Does not add to dropped().
  // Draining thread only.
  void Clear();

  // Number of queued entries; the frame in flight is not counted. Takes the
  // lock. Any thread.
  std::size_t depth() const;

  // True while a frame in flight has bytes the writer has not accepted.
  // Draining thread only; takes no lock.
  bool in_flight_pending() const {
    return in_flight_ != nullptr && in_flight_written_ < in_flight_->size();
  }

  // Unwritten bytes of the frame in flight plus the bytes of every queued
  // entry. Draining thread only (reads the queue total under the lock).
  uint64_t pending_bytes() const;

  // Frames discarded so far by eviction, refusal or age expiry; never reset.
  // Any thread, no lock.
  uint64_t dropped() const { return dropped_.load(); }

  // Frames written to their last byte (a coalesced batch counts each frame
  // in it), and every byte the writer accepted; never reset. Written by the
  // draining thread, read by any thread without a lock.
  uint64_t frames_written() const { return frames_written_.Get(); }
  uint64_t bytes_written() const { return bytes_written_.Get(); }

 private:
  // Makes the oldest queued frame the frame in flight with nothing written,
  // or under kCoalesce with two or more queued moves all of them to *batch
  // (empty before), for the caller to join with JoinFrames once it has
  // released mu_. Requires mu_ held and no unwritten bytes in flight.
  void PromoteToInFlight(std::deque<Entry>* batch);

  // The frames of `batch` back to back, in order, in one new frame.
  static std::shared_ptr<const std::vector<unsigned char>> JoinFrames(
      const std::deque<Entry>& batch);

  mutable std::mutex mu_;
  const WritePolicy policy_;
  const std::function<long long()> clock_;
  std::deque<Entry> queue_;    // guarded by mu_; oldest at the front
  uint64_t queued_bytes_ = 0;  // guarded by mu_; sum of queue_ frame sizes
  // The frame being written and how much of it the writer accepted. Owned by
  // the draining thread; PromoteToInFlight sets them while Drain holds mu_,
  // or Drain after releasing it for a joined batch.
  std::shared_ptr<const std::vector<unsigned char>> in_flight_;
  uint64_t in_flight_written_ = 0;
  uint64_t in_flight_frames_ = 0;  // frames joined in in_flight_; draining thread
  OwnedCounter frames_written_;
  OwnedCounter bytes_written_;
  // Increased only while mu_ is held, read without it.
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_
