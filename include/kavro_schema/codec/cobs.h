// Consistent Overhead Byte Stuffing (Cheshire and Baker), the standard
// algorithm: removes every zero byte from a frame so that a single zero byte
// can delimit frames on a byte stream.
//
// A stuffed record is a sequence of blocks: a code byte c (1..255) followed by
// c - 1 non-zero data bytes. A block with c < 255 stands for its data and one
// zero byte, except that the last block's zero is not part of the data; a block
// with c = 255 stands for its 254 data bytes alone.
#ifndef KAVRO_SCHEMA_CODEC_COBS_H_
#define KAVRO_SCHEMA_CODEC_COBS_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro_schema::wire {

// The COBS encoding of `data`, without a delimiter. The result is at most
// n + n/254 + 1 bytes long, and its capacity leaves room for one more byte so
// that appending the delimiter does not reallocate.
KAVRO_SCHEMA_API std::vector<uint8_t> CobsEncode(std::string_view data);

// Decodes one record (without its delimiter) and appends the decoded bytes to
// *out, which is not cleared. Fails on a zero code byte, a block that runs past
// the end of the record, or a zero byte inside a block; the bytes appended
// before the failure stay in *out for the caller to discard. An empty record
// decodes to nothing. Copies whole blocks at a time.
KAVRO_SCHEMA_API bool CobsDecode(std::string_view data, std::vector<uint8_t>* out);

// CobsDecode for a record already known to hold no zero byte, as every record
// cut from a stream at its delimiters does: skips the per-block zero scan and
// only copies. Same result as CobsDecode on such input.
KAVRO_SCHEMA_API bool CobsDecodeRecord(std::string_view record, std::vector<uint8_t>* out);

// CobsDecodeRecord into two places: the first `head_size` decoded bytes to
// `head`, the rest to `rest`, which must have room for record.size() bytes
// (the decoded record is never longer). Returns true and sets *rest_size to
// the bytes written to `rest` when the record is valid COBS and decodes to at
// least `head_size` bytes; false otherwise, and what was written is then of
// no use. For a decoder that keeps a frame's header aside and puts its
// payload straight where it is to be stored.
KAVRO_SCHEMA_API bool CobsDecodeRecordSplit(std::string_view record, uint8_t* head, std::size_t head_size,
                           uint8_t* rest, std::size_t* rest_size);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_COBS_H_
