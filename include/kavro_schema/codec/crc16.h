// CRC-16/CCITT-FALSE (CRC-16/IBM-3740), the checksum that closes every frame.
//
// Width 16, polynomial 0x1021, initial value 0xFFFF, not reflected, no final
// XOR; check value 0x29B1 for the ASCII bytes "123456789".
#ifndef KAVRO_SCHEMA_CODEC_CRC16_H_
#define KAVRO_SCHEMA_CODEC_CRC16_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>

namespace kavro_schema::wire {

// The checksum of `len` bytes at `data`; 0xFFFF when `len` is 0. From 16
// bytes on by carry-less multiplication where the processor has it, else
// (and for shorter inputs) table driven, sixteen bytes per step. Reentrant.
KAVRO_SCHEMA_API uint16_t Crc16(const void* data, std::size_t len);

// The checksum continued over `len` more bytes: Crc16Continue(Crc16(a), b)
// equals Crc16 of a followed by b, so a frame that lies in two places is
// checked where it lies. Same cost per byte as Crc16.
KAVRO_SCHEMA_API uint16_t Crc16Continue(uint16_t crc, const void* data, std::size_t len);

}  // namespace kavro_schema::wire

#endif  // KAVRO_SCHEMA_CODEC_CRC16_H_
