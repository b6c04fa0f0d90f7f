/*
 * Builds the blocks of a pcapng capture in memory, little-endian throughout. The Append functions
 * add one whole block to the end of a string, while PutFramePacket and FinishPacket write into
 * room the caller already has and return the position just past the block. A block carries its
 * total length twice, after its type and as its last four bytes, so the padded size is worked out
 * before the head is written. No state is kept between calls: a caller has to write the section
 * header first, then the interfaces, since packets and statistics name an interface by its
 * position among those blocks.
 */
#include "transport/pcapng_blocks.h"

#include <cstring>

#include <kavro_schema/codec/crc16.h>
#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport::pcapng {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kInterfaceStatistics = 5;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Rounds up to the next multiple of four: 5 gives 8, while 8 stays 8 and 0 stays 0.
std::size_t Padded(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// Little-endian stores at `p`; the buffers are grown before they are written.
inline void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
}
inline void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
inline void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Grows *out by `n` zero bytes and returns where they start.
char* Grow(std::string* out, std::size_t n) {
  const std::size_t at = out->size();
  out->resize(at + n);
  // Good only until the string next grows, since a resize may move its buffer.
  return out->data() + at;
}

// isb_starttime and isb_endtime are timestamps as a packet block has them:
// the high 32 bits, then the low 32 bits, each in the section's byte order
// (not one 64-bit value, which Wireshark reads with its halves swapped).
char* PutTimeOption(char* p, uint16_t code, int64_t ns) {
  const auto t = static_cast<uint64_t>(ns);
  Put16(p, code);
  Put16(p + 2, 8);
  Put32(p + 4, static_cast<uint32_t>(t >> 32));
  Put32(p + 8, static_cast<uint32_t>(t));
  return p + 12;
}

// Two bytes of code, two of length, then the padded value: a 5-byte value takes 4 + 8 = 12.
std::size_t OptionSize(std::size_t len) { return 4 + Padded(len); }

char* PutOption(char* p, uint16_t code, std::string_view value) {
  Put16(p, code);
  // The length field holds the unpadded size; a reader rounds it up itself to find the next
  // option.
  Put16(p + 2, static_cast<uint16_t>(value.size()));
  std::memcpy(p + 4, value.data(), value.size());
  // The padding is already zero (Grow).
  return p + OptionSize(value.size());
}

char* PutOption64(char* p, uint16_t code, uint64_t value) {
  Put16(p, code);
  Put16(p + 2, 8);
  Put64(p + 4, value);
  return p + 12;
}

// A protobuf varint; a value taken as 64 bits (a negative int32 is ten bytes).
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// The Header of a frame, as the nanopb encoder writes it: a field at its
// default (zero) is left out, and the timestamp always written, empty or not.
std::size_t EncodeHeader(uint8_t* out, uint32_t stream_id, uint32_t seq, int64_t ts_ns) {
  // Truncated toward zero, as split_ts and the frame's own fields do.
  const int64_t seconds = ts_ns / 1000000000;
  // Takes the sign of ts_ns: -1500000000 splits into -1 second and -500000000 nanoseconds.
  const int32_t nanos = static_cast<int32_t>(ts_ns - seconds * 1000000000);
  // The worst case is two tags of one byte and two varints of ten, 22 bytes. That also keeps the
  // nested length below 128, so it fits in the single byte written for it.
  uint8_t ts[22];
  uint8_t* t = ts;
  if (seconds != 0) {
    *t++ = 0x08;
    t = PutVarint(t, static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    *t++ = 0x10;
    // Widened with its sign first, so that a negative value gets the ten bytes protobuf expects.
    t = PutVarint(t, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  }
  uint8_t* p = out;
  if (stream_id != 0) {
    *p++ = 0x08;
    p = PutVarint(p, stream_id);
  }
  if (seq != 0) {
    *p++ = 0x10;
    p = PutVarint(p, seq);
  }
  *p++ = 0x1A;
  *p++ = static_cast<uint8_t>(t - ts);
  std::memcpy(p, ts, static_cast<std::size_t>(t - ts));
  p += t - ts;
  return static_cast<std::size_t>(p - out);
}

// The first 28 bytes of an enhanced packet block of `block_len` bytes.
char* PutPacketHead(char* p, uint32_t block_len, uint32_t interface, int64_t ts_ns,
                    std::size_t data_len) {
  const auto ts = static_cast<uint64_t>(ts_ns);
  Put32(p, kEnhancedPacket);
  Put32(p + 4, block_len);
  Put32(p + 8, interface);
  Put32(p + 12, static_cast<uint32_t>(ts >> 32));
  Put32(p + 16, static_cast<uint32_t>(ts));
  // Captured and original length are the same, as packets are never cut short here; neither counts
  // the padding.
  Put32(p + 20, static_cast<uint32_t>(data_len));
  Put32(p + 24, static_cast<uint32_t>(data_len));
  return p + 28;
}

}  // namespace

void AppendSectionHeader(std::string* out, std::string_view application) {
  // Fixed fields, the option, the end-of-options mark and the closing length: a 5-byte application
  // gives 24 + 12 + 4 + 4 = 44.
  const std::size_t len = 24 + OptionSize(application.size()) + 4 + 4;
  char* p = Grow(out, len);
  Put32(p, kSectionHeader);
  Put32(p + 4, static_cast<uint32_t>(len));
  Put32(p + 8, kByteOrderMagic);
  Put16(p + 12, 1);
  Put16(p + 14, 0);
  // All ones means the section's length is not given, so blocks can be appended without coming
  // back to this one.
  Put64(p + 16, ~uint64_t{0});
  p = PutOption(p + 24, 4, application);
  p += 4;  // opt_endofopt
  Put32(p, static_cast<uint32_t>(len));
}

void AppendInterface(std::string* out, uint16_t link_type, std::string_view name,
                     std::string_view comment) {
  // The timestamp resolution as a power of ten, 10^-9 s. Without this option readers take
  // timestamps as microseconds.
  static constexpr char kNanoseconds[] = {9};
  const std::size_t len = 16 + OptionSize(name.size()) + OptionSize(1) +
                          OptionSize(comment.size()) + 4 + 4;
  char* p = Grow(out, len);
  Put32(p, kInterfaceDescription);
  Put32(p + 4, static_cast<uint32_t>(len));
  Put16(p + 8, link_type);
  Put32(p + 12, 0);  // snaplen: no limit
  p = PutOption(p + 16, 2, name);
  p = PutOption(p, 9, std::string_view(kNanoseconds, 1));
  p = PutOption(p, 1, comment);
  p += 4;
  Put32(p, static_cast<uint32_t>(len));
}

void AppendPacket(std::string* out, uint32_t interface, int64_t ts_ns, std::string_view data,
                  std::string_view comment) {
  // An empty comment leaves out the end-of-options mark too. With 5 bytes of data the block is
  // then 28 + 8 + 4 = 40 bytes; a 3-byte comment adds 8 + 4 and makes it 52.
  const std::size_t options = comment.empty() ? 0 : OptionSize(comment.size()) + 4;
  const std::size_t len = 28 + Padded(data.size()) + options + 4;
  char* p = Grow(out, len);
  p = PutPacketHead(p, static_cast<uint32_t>(len), interface, ts_ns, data.size());
  std::memcpy(p, data.data(), data.size());
  p += Padded(data.size());
  if (!comment.empty()) {
    p = PutOption(p, 1, comment);
    p += 4;
  }
  Put32(p, static_cast<uint32_t>(len));
}

char* PutFramePacket(char* out, uint32_t interface, int64_t rx_ns, uint32_t stream_id,
                     uint32_t seq, int64_t ts_ns, const char* payload, std::size_t payload_len) {
  char* frame = out + 28;
  // Encoded in place first, because the payload's position and all the lengths depend on its size.
  // A 7-byte header with a 9-byte payload makes a frame of 1 + 7 + 9 + 2 = 19 bytes, padded to 20,
  // in a block of 52.
  const std::size_t header_len =
      EncodeHeader(reinterpret_cast<uint8_t*>(frame + 1), stream_id, seq, ts_ns);
  const std::size_t frame_len = 1 + header_len + payload_len + 2;
  const std::size_t padded = Padded(frame_len);
  const auto len = static_cast<uint32_t>(28 + padded + 4);
  PutPacketHead(out, len, interface, rx_ns, frame_len);
  frame[0] = static_cast<char>(header_len);
  std::memcpy(frame + 1 + header_len, payload, payload_len);
  // Covers the header length byte, the header and the payload, so it can only be taken once all
  // three are in place. It is stored low byte first.
  const uint16_t crc = wire::Crc16(frame, frame_len - 2);
  frame[frame_len - 2] = static_cast<char>(crc & 0xFF);
  frame[frame_len - 1] = static_cast<char>(crc >> 8);
  // Written out here because the caller's buffer, unlike one from Grow, may hold old bytes.
  for (std::size_t i = frame_len; i < padded; ++i) frame[i] = 0;
  Put32(frame + padded, len);
  return frame + padded + 4;
}

// Completes a packet whose data already stands at out + 28: puts the head before it, and zero
// padding and the closing length after it. The buffer needs room for all of these; 6 bytes of data
// take 28 + 8 + 4 = 40.
char* FinishPacket(char* out, uint32_t interface, int64_t ts_ns, std::size_t data_len) {
  const std::size_t padded = Padded(data_len);
  const auto len = static_cast<uint32_t>(28 + padded + 4);
  PutPacketHead(out, len, interface, ts_ns, data_len);
  char* data = out + 28;
  for (std::size_t i = data_len; i < padded; ++i) data[i] = 0;
  Put32(data + padded, len);
  return data + padded + 4;
}

void AppendFramePacket(std::string* out, uint32_t interface, int64_t rx_ns, uint32_t stream_id,
                       uint32_t seq, int64_t ts_ns, std::string_view payload) {
  const std::size_t at = out->size();
  // The header's size is known only once it is encoded, so the string grows to the upper bound and
  // is cut back to the real end below.
  out->resize(at + MaxFramePacketBytes(payload.size()));
  char* end = PutFramePacket(out->data() + at, interface, rx_ns, stream_id, seq, ts_ns,
                             payload.data(), payload.size());
  out->resize(static_cast<std::size_t>(end - out->data()));
}

void AppendStatistics(std::string* out, uint32_t interface, int64_t ts_ns, int64_t start_ns,
                      int64_t end_ns, uint64_t received, uint64_t dropped, uint64_t delivered) {
  // Fixed fields, five options of 12 bytes, the end-of-options mark and the closing length: 88
  // bytes. Adding an option means changing the count here as well.
  const std::size_t len = 20 + 5 * 12 + 4 + 4;
  char* p = Grow(out, len);
  const auto ts = static_cast<uint64_t>(ts_ns);
  Put32(p, kInterfaceStatistics);
  Put32(p + 4, static_cast<uint32_t>(len));
  Put32(p + 8, interface);
  Put32(p + 12, static_cast<uint32_t>(ts >> 32));
  Put32(p + 16, static_cast<uint32_t>(ts));
  p = PutTimeOption(p + 20, 2, start_ns);
  p = PutTimeOption(p, 3, end_ns);
  // The counters are plain 64-bit values, low byte first, unlike the two times above with their
  // high half in front.
  p = PutOption64(p, 4, received);
  p = PutOption64(p, 5, dropped);
  p = PutOption64(p, 8, delivered);
  p += 4;
  Put32(p, static_cast<uint32_t>(len));
}

}  // namespace kavro_schema::transport::pcapng
