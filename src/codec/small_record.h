// One short record of the stream decoded whole in one pass: the common case
// of a link that carries many small messages.
//
// The general decoder (transport/framing.h) takes a record in steps that each
// handle every case: un-stuffing block by block with library copies, the
// frame's checks, the CRC in pieces, a header parse that reads with bounds
// checks. For a record of a few dozen bytes those fixed costs are most of
// the work. This path un-stuffs with 16-byte copies into scratch (or not at
// all, when the frame had no zero byte and the record is a single block),
// checks the CRC with carry-less multiplication, and parses only the header
// shape this system's encoders write (header_fast.h), reading whole words
// without bounds checks. Anything else it declines, and the caller decodes
// that record the general way, which finds out what it is and reports it:
// whatever it accepts, the general decoder accepts with the same fields and
// payload bytes.
#ifndef KAVRO_SCHEMA_CODEC_SMALL_RECORD_H_
#define KAVRO_SCHEMA_CODEC_SMALL_RECORD_H_

#include <cstddef>
#include <cstdint>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::wire {

// Records of up to this many stuffed bytes (one full COBS block) can take
// this path.
inline constexpr std::size_t kSmallRecordMaxBytes = 255;

// Bytes a record may be read past its end: the caller keeps that many
// readable bytes after each record it passes (a copy of the record where the
// input ends sooner). Their values do not matter.
inline constexpr std::size_t kSmallRecordReadPast = 16;

// Size of the scratch space DecodeSmallRecord un-stuffs into.
inline constexpr std::size_t kSmallRecordScratchBytes = kSmallRecordMaxBytes + 32;

// True when this processor can run DecodeSmallRecord (x86-64 with SSSE3,
// PCLMULQDQ, BMI1 and BMI2, and POPCNT for the callers' delimiter counts;
// aarch64 with Advanced SIMD, its CRC by PMULL where the processor has it).
bool SmallRecordPathAvailable();

// The record of `n` stuffed bytes at `record` (0 < n <= kSmallRecordMaxBytes,
// no zero byte among them, kSmallRecordReadPast readable bytes after them)
// decoded as the general decoder would: true, with *out filled, when the
// record is valid COBS, its frame passes every check of ViewFrame and its
// header has the shape this system's encoders write. out->payload then
// points into the record itself or into `scratch`
// (kSmallRecordScratchBytes bytes), and is valid until either changes.
// False, with *out unspecified, for anything else, valid or not. Only call
// when SmallRecordPathAvailable().
bool DecodeSmallRecord(const uint8_t* record, std::size_t n, uint8_t* scratch, FrameView* out);

// DecodeSmallRecord as this processor runs it best: its header's varints
// packed by PEXT where PextIsFast() (varint_groups.h), by adds and shifts
// elsewhere. Callers that decode many records take it once and call it for
// each, which costs no more than a direct call.
using SmallRecordDecoder = bool (*)(const uint8_t* record, std::size_t n, uint8_t* scratch,
                                    FrameView* out);
SmallRecordDecoder ChooseSmallRecordDecoder();

// DecodeSmallRecord with the header's varints packed by adds and shifts, as
// on processors where PEXT is slow, whichever this one is: the same verdict
// and fields on every input.
bool DecodeSmallRecordShifts(const uint8_t* record, std::size_t n, uint8_t* scratch,
                             FrameView* out);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_SMALL_RECORD_H_
