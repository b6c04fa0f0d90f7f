// Decoded messages stored as columns: one array per header field and one
// contiguous block holding every payload back to back.
//
// Analysis of a long capture wants arrays, not a record per message: storing
// a message here costs no allocation of its own, 32 bytes of field data and
// its payload bytes. The same decoder that produces Messages fills a batch
// (DecodeRecords with a ColumnsSink, framing.h), so both see exactly the same
// frames. The Python type Columns exports these arrays without copying them.
#ifndef KAVRO_SCHEMA_TRANSPORT_COLUMNS_H_
#define KAVRO_SCHEMA_TRANSPORT_COLUMNS_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/framing.h>

namespace kavro_schema::transport {

// A batch of messages, column by column. Message i has stream_id()[i],
// seq()[i], ts_ns()[i] (TimestampNs of its header), rx_ns()[i] (its receive
// time on the local steady clock, 0 where it is not known) and the payload
// bytes payloads()[payload_offsets()[i], payload_offsets()[i + 1]).
//
// The arrays live in malloc'd blocks grown with realloc, which moves large
// blocks by remapping their pages instead of copying them, so that a batch
// of a billion messages is built without a second copy of it in memory.
// Move-only. Not thread-safe while being appended to; a finished batch may
// be read from any number of threads.
class KAVRO_SCHEMA_API Columns {
 public:
  Columns() = default;
  ~Columns();
  Columns(Columns&& other) noexcept;
  Columns& operator=(Columns&& other) noexcept;
  Columns(const Columns&) = delete;
  Columns& operator=(const Columns&) = delete;

  std::size_t size() const { return size_; }
  // Messages the arrays have room for without growing.
  std::size_t message_capacity() const { return capacity_; }
  std::size_t payload_bytes() const { return payload_bytes_; }

  // Each points to size() values (payload_offsets to size() + 1, the first
  // of them 0; payloads to payload_bytes() bytes), or is null when there are
  // none. Valid until the next change to the batch.
  const uint32_t* stream_id() const { return stream_id_; }
  const uint32_t* seq() const { return seq_; }
  const int64_t* ts_ns() const { return ts_ns_; }
  const int64_t* rx_ns() const { return rx_ns_; }
  const uint64_t* payload_offsets() const { return offsets_ != nullptr ? offsets_ : &kNoOffset; }
  const uint8_t* payloads() const { return payloads_; }

  // The payload of message i < size().
  std::string_view payload(std::size_t i) const {
    const uint64_t* offsets = payload_offsets();
    return std::string_view(reinterpret_cast<const char*>(payloads_) + offsets[i],
                            static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
  }

  // Appends one message. Amortised constant time plus the payload copy; no
  // copy when the payload already lies where PayloadRoom said.
  // Throws std::bad_alloc (the batch is then unchanged) when memory runs out.
  void Append(uint32_t stream_id, uint32_t seq, int64_t ts_ns, int64_t rx_ns,
              std::string_view payload);
  void Append(const wire::FrameView& frame, int64_t rx_ns) {
    Append(frame.stream_id, frame.seq, wire::TimestampNs(frame.ts_seconds, frame.ts_nanos), rx_ns,
           frame.payload);
  }
  void Append(const wire::Message& message, int64_t rx_ns) {
    Append(message.stream_id, message.seq,
           wire::TimestampNs(message.ts_seconds, message.ts_nanos), rx_ns, message.payload.str());
  }

  // Append for a decoder that made the room with Reserve: the batch must
  // have room for one more message (size() < message_capacity()) and for
  // the payload's bytes, and 15 bytes after the payload must be readable
  // (they may be read, never kept); nothing is checked or grown. A short
  // payload is copied in whole 16-byte blocks where the room allows.
  void AppendReserved(uint32_t stream_id, uint32_t seq, int64_t ts_ns, int64_t rx_ns,
                      std::string_view payload) {
    const std::size_t n = payload.size();
    uint8_t* dst = payloads_ + payload_bytes_;
    if (n <= 32 && payload_capacity_ - payload_bytes_ >= 32) {
      std::memcpy(dst, payload.data(), 16);
      if (n > 16) std::memcpy(dst + 16, payload.data() + 16, 16);
    } else if (n != 0) {
      std::memcpy(dst, payload.data(), n);
    }
    EndMessage(stream_id, seq, ts_ns, rx_ns, n);
  }

  // Payload bytes the batch has room for without growing.
  std::size_t payload_capacity() const { return payload_capacity_; }

  // Room for `bytes` bytes right after the last payload, where the next
  // payload goes: a payload written there and then appended is kept where
  // it is. Valid until the next change to the batch; what is written there
  // and not appended is not part of the batch. Throws std::bad_alloc (the
  // batch is then unchanged) when memory runs out.
  uint8_t* PayloadRoom(std::size_t bytes);

  // Makes room for `messages` more messages and `bytes` more payload bytes,
  // so that appending them does not grow the arrays again.
  void Reserve(std::size_t messages, std::size_t bytes);

  // Empties the batch and keeps every array it has, so that it can be
  // filled again without allocating: the column path's I/O thread decodes
  // each read into a block its consumer is done with.
  void Clear() {
    size_ = 0;
    payload_bytes_ = 0;
  }

  // Gives back the capacity beyond what the batch holds, so a finished batch
  // uses its payload bytes, 32 bytes a message and 8 bytes more.
  void Trim();

  // A new batch with the messages of one stream, in order.
  Columns Where(uint32_t stream_id) const;

  // Appends messages [begin, end) of `from` (begin <= end <= from.size()),
  // column by column: one block copy per array, whatever the count. For
  // joining batches decoded apart, such as the blocks of a column inbox.
  // Throws std::bad_alloc (the batch is then unchanged) when memory runs out.
  void AppendFrom(const Columns& from, std::size_t begin, std::size_t end);

 private:
  static constexpr uint64_t kNoOffset = 0;

  // The end of every append: takes the `payload_size` bytes written at the
  // end of the payload block as the next message's and writes its fields.
  // The arrays must have room for it.
  void EndMessage(uint32_t stream_id, uint32_t seq, int64_t ts_ns, int64_t rx_ns,
                  std::size_t payload_size) {
    payload_bytes_ += payload_size;
    stream_id_[size_] = stream_id;
    seq_[size_] = seq;
    ts_ns_[size_] = ts_ns;
    rx_ns_[size_] = rx_ns;
    offsets_[size_ + 1] = payload_bytes_;
    ++size_;
  }

  void GrowMessages(std::size_t want);
  // Gives the per-message arrays room for `capacity` (at least size_)
  // messages, keeping what they hold.
  void SetMessageCapacity(std::size_t capacity);
  // The per-message arrays in one new block of `capacity` (at least size_,
  // at most kPackedMessages), what they hold copied in.
  void PackMessages(std::size_t capacity);
  void FreeMessageArrays();
  // Copies what the per-message arrays hold (size_ messages) into others.
  void CopyMessagesTo(uint32_t* stream_id, uint32_t* seq, int64_t* ts_ns, int64_t* rx_ns,
                      uint64_t* offsets) const;
  void GrowPayloads(std::size_t want);
  // Gives the payload block room for `capacity` bytes (or more: a kept block
  // from an earlier batch may be larger), keeping the bytes it holds.
  void SetPayloadCapacity(std::size_t capacity);

  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // messages every per-message array has room for
  std::size_t payload_bytes_ = 0;
  std::size_t payload_capacity_ = 0;
  uint32_t* stream_id_ = nullptr;
  uint32_t* seq_ = nullptr;
  int64_t* ts_ns_ = nullptr;
  int64_t* rx_ns_ = nullptr;
  uint64_t* offsets_ = nullptr;  // capacity_ + 1 entries once allocated
  uint8_t* payloads_ = nullptr;
  // Up to kPackedMessages the five per-message arrays share one block
  // (ts_ns_ at its start, then rx_ns_, offsets_, stream_id_, seq_): a read
  // of a few messages makes one such batch, and one allocation (freed on
  // the consumer's thread) instead of five is a tenth of a group thread's
  // instructions per read. Larger batches keep an array each, grown with
  // realloc as above.
  static constexpr std::size_t kPackedMessages = 4096;
  bool packed_ = false;
};

// Delivers DecodeRecords' frames into a batch, each with the receive time
// `rx_ns` (0 for bytes whose receive time is not known, such as a capture).
class KAVRO_SCHEMA_API ColumnsSink final : public FrameSink {
 public:
  explicit ColumnsSink(Columns* out, int64_t rx_ns = 0) : out_(*out), rx_ns_(rx_ns) {}
  void Accept(const wire::FrameView& frame) override { out_.Append(frame, rx_ns_); }
  // Payloads are un-stuffed straight into the batch's payload block.
  uint8_t* PayloadRoom(std::size_t record_bytes) override {
    return out_.PayloadRoom(record_bytes);
  }

 private:
  Columns& out_;
  int64_t rx_ns_;
};

// DecodeRecords delivering columns: appends the messages of every complete
// record of `size` bytes at `data` to *out and returns the bytes used (up to
// and including the last zero byte). Damaged records are skipped and
// reported exactly as for Messages. The whole of a stream decoder's work on
// one chunk: the caller keeps the unused tail for the next call. Works a
// slice at a time, counting the delimiters of each slice just before
// decoding it (the count brings the bytes into cache for the decoding), and
// reserves room for the most the bytes can hold before decoding them, the
// first time for the whole input as the first slice suggests, so that the
// arrays do not grow while decoding an even stream; Trim the batch when it
// is complete.
// A non-null `tally` counts good and damaged records as DecodeRecords does.
KAVRO_SCHEMA_API std::size_t DecodeRecordsToColumns(const uint8_t* data, std::size_t size, Columns* out,
                                   int64_t rx_ns = 0, DecodeTally* tally = nullptr);

// Appends `messages` to *out, each with receive time `rx_ns`. For batches
// already decoded into Messages, such as an inbox's.
KAVRO_SCHEMA_API void AppendMessages(const std::vector<wire::Message>& messages, int64_t rx_ns, Columns* out);

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_COLUMNS_H_
