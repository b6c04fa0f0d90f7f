#include <kavro_schema/transport/stream_tally.h>

#include <algorithm>

namespace kavro_schema::transport {

void StreamTally::Add(const wire::Message* messages, std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < count; ++i) {
    AddLocked(messages[i].stream_id, messages[i].seq, messages[i].payload.size());
  }
}

void StreamTally::Add(const uint32_t* stream_ids, const uint32_t* seqs,
                      const uint64_t* payload_offsets, std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < count; ++i) {
    AddLocked(stream_ids[i], seqs[i], payload_offsets[i + 1] - payload_offsets[i]);
  }
}

void StreamTally::AddOne(uint32_t stream_id, uint32_t seq, uint64_t payload_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  AddLocked(stream_id, seq, payload_bytes);
}

void StreamTally::AddLocked(uint32_t stream_id, uint32_t seq, uint64_t payload_bytes) {
  CacheSlot& slot = cache_[stream_id % kCacheSlots];
  State* state = slot.state;
  if (state == nullptr || slot.stream_id != stream_id) {
    const auto found = streams_.find(stream_id);
    if (found != streams_.end()) {
      state = &found->second;
    } else if (streams_.size() < kMaxStreams) {
      state = &streams_[stream_id];
      state->stats.stream_id = stream_id;
      state->stats.first_seq = seq;
      state->stats.last_seq = seq;
      state->seen = 1;
      state->span = 1;
      state->stats.messages = 1;
      state->stats.payload_bytes = payload_bytes;
      slot = CacheSlot{stream_id, state};
      return;
    } else {
      ++untracked_messages_;
      untracked_bytes_ += payload_bytes;
      return;
    }
    slot = CacheSlot{stream_id, state};
  }
  ++state->stats.messages;
  state->stats.payload_bytes += payload_bytes;
  Account(*state, seq);
}

namespace {

// Whether a message `delta` numbers from the last one of its count belongs to
// that count: in order, a gap that can still be loss, or late within the
// window.
bool WithinReach(int32_t delta) {
  return delta > -StreamTally::kWindow && delta <= StreamTally::kMaxGap;
}

}  // namespace

void StreamTally::Account(State& state, uint32_t seq) {
  StreamStats& stats = state.stats;
  // Modular difference: 0xFFFFFFFF followed by 0 is +1.
  int32_t delta = static_cast<int32_t>(seq - stats.last_seq);
  if (state.held) {
    // The previous message was too far from last_seq to be read alone; this
    // one says whether the sender restarted there or it was a stray.
    const int32_t from_held = static_cast<int32_t>(seq - state.held_seq);
    if (from_held == 0) {
      ++stats.duplicates;
      return;
    }
    if (from_held != 1 && WithinReach(delta)) {
      // The stream carries on from last_seq: the held message was one old
      // number turning up late, and nothing it skipped over is missing.
      state.held = false;
      ++stats.out_of_order;
    } else if (from_held > -kWindow && from_held <= kWindow) {
      // The count goes on from the held number: the sender started anew.
      state.held = false;
      ++stats.restarts;
      stats.last_seq = state.held_seq;
      state.seen = 1;
      state.span = 1;
      delta = from_held;
    } else {
      // Far from both counts: the held one was a stray; hold this one.
      ++stats.out_of_order;
      state.held_seq = seq;
      return;
    }
  } else if (!WithinReach(delta)) {
    // Too far either way to be loss or lateness: a restart of the sender's
    // count or a stray, which only the next message can tell apart.
    state.held = true;
    state.held_seq = seq;
    return;
  }
  if (delta >= 1) {
    stats.missing += static_cast<uint64_t>(delta - 1);
    state.seen = delta >= kWindow ? 0 : state.seen << delta;
    state.seen |= 1;
    state.span = static_cast<uint32_t>(
        std::min<int64_t>(kWindow, int64_t{state.span} + delta));
    stats.last_seq = seq;
    return;
  }
  // -kWindow < delta <= 0: at or behind last_seq, within the bitmap.
  const uint32_t back = static_cast<uint32_t>(-delta);
  const uint64_t bit = uint64_t{1} << back;
  if ((state.seen & bit) != 0) {
    ++stats.duplicates;
    return;
  }
  ++stats.out_of_order;
  state.seen |= bit;
  // Below span every clear bit is a number a forward jump counted missing.
  if (back < state.span && stats.missing != 0) --stats.missing;
}

StreamTallySnapshot StreamTally::Snapshot() const {
  StreamTallySnapshot snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot.streams.reserve(streams_.size());
    for (const auto& entry : streams_) snapshot.streams.push_back(entry.second.stats);
    snapshot.untracked_messages = untracked_messages_;
    snapshot.untracked_bytes = untracked_bytes_;
  }
  std::sort(snapshot.streams.begin(), snapshot.streams.end(),
            [](const StreamStats& a, const StreamStats& b) { return a.stream_id < b.stream_id; });
  return snapshot;
}

}  // namespace kavro_schema::transport
