// The hand-over point for received messages.
//
// The endpoint's I/O thread pushes every decoded message into a MessageInbox;
// a consumer thread (the Python caller of Reader.poll_batch, which waits here
// with the interpreter lock released) takes them in batches. The inbox is
// bounded by a WritePolicy, so a slow consumer costs the oldest messages (or,
// under kDropNewest, the newest) rather than memory, and every discarded
// message is counted. A waiting consumer sleeps until a message arrives, its
// deadline passes, or the inbox is closed.
//
// Thread rules: every operation is safe from any thread. One mutex guards
// the queue; no callback runs under it. A Push happens-before the PopBatch
// that returns its message.
#ifndef KAVRO_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
#define KAVRO_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_

#include <kavro_schema/export.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/readiness_fd.h>

namespace kavro_schema::transport {

class KAVRO_SCHEMA_API MessageInbox {
 public:
  // An empty, open inbox bounded by `policy` (its drop_mode, max_depth,
  // max_bytes and large_item_bytes; batch_mode and max_age_us do not apply).
  // A message's size for the bound is its payload length, 0 without one.
  explicit MessageInbox(WritePolicy policy) : policy_(policy) {}

  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Takes `message` over and queues it at the back, first evicting or
  // refusing by the policy; evictions and a refusal add to dropped(). Queues
  // whether or not the inbox is closed. Never waits for a consumer, only for
  // the lock. Wakes one waiting consumer when the queue goes from empty to
  // non-empty, after releasing the lock; on that transition only, it also
  // makes the readiness descriptor readable (one write per batch, under the
  // lock). Any thread (the I/O thread).
  void Push(wire::Message&& message) {
    const uint64_t size = message.payload.size();
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::size_t depth_before = queue_.size();
      was_empty = depth_before == 0;
      const bool admitted = ApplyDropBound(policy_, queue_, queued_bytes_, size, SizeOf);
      const uint64_t evicted = depth_before - queue_.size();
      if (evicted != 0) dropped_.fetch_add(evicted);
      if (!admitted) {
        dropped_.fetch_add(1);
        return;
      }
      queue_.push_back(std::move(message));
      queued_bytes_ += size;
      // A no-op unless the descriptor exists and was clear, which it is only
      // while the queue was empty and the inbox open.
      ready_.Set();
    }
    // Consumers wait only while the queue is empty, so only this transition
    // can find one waiting.
    if (was_empty) cv_.notify_one();
  }

  // Returns up to `max_frames` of the oldest queued messages in arrival order
  // (all of them when `max_frames` is 0); the rest stay queued. When the inbox
  // is empty and open, first waits up to `timeout_ms` milliseconds (never when
  // 0 or less) for a message or Close. Empty when the wait ended with nothing
  // queued, or when the inbox is closed and empty. Any thread (the consumer).
  //
  // With several consumers waiting, a push wakes only one of them; the others
  // go on waiting until a later push into an empty queue, their deadline or
  // Close, even while messages are queued.
  std::vector<wire::Message> PopBatch(int timeout_ms, unsigned long max_frames) {
    std::deque<wire::Message> taken;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && !closed_ && timeout_ms > 0) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(static_cast<int64_t>(timeout_ms) * 1000000);
        cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || closed_; });
      }
      if (max_frames != 0 && queue_.size() > max_frames) {
        for (unsigned long i = 0; i < max_frames; ++i) {
          queued_bytes_ -= SizeOf(queue_.front());
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      } else {
        taken.swap(queue_);  // the whole queue in one step
        queued_bytes_ = 0;
      }
      // Set and cleared only under mu_, together with the queue: a Push that
      // races this call either lands before the take (and is taken) or after
      // the clear (and sets the descriptor again), never between.
      if (queue_.empty() && !closed_) ready_.Clear();
    }
    return std::vector<wire::Message>(std::make_move_iterator(taken.begin()),
                                      std::make_move_iterator(taken.end()));
  }

  // Returns `batch`, taken by PopBatch and not handed on (its consumer was
  // interrupted), to the front of the queue in its order, ahead of whatever
  // arrived meanwhile, as though it had never been taken: the bound is applied
  // again to the whole queue in arrival order, so messages it discards now are
  // the ones it would have discarded then, and count in dropped(). Wakes the
  // consumers and sets the readiness descriptor as a Push does. Any thread
  // (the consumer that took the batch); one pass over the queue.
  void PutBack(std::vector<wire::Message>&& batch) {
    if (batch.empty()) return;
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = queue_.empty();
      std::deque<wire::Message> arrived;
      arrived.swap(queue_);
      queued_bytes_ = 0;
      uint64_t discarded = 0;
      const auto requeue = [&](wire::Message& message) {
        const uint64_t size = SizeOf(message);
        const std::size_t depth_before = queue_.size();
        const bool admitted = ApplyDropBound(policy_, queue_, queued_bytes_, size, SizeOf);
        discarded += depth_before - queue_.size();
        if (!admitted) {
          ++discarded;
          return;
        }
        queue_.push_back(std::move(message));
        queued_bytes_ += size;
      };
      for (wire::Message& message : batch) requeue(message);
      for (wire::Message& message : arrived) requeue(message);
      if (discarded != 0) dropped_.fetch_add(discarded);
      if (!queue_.empty()) ready_.Set();
    }
    batch.clear();
    if (was_empty) cv_.notify_all();
  }

  // Closes the inbox and wakes every waiting consumer; from now on, until a
  // Reopen, PopBatch never waits and the readiness descriptor stays
  // readable. Pushes still queue. Any thread.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      ready_.Set();
    }
    cv_.notify_all();
  }

  // Opens a closed inbox again: PopBatch waits once more while it is empty,
  // and the readiness descriptor is clear while it is. Queued messages stay.
  // Any thread.
  void Reopen() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    if (queue_.empty()) ready_.Clear();
  }

  // The readiness descriptor: readable while messages are queued or the
  // inbox is closed, unreadable otherwise (level-triggered). Made on the
  // first call and kept until the inbox is destroyed, so every call returns
  // the same descriptor; until then Push and PopBatch cost nothing extra.
  // -1, with errno set, when it cannot be made. The caller must not close
  // it, and must stop watching it before the inbox is destroyed. Any thread.
  int ReadyFd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.fd() < 0) {
      if (!ready_.Open()) return -1;
      if (!queue_.empty() || closed_) ready_.Set();
    }
    return ready_.fd();
  }

  // Messages discarded so far by eviction or refusal; never reset, and not
  // changed by PopBatch. Any thread, no lock.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  static uint64_t SizeOf(const wire::Message& message) { return message.payload.size(); }

  std::mutex mu_;
  std::condition_variable cv_;  // signalled on empty-to-non-empty and on Close
  const WritePolicy policy_;
  std::deque<wire::Message> queue_;  // guarded by mu_; oldest at the front
  uint64_t queued_bytes_ = 0;        // guarded by mu_; sum of payload lengths
  bool closed_ = false;              // guarded by mu_
  // Guarded by mu_. Once made, readable exactly while !queue_.empty() ||
  // closed_ whenever mu_ is free.
  ReadinessFd ready_;
  // Increased only while mu_ is held, read without it.
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
