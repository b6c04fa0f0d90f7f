// A fast parser for the header layout this system's encoders write.
//
// Frames arrive at up to hundreds of thousands per second, and the general
// protobuf decoder costs more than everything else in decoding a small frame.
// Almost every header on the link has one canonical shape: field 1, field 2
// and the timestamp (itself field 1, field 2), each at most once, in number
// order, with plain varints. This parser accepts exactly such headers and
// declines everything else (unknown fields, repeats, other orders, packed
// oddities, anything malformed), which the caller then hands to nanopb. For
// every header it accepts, the result is the one nanopb produces.
#ifndef KAVRO_SCHEMA_CODEC_HEADER_FAST_H_
#define KAVRO_SCHEMA_CODEC_HEADER_FAST_H_

#include <cstddef>
#include <cstdint>

namespace kavro_schema::wire {

struct HeaderFields {
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  int64_t ts_seconds = 0;
  int32_t ts_nanos = 0;
};

// Parses `len` header bytes at `data` into *out and returns true when the
// header has the canonical shape; returns false (with *out unspecified) for
// anything else, valid or not.
// Reads the header a word at a time where the machine allows it.
bool ParseCanonicalHeader(const uint8_t* data, std::size_t len, HeaderFields* out);

// The same parse with the varints' groups packed by adds and shifts, as on
// processors where PEXT is slow (varint_groups.h), whichever this one is: the
// same verdict and fields on every input.
bool ParseCanonicalHeaderShifts(const uint8_t* data, std::size_t len, HeaderFields* out);

// The same parse one byte at a time: the same verdict and fields on every
// input. Kept as the plain form that the word reads are checked against.
bool ParseCanonicalHeaderBytewise(const uint8_t* data, std::size_t len, HeaderFields* out);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_HEADER_FAST_H_
