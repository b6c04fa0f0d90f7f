// The carry-less-multiply CRC on aarch64: the same folds and Barrett
// reduction as the x86-64 form in crc16.cc, with PMULL for PCLMULQDQ and
// TBL for the byte shuffles. PMULL belongs to the optional cryptography
// extension (a Raspberry Pi 4's Cortex-A72 lacks it, a Pi 5's Cortex-A76 and
// a Jetson Orin's Cortex-A78AE have it), so it is used only where the kernel
// reports it, and the table CRC is used elsewhere.
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))

#include "codec/crc16_pmull.h"

#include <sys/auxv.h>

namespace kavro_schema::wire::crc16_impl {

bool ClmulAvailable() {
  static const bool available = [] {
    const unsigned long hwcap = getauxval(AT_HWCAP);
    return (hwcap & HWCAP_ASIMD) != 0 && (hwcap & HWCAP_PMULL) != 0;
  }();
  return available;
}

KAVRO_PMULL_FN uint16_t Clmul(uint16_t reg, const uint8_t* p, std::size_t len) {
  return pmull::PmullCrc(reg, p, len);
}

}  // namespace kavro_schema::wire::crc16_impl

#endif  // __aarch64__
