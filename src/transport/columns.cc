#include "transport/columns.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kavro_schema::transport {
namespace {

// Resizes a malloc'd array of `count` trivially copyable values; `count` 0
// frees it. Throws std::bad_alloc and leaves the block as it was on failure.
template <typename T>
T* Resize(T* block, std::size_t count) {
  if (count == 0) {
    std::free(block);
    return nullptr;
  }
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* grown = std::realloc(block, count * sizeof(T));
  if (grown == nullptr) throw std::bad_alloc();
  return static_cast<T*>(grown);
}

// Shrinks a malloc'd array to `count` values (0 frees it). Never fails: if
// the smaller block cannot be had, the larger one is kept.
template <typename T>
T* Shrink(T* block, std::size_t count) {
  if (count == 0) {
    std::free(block);
    return nullptr;
  }
  void* smaller = std::realloc(block, count * sizeof(T));
  return smaller != nullptr ? static_cast<T*>(smaller) : block;
}

// The next capacity for at least `want` items: doubling, so that appending
// one at a time costs amortised constant time.
std::size_t NextCapacity(std::size_t have, std::size_t want, std::size_t least) {
  return std::max({want, have * 2, least});
}

// The number of zero bytes in `size` bytes at `data`, eight at a time: for
// each byte b of a word, ((b & 0x7F) + 0x7F) | b has its top bit set exactly
// when b is not zero (the sum cannot carry into the next byte). Several
// bytes per cycle whatever the records' lengths, where hopping with memchr
// costs a call per record.
std::size_t CountZeroBytes(const uint8_t* data, std::size_t size) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    const uint64_t zero_tops = ~(((w & kLow7) + kLow7) | w | kLow7);
    // One bit per zero byte, at the bottom of its byte: their sum (at most
    // 8) collects in the top byte of the product.
    count += static_cast<std::size_t>(((zero_tops >> 7) * kOnes) >> 56);
  }
  for (; i < size; ++i) count += data[i] == 0;
  return count;
}

}  // namespace

Columns::~Columns() {
  std::free(stream_id_);
  std::free(seq_);
  std::free(ts_ns_);
  std::free(rx_ns_);
  std::free(offsets_);
  std::free(payloads_);
}

Columns::Columns(Columns&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      payload_bytes_(std::exchange(other.payload_bytes_, 0)),
      payload_capacity_(std::exchange(other.payload_capacity_, 0)),
      stream_id_(std::exchange(other.stream_id_, nullptr)),
      seq_(std::exchange(other.seq_, nullptr)),
      ts_ns_(std::exchange(other.ts_ns_, nullptr)),
      rx_ns_(std::exchange(other.rx_ns_, nullptr)),
      offsets_(std::exchange(other.offsets_, nullptr)),
      payloads_(std::exchange(other.payloads_, nullptr)) {}

Columns& Columns::operator=(Columns&& other) noexcept {
  if (this != &other) {
    Columns old(std::move(*this));  // frees what this held on leaving
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(payload_bytes_, other.payload_bytes_);
    std::swap(payload_capacity_, other.payload_capacity_);
    std::swap(stream_id_, other.stream_id_);
    std::swap(seq_, other.seq_);
    std::swap(ts_ns_, other.ts_ns_);
    std::swap(rx_ns_, other.rx_ns_);
    std::swap(offsets_, other.offsets_);
    std::swap(payloads_, other.payloads_);
  }
  return *this;
}

void Columns::GrowMessages(std::size_t want) {
  const std::size_t capacity = NextCapacity(capacity_, want, 64);
  // Each array keeps its new block as soon as it has it, so a failure part
  // way leaves some arrays larger than capacity_, never smaller.
  stream_id_ = Resize(stream_id_, capacity);
  seq_ = Resize(seq_, capacity);
  ts_ns_ = Resize(ts_ns_, capacity);
  rx_ns_ = Resize(rx_ns_, capacity);
  const bool first = offsets_ == nullptr;
  offsets_ = Resize(offsets_, capacity + 1);
  if (first) offsets_[0] = 0;
  capacity_ = capacity;
}

void Columns::GrowPayloads(std::size_t want) {
  const std::size_t capacity = NextCapacity(payload_capacity_, want, 1024);
  payloads_ = Resize(payloads_, capacity);
  payload_capacity_ = capacity;
}

void Columns::Append(uint32_t stream_id, uint32_t seq, int64_t ts_ns, int64_t rx_ns,
                     std::string_view payload) {
  if (size_ == capacity_) GrowMessages(size_ + 1);
  if (payload.size() > payload_capacity_ - payload_bytes_) {
    if (payload.size() > SIZE_MAX - payload_bytes_) throw std::bad_alloc();
    GrowPayloads(payload_bytes_ + payload.size());
  }
  if (!payload.empty()) std::memcpy(payloads_ + payload_bytes_, payload.data(), payload.size());
  payload_bytes_ += payload.size();
  stream_id_[size_] = stream_id;
  seq_[size_] = seq;
  ts_ns_[size_] = ts_ns;
  rx_ns_[size_] = rx_ns;
  offsets_[size_ + 1] = payload_bytes_;
  ++size_;
}

void Columns::Reserve(std::size_t messages, std::size_t bytes) {
  if (messages > capacity_ - size_) {
    const std::size_t want = size_ + messages;
    if (want < size_) throw std::bad_alloc();
    // Exactly what was asked for: the caller knows the count.
    const bool first = offsets_ == nullptr;
    stream_id_ = Resize(stream_id_, want);
    seq_ = Resize(seq_, want);
    ts_ns_ = Resize(ts_ns_, want);
    rx_ns_ = Resize(rx_ns_, want);
    offsets_ = Resize(offsets_, want + 1);
    if (first) offsets_[0] = 0;
    capacity_ = want;
  }
  if (bytes > payload_capacity_ - payload_bytes_) {
    if (bytes > SIZE_MAX - payload_bytes_) throw std::bad_alloc();
    payloads_ = Resize(payloads_, payload_bytes_ + bytes);
    payload_capacity_ = payload_bytes_ + bytes;
  }
}

void Columns::Trim() {
  if (capacity_ != size_) {
    stream_id_ = Shrink(stream_id_, size_);
    seq_ = Shrink(seq_, size_);
    ts_ns_ = Shrink(ts_ns_, size_);
    rx_ns_ = Shrink(rx_ns_, size_);
    offsets_ = Shrink(offsets_, size_ == 0 ? 0 : size_ + 1);
    capacity_ = size_;  // every block holds at least this many
  }
  if (payload_capacity_ != payload_bytes_) {
    payloads_ = Shrink(payloads_, payload_bytes_);
    payload_capacity_ = payload_bytes_;
  }
}

Columns Columns::Where(uint32_t stream_id) const {
  std::size_t count = 0;
  std::size_t bytes = 0;
  const uint64_t* offsets = payload_offsets();
  for (std::size_t i = 0; i < size_; ++i) {
    if (stream_id_[i] == stream_id) {
      ++count;
      bytes += static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
    }
  }
  Columns out;
  out.Reserve(count, bytes);
  for (std::size_t i = 0; i < size_ && out.size_ < count; ++i) {
    if (stream_id_[i] == stream_id) {
      out.Append(stream_id, seq_[i], ts_ns_[i], rx_ns_[i], payload(i));
    }
  }
  return out;
}

void Columns::AppendFrom(const Columns& from, std::size_t begin, std::size_t end) {
  const std::size_t count = end - begin;
  if (count == 0) return;
  const uint64_t* src = from.payload_offsets();
  const uint64_t base = src[begin];
  const std::size_t bytes = static_cast<std::size_t>(src[end] - base);
  Reserve(count, bytes);
  std::memcpy(stream_id_ + size_, from.stream_id_ + begin, count * sizeof(uint32_t));
  std::memcpy(seq_ + size_, from.seq_ + begin, count * sizeof(uint32_t));
  std::memcpy(ts_ns_ + size_, from.ts_ns_ + begin, count * sizeof(int64_t));
  std::memcpy(rx_ns_ + size_, from.rx_ns_ + begin, count * sizeof(int64_t));
  if (bytes != 0) std::memcpy(payloads_ + payload_bytes_, from.payloads_ + base, bytes);
  // Offsets are rebased from where the range starts in `from` to where it
  // lands here.
  const uint64_t shift = payload_bytes_;
  for (std::size_t j = 1; j <= count; ++j) offsets_[size_ + j] = src[begin + j] - base + shift;
  size_ += count;
  payload_bytes_ += bytes;
}

std::size_t DecodeRecordsToColumns(const uint8_t* data, std::size_t size, Columns* out,
                                   int64_t rx_ns, DecodeTally* tally) {
  // Room for everything these bytes can hold, reserved once, so that the
  // arrays never grow while decoding: growing copies blocks that are not yet
  // large enough to be remapped and leaves the old ones resident in the heap.
  // At most one message per delimiter and per kMinRecordBytes, and no more
  // payload bytes than input bytes. Trim gives the rest back; the pages of a
  // large block that are never written never become resident.
  out->Reserve(std::min(CountZeroBytes(data, size), size / kMinRecordBytes), size);
  ColumnsSink sink(out, rx_ns);
  return DecodeRecords(data, size, &sink, tally);
}

void AppendMessages(const std::vector<wire::Message>& messages, int64_t rx_ns, Columns* out) {
  std::size_t bytes = 0;
  for (const wire::Message& message : messages) bytes += message.payload.size();
  out->Reserve(messages.size(), bytes);
  for (const wire::Message& message : messages) out->Append(message, rx_ns);
}

}  // namespace kavro_schema::transport
