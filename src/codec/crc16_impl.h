// The two implementations behind Crc16, exposed so that tests can check that
// they agree on every input. Crc16 picks the carry-less-multiply one at run
// time where the processor has it, and the table one elsewhere.
#ifndef KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_
#define KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_

#include <cstddef>
#include <cstdint>

namespace kavro_schema::wire::crc16_impl {

// Table driven, sixteen bytes per step, starting from register `reg`.
uint16_t Table(uint16_t reg, const uint8_t* data, std::size_t len);

// True when this processor can run Clmul.
bool ClmulAvailable();

// Folds 16 bytes per step with carry-less multiplication (PCLMULQDQ), 64 at
// once from 128 bytes on, the partial last block by byte shuffles, and
// reduces to the register with a Barrett reduction; inputs shorter than 16
// bytes go to Table. Reads no byte outside the input. Only call when
// ClmulAvailable().
uint16_t Clmul(uint16_t reg, const uint8_t* data, std::size_t len);

}  // namespace kavro_schema::wire::crc16_impl

#endif  // KAVRO_SCHEMA_CODEC_CRC16_IMPL_H_
