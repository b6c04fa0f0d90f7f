// COBS over arbitrary bytes: encoding always decodes back to the input, a
// record that decodes re-encodes to something that decodes to the same bytes,
// and the zero-free decoder agrees with the general one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <kavro_schema/codec/cobs.h>

using kavro_schema::wire::CobsDecode;
using kavro_schema::wire::CobsDecodeRecord;
using kavro_schema::wire::CobsEncode;

namespace {

std::string_view View(const std::vector<uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<uint8_t> encoded = CobsEncode(input);
  if (std::memchr(encoded.data(), 0, encoded.size()) != nullptr) std::abort();
  if (encoded.size() > size + size / 254 + 1) std::abort();
  std::vector<uint8_t> round;
  if (!CobsDecode(View(encoded), &round)) std::abort();
  if (View(round) != input) std::abort();

  std::vector<uint8_t> decoded;
  const bool ok = CobsDecode(input, &decoded);
  if (std::memchr(data, 0, size) == nullptr) {
    std::vector<uint8_t> fast;
    if (CobsDecodeRecord(input, &fast) != ok) std::abort();
    if (ok && fast != decoded) std::abort();
  }
  if (ok) {
    std::vector<uint8_t> again;
    if (!CobsDecode(View(CobsEncode(View(decoded))), &again) || again != decoded) std::abort();
  }
  return 0;
}
