#include <kavro_schema/transport/framed_outbox.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kavro_schema::transport {
namespace {

uint64_t EntrySize(const FramedOutbox::Entry& entry) { return entry.frame->size(); }

}  // namespace

FramedOutbox::FramedOutbox(WritePolicy policy, std::function<long long()> clock)
    : policy_(policy), clock_(std::move(clock)) {}

long long FramedOutbox::SteadyNowUs() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000;
}

bool FramedOutbox::Enqueue(std::shared_ptr<const std::vector<unsigned char>> frame,
                           bool keyframe) {
  if (frame == nullptr) return false;
  const uint64_t size = frame->size();
  const int64_t now_us = clock_();  // outside the lock: the clock may be slow

  std::lock_guard<std::mutex> lock(mu_);
  const std::size_t depth_before = queue_.size();
  const bool admitted = ApplyDropBound(policy_, queue_, queued_bytes_, size, EntrySize);
  const uint64_t evicted = depth_before - queue_.size();
  if (evicted != 0) dropped_.fetch_add(evicted);
  if (!admitted) {
    dropped_.fetch_add(1);
    return false;
  }
  queue_.push_back(Entry{std::move(frame), now_us, keyframe});
  queued_bytes_ += size;
  return true;
}

bool FramedOutbox::Enqueue(const unsigned char* data, unsigned long len, bool keyframe) {
  auto frame = len == 0 ? std::make_shared<const std::vector<unsigned char>>()
                        : std::make_shared<const std::vector<unsigned char>>(data, data + len);
  return Enqueue(std::move(frame), keyframe);
}

bool FramedOutbox::Drain(const std::function<long(const unsigned char*, unsigned long)>& writer) {
  // Writes the unwritten tail of the frame in flight once, without the lock.
  // A writer that claims more than it was given is held to what it was given,
  // so the offset never passes the end of the frame.
  const auto write_tail = [&]() -> bool {
    const unsigned long left = in_flight_->size() - in_flight_written_;
    const long accepted = writer(in_flight_->data() + in_flight_written_, left);
    if (accepted < 0) return false;
    const uint64_t taken = std::min<uint64_t>(static_cast<uint64_t>(accepted), left);
    in_flight_written_ += taken;
    bytes_written_.Add(taken);
    if (in_flight_written_ == in_flight_->size()) {
      frames_written_.Add(in_flight_frames_);
      in_flight_.reset();
      in_flight_written_ = 0;
    }
    return true;
  };

  // 1. A frame that has begun to go out is finished before anything else.
  if (in_flight_pending()) {
    if (!write_tail()) return false;
    if (in_flight_ != nullptr) return true;  // the descriptor took only part
  }

  std::deque<Entry> batch;  // the entries to join, under kCoalesce
  {
    std::lock_guard<std::mutex> lock(mu_);
    // 2. Age expiry, by one clock reading. Keyframes never expire; with a
    // large-item size set, only large frames do.
    if (policy_.drop_mode == DropMode::kByteBudget && policy_.max_age_us > 0) {
      const int64_t now_us = clock_();
      for (auto it = queue_.begin(); it != queue_.end();) {
        const uint64_t size = EntrySize(*it);
        const bool expired =
            now_us - it->enqueued_us > policy_.max_age_us && !it->keyframe &&
            (policy_.large_item_bytes == 0 || size >= policy_.large_item_bytes);
        if (expired) {
          queued_bytes_ -= size;
          it = queue_.erase(it);
          dropped_.fetch_add(1);
        } else {
          ++it;
        }
      }
    }
    // 3. Nothing queued: nothing to write.
    if (queue_.empty()) return true;
    // 4. The next frame goes in flight.
    in_flight_frames_ = policy_.batch_mode == BatchMode::kCoalesce ? queue_.size() : 1;
    PromoteToInFlight(&batch);
  }
  // A batch is joined after the lock is released: copying hundreds of frames
  // must not hold up the producers.
  if (!batch.empty()) in_flight_ = JoinFrames(batch);
  if (!in_flight_pending()) {
    in_flight_.reset();  // a zero-length frame: nothing ever goes out for it
    return true;
  }
  return write_tail();
}

void FramedOutbox::PromoteToInFlight(std::deque<Entry>* batch) {
  in_flight_written_ = 0;
  if (queue_.empty()) return;
  if (policy_.batch_mode != BatchMode::kCoalesce || queue_.size() == 1) {
    Entry& oldest = queue_.front();
    queued_bytes_ -= EntrySize(oldest);
    in_flight_ = std::move(oldest.frame);
    queue_.pop_front();
  } else {
    batch->swap(queue_);
    queued_bytes_ = 0;
  }
}

std::shared_ptr<const std::vector<unsigned char>> FramedOutbox::JoinFrames(
    const std::deque<Entry>& batch) {
  uint64_t total = 0;
  for (const Entry& entry : batch) total += EntrySize(entry);
  auto joined = std::make_shared<std::vector<unsigned char>>();
  joined->reserve(total);
  for (const Entry& entry : batch) {
    joined->insert(joined->end(), entry.frame->begin(), entry.frame->end());
  }
  return joined;
}

void FramedOutbox::Clear() {
  std::deque<Entry> discarded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    discarded.swap(queue_);
    queued_bytes_ = 0;
  }
  // The frames are released outside the lock, so that a producer never
  // waits for their memory to be freed.
  in_flight_.reset();
  in_flight_written_ = 0;
}

std::size_t FramedOutbox::depth() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

uint64_t FramedOutbox::pending_bytes() const {
  const uint64_t in_flight_left =
      in_flight_ == nullptr ? 0 : in_flight_->size() - in_flight_written_;
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_left + queued_bytes_;
}

}  // namespace kavro_schema::transport
