// The hand-over point of the column path: received messages kept as blocks
// of columns rather than one record each.
//
// The endpoint's I/O thread decodes each read straight into one Columns
// block (no allocation per message) and pushes the block here; a consumer
// thread (the Python caller of Reader.poll_columns or poll_batch, waiting
// with the interpreter lock released) takes the oldest messages in batches.
// The bound is a depth in messages, as in MessageInbox: beyond it the oldest
// messages are dropped, and every one is counted in dropped().
//
// Wake-ups. A pushed block does not wake anyone by itself: the I/O thread
// calls HandOver once it has read what the device had for now (or, in a
// stream without pauses, after a short bound), so that a consumer is woken
// once per burst instead of once per read (a wake-up costs both threads a
// context switch, as much as decoding a whole read of small messages). A
// lone message is handed over by the pass after the read that brought it,
// one poll that returns at once later. A push that brings the queue to the wake
// threshold (half the depth bound) hands over at once, so that a consumer
// waiting for a long burst is woken before the bound drops anything.
//
// Spare blocks. A block whose messages the consumer copied into a joined
// batch, or that the bound dropped whole, is kept (emptied, its arrays
// allocated) and given back to the producer by the next Push, for its next
// read to decode into: the I/O thread then allocates nothing per read, and
// the consumer frees nothing the I/O thread allocated (a block freed on
// another thread goes back to the producer's malloc arena under its lock,
// and that arena trims and regrows its heap as the queue swings). A block
// handed out whole as a batch is never kept: the caller, and any Python
// view of it, owns it until it is destroyed. Spares are kept only once a
// producer asked for one (a Push with `spare`). At most kSpareBlocks are kept,
// each no larger than one read's worth, so what stays allocated is bounded.
//
// Tags. Each block may carry a tag (the member of a reader group whose
// link it came from); PopColumns can give each taken message its block's
// tag, and dropped(tag) counts the drops of one tag. Untagged use passes 0.
//
// Thread rules: every operation is safe from any thread. One mutex guards the
// queue; nothing else runs under it. A Push happens-before the PopColumns
// that returns its messages.
#ifndef KAVRO_SCHEMA_TRANSPORT_COLUMN_INBOX_H_
#define KAVRO_SCHEMA_TRANSPORT_COLUMN_INBOX_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/readiness_fd.h>

namespace kavro_schema::transport {

class ColumnInbox {
 public:
  // An empty, open inbox keeping at most `max_depth` messages; like the
  // message inbox's bound, 0 keeps the newest one.
  explicit ColumnInbox(uint64_t max_depth)
      : max_depth_(std::max<uint64_t>(1, max_depth)),
        wake_at_(std::max<uint64_t>(1, max_depth / 2)) {
    // Keeping a spare never allocates, so taking a batch cannot fail after
    // the batch is made.
    spares_.reserve(kSpareBlocks);
  }

  ColumnInbox(const ColumnInbox&) = delete;
  ColumnInbox& operator=(const ColumnInbox&) = delete;

  // Queues the messages of `block` at the back, then drops the oldest queued
  // messages beyond the depth bound (those of this block too, if it alone
  // exceeds it), adding them to dropped(). Wakes nobody unless the queue
  // reaches the wake threshold; HandOver does. Queues whether or not the
  // inbox is closed. Never waits for a consumer, only for the lock. Any
  // thread (the I/O thread). No allocation beyond the queue's slot.
  // With `spare`, a kept spare block (empty) is moved into *spare when
  // there is one; *spare is left as it is otherwise.
  void Push(Columns&& block, uint32_t tag = 0, Columns* spare = nullptr) {
    const std::size_t n = block.size();
    if (n == 0) return;
    Wake wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocks_.push_back(Block{std::move(block), 0, tag});
      queued_ += n;
      DropBeyondBound();
      if (spare != nullptr) wants_spares_ = true;
      if (spare != nullptr && !spares_.empty()) {
        *spare = std::move(spares_.back());
        spares_.pop_back();
      }
      wake = queued_ >= wake_at_ || (waiting_for_more_ != 0 && queued_ >= least_wanted_) ||
                     (ready_at_ > 1 && queued_ >= ready_at_)
                 ? HandOverLocked()
                 : Wake::kNone;
    }
    Notify(wake);
  }

  // Hands what is queued to the consumers: makes the readiness descriptor
  // readable and wakes one waiting consumer, unless one was woken since the
  // last take (it is runnable already and will take everything). Cheap when
  // there is nothing new: one lock, no system call. Any thread (the I/O
  // thread, once it has read what the device had).
  void HandOver() {
    Wake wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      wake = HandOverLocked();
    }
    Notify(wake);
  }

  // Takes up to `max_frames` of the oldest queued messages (all when 0), in
  // arrival order, as one batch; the rest stay queued. When the inbox is
  // empty and open, first waits up to `timeout_ms` (never when 0 or less)
  // for a hand-over or Close. Empty when the wait ended with nothing queued.
  // A batch that is exactly one whole queued block is that block, moved;
  // otherwise the blocks it spans are joined, column by column (one block
  // copy per array and block, never message by message), with the lock
  // released; only the part of a block that max_frames cuts is copied under
  // the lock. Any thread (the consumer). Throws std::bad_alloc when the
  // batch cannot be had; the messages then stay queued.
  // With `tags`, it is set to the tag of each message taken, in order.
  //
  // With `min_frames` above 1 the wait lasts until that many messages are
  // queued (or Close, or the time-out, which takes what is there): a
  // consumer that wants large batches is woken once a batch is worth taking,
  // not at every hand-over. A push that brings the queue to that many wakes
  // it, without waiting for the I/O thread to catch up. It counts at most up
  // to max_frames (when not 0) and to the wake threshold, so that a consumer
  // waiting for more is always woken before the bound drops anything.
  Columns PopColumns(int timeout_ms, uint64_t max_frames, std::vector<uint32_t>* tags = nullptr,
                     uint64_t min_frames = 0) {
    std::deque<Block> taken;
    std::size_t head_end = 0;  // where the last taken block's part ends; 0: whole
    {
      std::unique_lock<std::mutex> lock(mu_);
      const uint64_t least = LeastToWaitFor(min_frames, max_frames);
      if (queued_ < least && !closed_ && timeout_ms > 0) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(static_cast<int64_t>(timeout_ms) * 1000000);
        if (least == 1) {
          ++waiting_;
        } else {
          ++waiting_for_more_;
          least_wanted_ = std::min(least_wanted_, least);
        }
        cv_.wait_until(lock, deadline, [this, least] { return queued_ >= least || closed_; });
        if (least == 1) {
          --waiting_;
        } else if (--waiting_for_more_ == 0) {
          // With several such waiters the least of them stays until the
          // last leaves: at worst one wakes early and waits again.
          least_wanted_ = kNobodyWants;
        }
      }
      uint64_t want = max_frames == 0 ? queued_ : std::min<uint64_t>(max_frames, queued_);
      queued_ -= want;
      while (want != 0) {
        Block& front = blocks_.front();
        const std::size_t live = front.columns.size() - front.first;
        if (live <= want) {
          want -= live;
          taken.push_back(std::move(front));
          blocks_.pop_front();
        } else {
          // Part of the front block: copied below while it stays queued, so
          // nothing here may reallocate it; only its start moves on, after
          // the copy.
          head_end = front.first + static_cast<std::size_t>(want);
          want = 0;
        }
      }
      if (head_end != 0) {
        Block& front = blocks_.front();
        Columns part;
        try {
          part.AppendFrom(front.columns, front.first, head_end);
        } catch (...) {
          queued_ += head_end - front.first;
          PutBackLocked(std::move(taken));
          throw;
        }
        front.first = head_end;
        taken.push_back(Block{std::move(part), 0, front.tag});
      }
      // The next hand-over wakes a waiter again. What stays queued was
      // handed over already (or is handed over by the read under way), and
      // the next take finds it without waiting.
      woken_ = false;
      ready_at_ = 1;
      if (queued_ == 0 && !closed_) ready_.Clear();
    }
    Columns batch;
    try {
      if (tags != nullptr) {
        tags->clear();
        for (const Block& b : taken) tags->insert(tags->end(), b.columns.size() - b.first, b.tag);
      }
      batch = Join(taken);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Block& b : taken) queued_ += b.columns.size() - b.first;
      PutBackLocked(std::move(taken));
      ready_.Set();
      throw;
    }
    // What Join copied is no longer needed (a block it moved into the batch
    // left an empty husk, which is not kept).
    if (taken.size() > 1 || (!taken.empty() && taken.front().first != 0)) {
      std::lock_guard<std::mutex> lock(mu_);
      for (Block& b : taken) KeepSpareLocked(std::move(b.columns));
    }
    return batch;
  }

  // For a consumer that waits on the readiness descriptor (an event loop)
  // and wants batches of `min_frames` (counted as PopColumns counts them,
  // within max_frames when not 0 and the wake threshold): until the next
  // take, the descriptor turns readable only once that many are queued (or
  // on Close or a PutBack), and a push that brings the queue to that many
  // hands over at once. True when that many are queued already, or the
  // inbox is closed: take now. Otherwise the descriptor is made unreadable.
  // Any thread.
  bool ReadyAt(uint64_t min_frames, uint64_t max_frames = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ready_at_ = LeastToWaitFor(min_frames, max_frames);
    if (closed_ || queued_ >= ready_at_) return true;
    ready_.Clear();
    return false;
  }

  // Returns `batch`, taken by PopColumns and not handed on (its consumer was
  // interrupted), to the front of the queue, ahead of whatever arrived
  // meanwhile, as though it had never been taken: the depth bound is applied
  // again, dropping the oldest, so the messages it discards now are those it
  // would have discarded then, and they count in dropped(). Hands over at
  // once. Any thread (the consumer that took the batch).
  // With `tags` (one per message, as PopColumns gave them), each run of
  // one tag goes back as a block of its own.
  void PutBack(Columns&& batch, const std::vector<uint32_t>* tags = nullptr) {
    if (batch.size() == 0) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued_ += batch.size();
      std::deque<Block> back;
      if (tags == nullptr) {
        back.push_back(Block{std::move(batch), 0, 0});
      } else {
        std::size_t begin = 0;
        while (begin < batch.size()) {
          std::size_t end = begin + 1;
          while (end < batch.size() && (*tags)[end] == (*tags)[begin]) ++end;
          Columns run;
          run.AppendFrom(batch, begin, end);
          back.push_back(Block{std::move(run), 0, (*tags)[begin]});
          begin = end;
        }
      }
      PutBackLocked(std::move(back));
      DropBeyondBound();
      if (queued_ != 0) {
        ready_.Set();
      }
    }
    cv_.notify_all();
  }

  // Closes the inbox and wakes every waiting consumer; until a Reopen,
  // PopColumns never waits and the readiness descriptor stays readable.
  // Pushes still queue. Any thread.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      ready_.Set();
    }
    cv_.notify_all();
  }

  // Opens a closed inbox again; queued messages stay. Any thread.
  void Reopen() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
    if (queued_ == 0) ready_.Clear();
  }

  // The readiness descriptor: readable while messages handed over are queued
  // or the inbox is closed (level-triggered); as MessageInbox::ReadyFd. -1,
  // with errno set, when it cannot be made. Any thread.
  int ReadyFd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.fd() < 0) {
      if (!ready_.Open()) return -1;
      if (queued_ != 0 || closed_) ready_.Set();
    }
    return ready_.fd();
  }

  // Messages dropped so far by the bound; never reset. Any thread, no lock.
  uint64_t dropped() const { return dropped_.load(); }

  // Those of them whose block carried `tag`. Any thread.
  uint64_t dropped(uint32_t tag) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = dropped_by_tag_.find(tag);
    return it == dropped_by_tag_.end() ? 0 : it->second;
  }

  // Spare blocks kept now, for the producer. Any thread.
  std::size_t spares() {
    std::lock_guard<std::mutex> lock(mu_);
    return spares_.size();
  }

  // Spare blocks kept at most, and the largest kept: one read of small
  // messages fills a few kilobytes, and a consumer that takes large
  // batches copies a few dozen reads at a time.
  static constexpr std::size_t kSpareBlocks = 64;
  static constexpr std::size_t kSpareMaxMessages = 4096;
  static constexpr std::size_t kSpareMaxPayloadBytes = 64 * 1024;

  // Consumers in a PopColumns wait now. Any thread.
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_ + waiting_for_more_;
  }

  // Messages queued now. Any thread.
  uint64_t depth() {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }

 private:
  // One decoded block; messages before `first` were dropped or taken.
  struct Block {
    Columns columns;
    std::size_t first;
    uint32_t tag;
  };

  // The count a consumer asking for `min_frames` waits for: at most
  // max_frames (when not 0) and the wake threshold, so that it is woken
  // before the bound drops anything; at least one.
  uint64_t LeastToWaitFor(uint64_t min_frames, uint64_t max_frames) const {
    uint64_t least = std::min<uint64_t>(min_frames, wake_at_);
    if (max_frames != 0) least = std::min(least, max_frames);
    return std::max<uint64_t>(least, 1);
  }

  // Drops the oldest messages beyond the bound. mu_ held.
  void DropBeyondBound() {
    if (queued_ <= max_depth_) return;
    uint64_t excess = queued_ - max_depth_;
    dropped_.fetch_add(excess);
    queued_ = max_depth_;
    while (excess != 0) {
      Block& front = blocks_.front();
      const std::size_t live = front.columns.size() - front.first;
      if (live <= excess) {
        excess -= live;
        dropped_by_tag_[front.tag] += live;
        KeepSpareLocked(std::move(front.columns));
        blocks_.pop_front();
      } else {
        front.first += static_cast<std::size_t>(excess);
        dropped_by_tag_[front.tag] += excess;
        excess = 0;
      }
    }
  }

  // Keeps `block` as a spare for the producer, emptied, when it was
  // allocated, is of a read's size and there is room; else frees it. Only
  // for blocks no batch handed out refers to. mu_ held.
  void KeepSpareLocked(Columns&& block) {
    if (!wants_spares_ || block.message_capacity() == 0 ||
        block.message_capacity() > kSpareMaxMessages ||
        block.payload_capacity() > kSpareMaxPayloadBytes || spares_.size() >= kSpareBlocks) {
      return;
    }
    block.Clear();
    spares_.push_back(std::move(block));
  }

  // Puts `taken` (in order) back at the front of the queue; queued_ already
  // counts them. mu_ held.
  void PutBackLocked(std::deque<Block>&& taken) {
    while (!taken.empty()) {
      blocks_.push_front(std::move(taken.back()));
      taken.pop_back();
    }
  }

  // Makes the queue visible to consumers; returns which waiting ones are to
  // be woken (after mu_ is released, by Notify). A waiter woken by a hand-over takes
  // everything queued, so one is enough, and none is woken again until a
  // take: the one woken is runnable already. With nobody waiting there is no
  // system call at all beyond the readiness descriptor's first set, and a
  // consumer that comes to wait later finds the queue first. mu_ held.
  // A consumer waiting for more than one message is woken only once the
  // queue holds what it asked for; while one waits, every waiter is
  // notified, each checking its own condition.
  enum class Wake { kNone, kOne, kAll };
  Wake HandOverLocked() {
    if (queued_ == 0) return Wake::kNone;
    if (queued_ >= ready_at_) ready_.Set();  // one write: nothing when readable already
    if (woken_) return Wake::kNone;
    const bool more_met = waiting_for_more_ != 0 && queued_ >= least_wanted_;
    if (waiting_ == 0 && !more_met) return Wake::kNone;
    woken_ = true;
    return waiting_for_more_ != 0 ? Wake::kAll : Wake::kOne;
  }

  void Notify(Wake wake) {
    if (wake == Wake::kOne) cv_.notify_one();
    if (wake == Wake::kAll) cv_.notify_all();
  }

  // The taken blocks as one batch: the block itself when there is one.
  static Columns Join(std::deque<Block>& taken) {
    if (taken.empty()) return Columns();
    if (taken.size() == 1 && taken.front().first == 0) return std::move(taken.front().columns);
    std::size_t messages = 0;
    std::size_t bytes = 0;
    for (const Block& b : taken) {
      const uint64_t* offsets = b.columns.payload_offsets();
      messages += b.columns.size() - b.first;
      bytes += static_cast<std::size_t>(offsets[b.columns.size()] - offsets[b.first]);
    }
    Columns out;
    out.Reserve(messages, bytes);
    for (const Block& b : taken) out.AppendFrom(b.columns, b.first, b.columns.size());
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;  // signalled by a hand-over, PutBack and Close
  const uint64_t max_depth_;
  const uint64_t wake_at_;     // a push reaching this many queued hands over at once
  std::deque<Block> blocks_;   // guarded by mu_; oldest at the front
  std::vector<Columns> spares_;  // guarded by mu_; emptied blocks for the producer
  bool wants_spares_ = false;    // guarded by mu_; a Push asked for a spare
  uint64_t queued_ = 0;        // guarded by mu_; live messages in blocks_
  bool closed_ = false;        // guarded by mu_
  bool woken_ = false;         // guarded by mu_; a waiter was notified since the last take
  uint64_t ready_at_ = 1;      // guarded by mu_; queued messages that make ready_ readable
  int waiting_ = 0;            // guarded by mu_; consumers in the wait for any message
  static constexpr uint64_t kNobodyWants = ~uint64_t{0};
  int waiting_for_more_ = 0;   // guarded by mu_; consumers waiting for min_frames > 1
  uint64_t least_wanted_ = kNobodyWants;  // guarded by mu_; the least such min_frames
  ReadinessFd ready_;          // guarded by mu_
  std::atomic<uint64_t> dropped_{0};  // increased under mu_, read without it
  std::unordered_map<uint32_t, uint64_t> dropped_by_tag_;  // guarded by mu_
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_COLUMN_INBOX_H_
