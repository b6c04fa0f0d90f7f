// The pcapng blocks of a capture, formatted into a byte buffer: what the
// recorder's writer thread and the Python CaptureWriter both write, so that
// the two give the same bytes for the same packets. Little-endian, every
// option padded to four bytes; a block with options ends them with
// opt_endofopt, a packet block without options has none (as the files
// written so far have them).
#ifndef KAVRO_SCHEMA_TRANSPORT_PCAPNG_BLOCKS_H_
#define KAVRO_SCHEMA_TRANSPORT_PCAPNG_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro_schema::transport::pcapng {

// The section header: byte-order mark, version 1.0, section length unknown
// (-1), shb_userappl `application`.
void AppendSectionHeader(std::string* out, std::string_view application);

// An interface description: `link_type`, no snapshot limit, if_name `name`,
// if_tsresol 9 (nanoseconds), opt_comment `comment`.
void AppendInterface(std::string* out, uint16_t link_type, std::string_view name,
                     std::string_view comment);

// An enhanced packet block holding `data` at `ts_ns` (nanoseconds since the
// epoch, not negative), with opt_comment `comment` unless it is empty.
void AppendPacket(std::string* out, uint32_t interface, int64_t ts_ns, std::string_view data,
                  std::string_view comment);

// An enhanced packet block holding the unstuffed frame of a message with
// these fields, encoded in place as wire::EncodeFrame encodes it.
void AppendFramePacket(std::string* out, uint32_t interface, int64_t rx_ns, uint32_t stream_id,
                       uint32_t seq, int64_t ts_ns, std::string_view payload);

// The longest block PutFramePacket writes for a payload of `payload_len`
// bytes: the block's fields, the longest header, the padding.
constexpr std::size_t MaxFramePacketBytes(std::size_t payload_len) {
  return 28 + ((1 + 36 + payload_len + 2 + 3) & ~static_cast<std::size_t>(3)) + 4;
}
// MaxFramePacketBytes(len) is at most this plus len.
inline constexpr std::size_t kFramePacketOverhead = 28 + 1 + 36 + 2 + 3 + 4;

// As AppendFramePacket, written at `out`, which has room for
// MaxFramePacketBytes(payload_len) bytes; returns the end of the block.
char* PutFramePacket(char* out, uint32_t interface, int64_t rx_ns, uint32_t stream_id,
                     uint32_t seq, int64_t ts_ns, const char* payload, std::size_t payload_len);

// Completes an enhanced packet block at `out` whose `data_len` bytes of data
// are already in place at out + 28: the block's fields before them, the
// padding and the trailing length after. Returns the end of the block.
char* FinishPacket(char* out, uint32_t interface, int64_t ts_ns, std::size_t data_len);

// An interface statistics block at `ts_ns`: isb_starttime, isb_endtime,
// isb_ifrecv, isb_ifdrop, isb_usrdeliv, in that order. The two times are
// nanoseconds written as a packet's timestamp is, high word first.
void AppendStatistics(std::string* out, uint32_t interface, int64_t ts_ns, int64_t start_ns,
                      int64_t end_ns, uint64_t received, uint64_t dropped, uint64_t delivered);

}  // namespace kavro_schema::transport::pcapng

#endif  // KAVRO_SCHEMA_TRANSPORT_PCAPNG_BLOCKS_H_
