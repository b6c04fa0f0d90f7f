#include <kavro_schema/transport/columns.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "codec/small_record.h"
#include "transport/columns_impl.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KAVRO_COLUMNS_FAST 1
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#include <arm_neon.h>
#define KAVRO_COLUMNS_FAST 1
#endif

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

// The number of zero bytes in `n` bytes at `data`, eight at a time: for
// each byte b of a word, ((b & 0x7F) + 0x7F) | b has its top bit set exactly
// when b is not zero (the sum cannot carry into the next byte). Several
// bytes per cycle whatever the records' lengths, where hopping with memchr
// costs a call per record.
std::size_t CountZeroBytesDense(const uint8_t* data, std::size_t n) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    const uint64_t zero_tops = ~(((w & kLow7) + kLow7) | w | kLow7);
    // One bit per zero byte, at the bottom of its byte: their sum (at most
    // 8) collects in the top byte of the product.
    count += static_cast<std::size_t>(((zero_tops >> 7) * kOnes) >> 56);
  }
  for (; i < n; ++i) count += data[i] == 0;
  return count;
}

// The same count by hopping from zero to zero with memchr, which runs at
// memory speed between them: the faster way where records are long.
std::size_t CountZeroBytesSparse(const uint8_t* data, std::size_t n) {
  std::size_t count = 0;
  const uint8_t* end = data + n;
  for (const uint8_t* p = data; p < end; ++count) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++p;
  }
  return count;
}

// The number of zero bytes in `size` bytes at `data`, a stretch at a time,
// each counted the way that suits the stretch before it: word by word where
// zeros are dense (small records), by memchr where they are sparse (a
// counting pass over large payloads would otherwise cost as much as
// un-stuffing them).
template <std::size_t (*kCountDense)(const uint8_t*, std::size_t) = CountZeroBytesDense>
std::size_t CountZeroBytes(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kStretch = 4096;
  constexpr std::size_t kDense = kStretch / 256;  // zeros a stretch that counts as dense
  std::size_t count = 0;
  bool dense = true;
  for (std::size_t i = 0; i < size; i += kStretch) {
    const std::size_t n = std::min(kStretch, size - i);
    const std::size_t here =
        dense ? kCountDense(data + i, n) : CountZeroBytesSparse(data + i, n);
    dense = here >= kDense;
    count += here;
  }
  return count;
}

// Freed payload blocks, kept for the batches that come next.
//
// A large payload block is a fresh mapping, and the first write to each of
// its pages costs a fault and the kernel's zeroing of the page: at 64 KiB
// payloads that was a quarter of deframe_columns' time, and more than all of
// the decoding where those pages are dear (under virtualisation). A block
// that held an earlier batch has its pages already: decoding into it costs
// the copy alone. Blocks below kMinBytes are left to malloc, whose free
// lists serve them as well; the pool keeps at most kBlocks blocks and
// kMaxBytes in all, so what it holds back from the system stays bounded.
//
// A block enters the pool only when its batch is destroyed, which the
// Python Columns does only once no view of it is left: a block that is
// still looked at is never handed out again. Any thread; one mutex, held
// for a few comparisons and never around a call out.
class PayloadBlockPool {
 public:
  static constexpr std::size_t kMinBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;
  static constexpr std::size_t kBlocks = 2;

  // A kept block for a batch about to hold `bytes` payload bytes, and its
  // capacity in *capacity: the smallest that is large enough, or else the
  // largest (growing it in place keeps the pages it has). Null when none is
  // kept or `bytes` is below kMinBytes.
  uint8_t* Take(std::size_t bytes, std::size_t* capacity) {
    if (bytes < kMinBytes) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t pick = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      if (pick == count_ || Better(kept_[i].capacity, kept_[pick].capacity, bytes)) pick = i;
    }
    if (pick == count_) return nullptr;
    const Kept taken = kept_[pick];
    kept_[pick] = kept_[--count_];
    held_bytes_ -= taken.capacity;
    *capacity = taken.capacity;
    return taken.block;
  }

  // Keeps a block of `capacity` bytes that a destroyed batch held, or frees
  // it when it is small or the pool is full.
  void Give(uint8_t* block, std::size_t capacity) {
    if (block == nullptr) return;
    if (capacity >= kMinBytes && capacity <= kMaxBytes) {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_ < kBlocks && held_bytes_ + capacity <= kMaxBytes) {
        kept_[count_++] = Kept{block, capacity};
        held_bytes_ += capacity;
        return;
      }
    }
    std::free(block);
  }

 private:
  // Whether a block of capacity `a` serves `bytes` better than one of `b`:
  // one that fits over one that does not, the smaller of two that fit, the
  // larger of two that do not.
  static bool Better(std::size_t a, std::size_t b, std::size_t bytes) {
    if ((a >= bytes) != (b >= bytes)) return a >= bytes;
    return a >= bytes ? a < b : a > b;
  }

  struct Kept {
    uint8_t* block;
    std::size_t capacity;
  };
  std::mutex mu_;
  Kept kept_[kBlocks] = {};     // guarded by mu_
  std::size_t count_ = 0;       // guarded by mu_
  std::size_t held_bytes_ = 0;  // guarded by mu_
};

// The process's pool: never destroyed, so that a batch destroyed during exit
// still finds it.
PayloadBlockPool& Pool() {
  static PayloadBlockPool* const pool = new PayloadBlockPool;
  return *pool;
}

}  // namespace

Columns::~Columns() {
  FreeMessageArrays();
  Pool().Give(payloads_, payload_capacity_);
}

void Columns::FreeMessageArrays() {
  if (packed_) {
    std::free(ts_ns_);
  } else {
    std::free(stream_id_);
    std::free(seq_);
    std::free(ts_ns_);
    std::free(rx_ns_);
    std::free(offsets_);
  }
  stream_id_ = seq_ = nullptr;
  ts_ns_ = rx_ns_ = nullptr;
  offsets_ = nullptr;
  packed_ = false;
}

void Columns::CopyMessagesTo(uint32_t* stream_id, uint32_t* seq, int64_t* ts_ns, int64_t* rx_ns,
                             uint64_t* offsets) const {
  std::memcpy(stream_id, stream_id_, size_ * sizeof(uint32_t));
  std::memcpy(seq, seq_, size_ * sizeof(uint32_t));
  std::memcpy(ts_ns, ts_ns_, size_ * sizeof(int64_t));
  std::memcpy(rx_ns, rx_ns_, size_ * sizeof(int64_t));
  std::memcpy(offsets, offsets_, (size_ + 1) * sizeof(uint64_t));
}

void Columns::PackMessages(std::size_t capacity) {
  // 8-byte arrays first, so that each starts aligned; capacity is small
  // enough that the size cannot overflow.
  void* block = std::malloc(capacity * 32 + 8);
  if (block == nullptr) throw std::bad_alloc();
  int64_t* ts = static_cast<int64_t*>(block);
  int64_t* rx = ts + capacity;
  uint64_t* offsets = reinterpret_cast<uint64_t*>(rx + capacity);
  uint32_t* stream_id = reinterpret_cast<uint32_t*>(offsets + capacity + 1);
  uint32_t* seq = stream_id + capacity;
  if (offsets_ != nullptr) {
    CopyMessagesTo(stream_id, seq, ts, rx, offsets);
  } else {
    offsets[0] = 0;
  }
  FreeMessageArrays();
  ts_ns_ = ts;
  rx_ns_ = rx;
  offsets_ = offsets;
  stream_id_ = stream_id;
  seq_ = seq;
  packed_ = true;
  capacity_ = capacity;
}

void Columns::SetMessageCapacity(std::size_t capacity) {
  if (capacity <= kPackedMessages && (packed_ || offsets_ == nullptr)) {
    PackMessages(capacity);
    return;
  }
  if (packed_) {
    // Outgrown: an array each from now on, so that a large batch grows by
    // realloc. All five are had before anything changes.
    if (capacity > SIZE_MAX / sizeof(uint64_t) - 1) throw std::bad_alloc();
    void* arrays[5] = {std::malloc(capacity * sizeof(uint32_t)),
                       std::malloc(capacity * sizeof(uint32_t)),
                       std::malloc(capacity * sizeof(int64_t)),
                       std::malloc(capacity * sizeof(int64_t)),
                       std::malloc((capacity + 1) * sizeof(uint64_t))};
    for (void* a : arrays) {
      if (a == nullptr) {
        for (void* b : arrays) std::free(b);
        throw std::bad_alloc();
      }
    }
    CopyMessagesTo(static_cast<uint32_t*>(arrays[0]), static_cast<uint32_t*>(arrays[1]),
                   static_cast<int64_t*>(arrays[2]), static_cast<int64_t*>(arrays[3]),
                   static_cast<uint64_t*>(arrays[4]));
    FreeMessageArrays();
    stream_id_ = static_cast<uint32_t*>(arrays[0]);
    seq_ = static_cast<uint32_t*>(arrays[1]);
    ts_ns_ = static_cast<int64_t*>(arrays[2]);
    rx_ns_ = static_cast<int64_t*>(arrays[3]);
    offsets_ = static_cast<uint64_t*>(arrays[4]);
    capacity_ = capacity;
    return;
  }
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
      payloads_(std::exchange(other.payloads_, nullptr)),
      packed_(std::exchange(other.packed_, false)) {}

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
    std::swap(packed_, other.packed_);
  }
  return *this;
}

void Columns::GrowMessages(std::size_t want) {
  SetMessageCapacity(NextCapacity(capacity_, want, 64));
}

void Columns::GrowPayloads(std::size_t want) {
  SetPayloadCapacity(NextCapacity(payload_capacity_, want, 1024));
}

void Columns::SetPayloadCapacity(std::size_t capacity) {
  if (payloads_ == nullptr) {
    std::size_t kept = 0;
    if (uint8_t* block = Pool().Take(capacity, &kept)) {
      if (kept >= capacity) {
        payloads_ = block;
        payload_capacity_ = kept;
        return;
      }
      try {
        payloads_ = Resize(block, capacity);
      } catch (...) {
        std::free(block);
        throw;
      }
      payload_capacity_ = capacity;
      return;
    }
  }
  payloads_ = Resize(payloads_, capacity);
  payload_capacity_ = capacity;
}

uint8_t* Columns::PayloadRoom(std::size_t bytes) {
  if (bytes > payload_capacity_ - payload_bytes_) {
    if (bytes > SIZE_MAX - payload_bytes_) throw std::bad_alloc();
    GrowPayloads(payload_bytes_ + bytes);
  }
  return payloads_ + payload_bytes_;
}

void Columns::Append(uint32_t stream_id, uint32_t seq, int64_t ts_ns, int64_t rx_ns,
                     std::string_view payload) {
  if (size_ == capacity_) GrowMessages(size_ + 1);
  // Un-stuffed into PayloadRoom: already in its place, inside the capacity.
  const bool in_place =
      payloads_ != nullptr &&
      reinterpret_cast<const uint8_t*>(payload.data()) == payloads_ + payload_bytes_ &&
      payload.size() <= payload_capacity_ - payload_bytes_;
  if (!in_place) {
    if (payload.size() > payload_capacity_ - payload_bytes_) {
      if (payload.size() > SIZE_MAX - payload_bytes_) throw std::bad_alloc();
      GrowPayloads(payload_bytes_ + payload.size());
    }
    if (!payload.empty()) std::memcpy(payloads_ + payload_bytes_, payload.data(), payload.size());
  }
  EndMessage(stream_id, seq, ts_ns, rx_ns, payload.size());
}

void Columns::Reserve(std::size_t messages, std::size_t bytes) {
  if (messages > capacity_ - size_) {
    const std::size_t want = size_ + messages;
    if (want < size_) throw std::bad_alloc();
    // Exactly what was asked for: the caller knows the count.
    SetMessageCapacity(want);
  }
  if (bytes > payload_capacity_ - payload_bytes_) {
    if (bytes > SIZE_MAX - payload_bytes_) throw std::bad_alloc();
    SetPayloadCapacity(payload_bytes_ + bytes);
  }
}

void Columns::Trim() {
  if (capacity_ != size_ && packed_) {
    if (size_ == 0) {
      FreeMessageArrays();
      capacity_ = 0;
    } else {
      try {
        PackMessages(size_);
      } catch (const std::bad_alloc&) {
        // Trim never fails: the larger block is kept.
      }
    }
  } else if (capacity_ != size_) {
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

namespace {

// The input is counted and decoded a slice at a time: each slice is counted
// and then decoded while it is still in cache, so the input is read from
// memory once, where counting the whole input first read it twice (at 64 KiB
// payloads that second pass cost as much as the un-stuffing).
constexpr std::size_t kSlice = 256 * 1024;

// Makes sure the batch has room for every message that the slice ending at
// `scanned`, holding `here` zero bytes, can complete: at most one per
// delimiter and per kMinRecordBytes since the last record decoded.
// `zeros` delimiters were counted in the `scanned` bytes so far, of `size`.
void ReserveForSlice(Columns* out, std::size_t here, std::size_t zeros, std::size_t scanned,
                     std::size_t consumed, std::size_t size) {
  const std::size_t most = std::min(here, (scanned - consumed) / kMinRecordBytes);
  const std::size_t spare = out->message_capacity() - out->size();
  if (most > spare) {
    // Room for the rest of the input at the rate seen so far, an eighth
    // more, within what its bytes can hold at most: reserved once for an
    // even stream, since growing copies the arrays that are too small to
    // be remapped and leaves the old ones resident in the heap.
    const std::size_t rest = size - consumed;
    const double rate = static_cast<double>(zeros) / static_cast<double>(scanned);
    const auto guess = static_cast<std::size_t>(rate * 1.125 * static_cast<double>(rest)) + 1;
    out->Reserve(std::max(most, std::min(guess, rest / kMinRecordBytes)), 0);
  }
}

// The general decoder over every record: the way where the processor lacks
// what the small-record path needs.
std::size_t DecodeToColumnsGeneral(const uint8_t* data, std::size_t size, Columns* out,
                                   int64_t rx_ns, DecodeTally* tally) {
  ColumnsSink sink(out, rx_ns);
  std::size_t consumed = 0;  // up to and including the last zero byte decoded
  std::size_t zeros = 0;     // delimiters counted so far
  for (std::size_t scanned = 0; scanned < size;) {
    const std::size_t n = std::min(kSlice, size - scanned);
    const std::size_t here = CountZeroBytes(data + scanned, n);
    scanned += n;
    if (here == 0) continue;  // finishes no record
    zeros += here;
    ReserveForSlice(out, here, zeros, scanned, consumed, size);
    consumed += DecodeRecords(data + consumed, scanned - consumed, &sink, tally);
  }
  return consumed;
}

#ifdef KAVRO_COLUMNS_FAST

// KAVRO_GENERAL_DECODER=1 in the environment sends every record through the
// general decoder, so that the short-record path can be measured against it
// on the machine at hand (bench/codec_bench and ./scripts/perf). Read once,
// when the library loads.
const bool kGeneralDecoderForced = [] {
  const char* v = std::getenv("KAVRO_GENERAL_DECODER");
  return v != nullptr && std::strcmp(v, "1") == 0;
}();

// The short-record decoder for this processor, chosen when the library
// loads: called through this pointer, it costs what a direct call does.
const wire::SmallRecordDecoder kDecodeSmallRecord = wire::ChooseSmallRecordDecoder();

#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#define KAVRO_COLUMNS_FAST_FN __attribute__((target("popcnt,bmi")))

// One bit per zero byte of the 64 bytes at p, the first byte's the lowest.
inline uint64_t ZeroBits64(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))))
            << (16 * k);
  }
  return bits;
}

#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))

#define KAVRO_COLUMNS_FAST_FN

// One bit per zero byte of the 64 bytes at p, the first byte's the lowest.
// NEON has no byte mask move: each zero byte keeps its bit's weight within
// its group of eight, and three pairwise additions sum each group of eight
// into one byte of the mask.
inline uint64_t ZeroBits64(const uint8_t* p) {
  static constexpr uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                           1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t weights = vld1q_u8(kWeights);
  const uint8x16_t m0 = vandq_u8(vceqzq_u8(vld1q_u8(p)), weights);
  const uint8x16_t m1 = vandq_u8(vceqzq_u8(vld1q_u8(p + 16)), weights);
  const uint8x16_t m2 = vandq_u8(vceqzq_u8(vld1q_u8(p + 32)), weights);
  const uint8x16_t m3 = vandq_u8(vceqzq_u8(vld1q_u8(p + 48)), weights);
  const uint8x16_t pairs = vpaddq_u8(vpaddq_u8(m0, m1), vpaddq_u8(m2, m3));
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(pairs, pairs)), 0);
}

#endif

#ifdef KAVRO_COLUMNS_FAST

// The zero bits of the bytes [pos, end) of `data` that fall in the 64 at
// pos; never reads at or past `limit` (end <= limit).
inline uint64_t ZeroBitsUpTo(const uint8_t* data, std::size_t pos, std::size_t end,
                             std::size_t limit) {
  if (pos + 64 <= limit) {
    const uint64_t bits = ZeroBits64(data + pos);
    return end - pos >= 64 ? bits : bits & ((uint64_t{1} << (end - pos)) - 1);
  }
  // The input's last bytes, copied where 64 can be read; the filler is not
  // zero, so it adds no bits.
  uint8_t copy[64];
  std::memset(copy, 0xFF, sizeof copy);
  std::memcpy(copy, data + pos, end - pos);
  return ZeroBits64(copy);
}

KAVRO_COLUMNS_FAST_FN std::size_t CountZeroBytesFast(const uint8_t* data, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    count += static_cast<std::size_t>(__builtin_popcountll(ZeroBits64(data + i)));
  }
  if (i < n) count += static_cast<std::size_t>(__builtin_popcountll(ZeroBitsUpTo(data, i, n, n)));
  return count;
}

// Decodes the records that end in [from, end) of `data`, the first of them
// starting at `start` (start <= from; no zero byte lies in [start, from)),
// into *out, and returns where the record after the last one decoded
// starts. `limit` (>= end) is how far `data` may be read. Short records take
// the small-record path, straight into the room the caller reserved; the
// others, and whatever that path declines, go to the general decoder.
KAVRO_COLUMNS_FAST_FN std::size_t DecodeSliceFast(const uint8_t* data, std::size_t start,
                                                  std::size_t from, std::size_t end,
                                                  std::size_t limit, Columns* out,
                                                  ColumnsSink* sink, uint8_t* scratch,
                                                  std::vector<uint8_t>* general_scratch,
                                                  int64_t rx_ns, DecodeTally* counts) {
  std::size_t record = start;
  for (std::size_t pos = from; pos < end; pos += 64) {
    uint64_t bits = ZeroBitsUpTo(data, pos, end, limit);
    if (bits == 0) {
      // Inside a long record: memchr runs to its end at memory speed.
      if (end - pos <= 64) break;
      const void* hit = std::memchr(data + pos + 64, 0, end - pos - 64);
      if (hit == nullptr) break;
      pos = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
      bits = ZeroBitsUpTo(data, pos, end, limit);
    }
    while (bits != 0) {
      const std::size_t z = pos + static_cast<std::size_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      const std::size_t n = z - record;
      if (n != 0) {
        const uint8_t* bytes = data + record;
        bool decoded = false;
        if (n <= wire::kSmallRecordMaxBytes && out->size() < out->message_capacity()) {
          alignas(16) uint8_t copy[wire::kSmallRecordMaxBytes + wire::kSmallRecordReadPast];
          if (z + wire::kSmallRecordReadPast > limit) {
            // Too near the input's end to read past: decoded from a copy.
            std::memcpy(copy, bytes, n);
            std::memset(copy + n, 0, wire::kSmallRecordReadPast);
            bytes = copy;
          }
          wire::FrameView frame;
          if (kDecodeSmallRecord(bytes, n, scratch, &frame)) {
            out->AppendReserved(frame.stream_id, frame.seq,
                                wire::TimestampNs(frame.ts_seconds, frame.ts_nanos), rx_ns,
                                frame.payload);
            ++counts->records;
            decoded = true;
          }
        }
        if (!decoded) DecodeRecord(data + record, n, sink, general_scratch, counts);
      }
      record = z + 1;
    }
  }
  return record;
}

KAVRO_COLUMNS_FAST_FN std::size_t DecodeToColumnsFast(const uint8_t* data, std::size_t size,
                                                      Columns* out, int64_t rx_ns,
                                                      DecodeTally* tally) {
  ColumnsSink sink(out, rx_ns);
  DecodeTally counts;
  std::vector<uint8_t> general_scratch;
  // Initialised once: the header parse may read bytes of it that no record
  // wrote, whose values never decide anything.
  alignas(16) uint8_t scratch[wire::kSmallRecordScratchBytes] = {};
  std::size_t consumed = 0;  // up to and including the last zero byte decoded
  std::size_t zeros = 0;     // delimiters counted so far
  for (std::size_t scanned = 0; scanned < size;) {
    const std::size_t n = std::min(kSlice, size - scanned);
    const std::size_t here = CountZeroBytes<CountZeroBytesFast>(data + scanned, n);
    const std::size_t from = scanned;
    scanned += n;
    if (here == 0) continue;  // finishes no record
    zeros += here;
    ReserveForSlice(out, here, zeros, scanned, consumed, size);
    consumed = DecodeSliceFast(data, consumed, from, scanned, size, out, &sink, scratch,
                               &general_scratch, rx_ns, &counts);
  }
  if (tally != nullptr) *tally += counts;
  return consumed;
}

#endif

}  // namespace

namespace columns_impl {

std::size_t DecodeGeneral(const uint8_t* data, std::size_t size, Columns* out, int64_t rx_ns,
                          DecodeTally* tally) {
  out->Reserve(0, size);
  return DecodeToColumnsGeneral(data, size, out, rx_ns, tally);
}

}  // namespace columns_impl

std::size_t DecodeRecordsToColumns(const uint8_t* data, std::size_t size, Columns* out,
                                   int64_t rx_ns, DecodeTally* tally) {
  // No more payload bytes than input bytes: the payload block is sized once,
  // and its pages that are never written never become resident.
  out->Reserve(0, size);
#ifdef KAVRO_COLUMNS_FAST
  if (wire::SmallRecordPathAvailable() && !kGeneralDecoderForced) {
    return DecodeToColumnsFast(data, size, out, rx_ns, tally);
  }
#endif
  return DecodeToColumnsGeneral(data, size, out, rx_ns, tally);
}

void AppendMessages(const std::vector<wire::Message>& messages, int64_t rx_ns, Columns* out) {
  std::size_t bytes = 0;
  for (const wire::Message& message : messages) bytes += message.payload.size();
  out->Reserve(messages.size(), bytes);
  for (const wire::Message& message : messages) out->Append(message, rx_ns);
}

}  // namespace kavro_schema::transport
