#include <kavro_schema/codec/cobs.h>

#include <cstring>

namespace kavro_schema::wire {
namespace {

// Blocks are up to 254 bytes of unknown length. Compilers inline such a
// memcpy as a string instruction or a scalar loop, several times slower than
// the C library's vectorised copy; calling through this pointer keeps the
// library's.
void* (*volatile const kCopy)(void*, const void*, std::size_t) = std::memcpy;

}  // namespace

std::vector<uint8_t> CobsEncode(std::string_view data) {
  const std::size_t n = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  // One spare byte beyond the worst case lets EncodeFramed append the
  // delimiter without a second allocation.
  std::vector<uint8_t> out(n + n / 254 + 2);
  uint8_t* dst = out.data();
  std::size_t write = 1;
  std::size_t code_pos = 0;
  std::size_t i = 0;
  // Each block copies a run of up to 254 non-zero bytes in one go.
  while (i < n) {
    const std::size_t max_run = n - i < 254 ? n - i : 254;
    const void* zero = std::memchr(in + i, 0, max_run);
    const std::size_t run =
        zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - (in + i)) : max_run;
    kCopy(dst + write, in + i, run);
    write += run;
    i += run;
    if (zero) {
      // The run ends at a zero byte: close the block and skip the zero.
      dst[code_pos] = static_cast<uint8_t>(run + 1);
      code_pos = write++;
      ++i;
    } else if (run == 254) {
      // A full block carries no implied zero.
      dst[code_pos] = 0xFF;
      if (i == n) {
        out.resize(write);
        return out;
      }
      code_pos = write++;
    } else {
      // Input ended inside a block; closed below.
      dst[code_pos] = static_cast<uint8_t>(run + 1);
      out.resize(write);
      return out;
    }
  }
  // Input empty, or ended right after a zero byte: an empty final block.
  dst[code_pos] = 1;
  out.resize(write);
  return out;
}

namespace {

template <bool kCheckZeros>
bool DecodeBlocks(std::string_view data, std::vector<uint8_t>* out) {
  const std::size_t n = data.size();
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  // The decoded record is shorter than the stuffed one: size the output once,
  // copy whole blocks with memcpy, and trim to what was written.
  const std::size_t base = out->size();
  out->resize(base + n);
  uint8_t* dst = out->data() + base;
  std::size_t written = 0;
  std::size_t i = 0;
  bool ok = true;
  while (i < n) {
    const std::size_t code = in[i];
    if (code == 0 || code > n - i) {
      ok = false;
      break;
    }
    const std::size_t len = code - 1;
    if constexpr (kCheckZeros) {
      const auto* zero =
          static_cast<const uint8_t*>(len ? std::memchr(in + i + 1, 0, len) : nullptr);
      if (zero != nullptr) {
        // Keep what precedes the zero, as a byte-by-byte decoder would have.
        const std::size_t good = static_cast<std::size_t>(zero - (in + i + 1));
        kCopy(dst + written, in + i + 1, good);
        written += good;
        ok = false;
        break;
      }
    }
    kCopy(dst + written, in + i + 1, len);
    written += len;
    i += code;
    if (i < n && code != 0xFF) dst[written++] = 0;
  }
  out->resize(base + written);
  return ok;
}

}  // namespace

bool CobsDecode(std::string_view data, std::vector<uint8_t>* out) {
  return DecodeBlocks<true>(data, out);
}

bool CobsDecodeRecord(std::string_view record, std::vector<uint8_t>* out) {
  return DecodeBlocks<false>(record, out);
}

bool CobsDecodeRecordSplit(std::string_view record, uint8_t* head, std::size_t head_size,
                           uint8_t* rest, std::size_t* rest_size) {
  const std::size_t n = record.size();
  const auto* in = reinterpret_cast<const uint8_t*>(record.data());
  std::size_t i = 0;
  std::size_t in_head = 0;
  std::size_t written = 0;  // into rest
  // The blocks that fill the head; the one that fills it may spill into rest.
  while (in_head < head_size) {
    if (i == n) return false;  // decodes to fewer than head_size bytes
    const std::size_t code = in[i];
    if (code == 0 || code > n - i) return false;
    const std::size_t len = code - 1;
    const std::size_t take = len < head_size - in_head ? len : head_size - in_head;
    kCopy(head + in_head, in + i + 1, take);
    in_head += take;
    kCopy(rest, in + i + 1 + take, len - take);
    written = len - take;
    i += code;
    if (i < n && code != 0xFF) {
      if (in_head < head_size) {
        head[in_head++] = 0;
      } else {
        rest[written++] = 0;
      }
    }
  }
  // The rest as CobsDecodeRecord decodes it.
  while (i < n) {
    const std::size_t code = in[i];
    if (code == 0 || code > n - i) return false;
    const std::size_t len = code - 1;
    kCopy(rest + written, in + i + 1, len);
    written += len;
    i += code;
    if (i < n && code != 0xFF) rest[written++] = 0;
  }
  *rest_size = written;
  return true;
}

}  // namespace kavro_schema::wire
