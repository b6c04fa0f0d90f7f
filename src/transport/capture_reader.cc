#include "transport/capture_reader.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kNameResolution = 4;
constexpr uint32_t kInterfaceStatistics = 5;
constexpr uint32_t kEnhancedPacket = 6;
constexpr std::size_t kSectionHeaderMinLength = 28;
constexpr std::size_t kPcapHeader = 24;
constexpr std::size_t kPcapRecord = 16;
constexpr std::string_view kDamagedPrefix = "damaged record: ";

// Block types pcapng keeps free so that a file mangled by a text-mode
// transfer (line ends rewritten) is told apart.
// The ranges as this reader has always taken them: whole spans of numbers
// from the lowest such type to the highest.
bool ReservedForDamage(uint32_t kind) {
  return kind == 0 || (kind >= 0x0A0D0A00 && kind <= 0x0A0D0AFF) || (kind >= 0x000A0D0A && kind <= 0xFF0A0D0A) ||
         (kind >= 0x000A0D0D && kind <= 0xFF0A0D0D) || (kind >= 0x0D0D0A00 && kind <= 0x0D0D0AFF);
}

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool IsUtf8(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    uint32_t low = 0x80;
    uint32_t high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i - 1 < more) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// How an option's value must be made, by block kind and option code: what
// a value that does not hold together looks like is the same for every
// reader of the format.
enum class Value { kAny, kText, kU8, kU32, kU64, kFlags, kTypeBytes, kCustomText, kCustomBytes,
                   kIpv4, kIpv6, kIpv4Mask, kNever };

Value OptionValue(uint32_t kind, uint16_t code) {
  switch (code) {
    case 1:
      return Value::kText;  // opt_comment
    case 2988:
    case 19372:
      return Value::kCustomText;
    case 2989:
    case 19373:
      return Value::kCustomBytes;
    default:
      break;
  }
  switch (kind) {
    case kSectionHeader:
      return code >= 2 && code <= 4 ? Value::kText : Value::kAny;
    case kInterfaceDescription:
      switch (code) {
        case 2: case 3: case 12: case 15: return Value::kText;
        case 4: return Value::kIpv4Mask;
        // An address with its prefix length: no reader of ours has ever
        // taken one, and a file of ours never holds one.
        case 5: return Value::kNever;
        case 8: case 14: case 16: case 17: return Value::kU64;
        case 10: return Value::kU32;
        case 11: return Value::kTypeBytes;
        case 13: return Value::kU8;
        default: return Value::kAny;
      }
    case kEnhancedPacket:
      switch (code) {
        case 2: return Value::kFlags;
        case 3: case 7: return Value::kTypeBytes;
        case 4: case 5: return Value::kU64;
        case 6: return Value::kU32;
        default: return Value::kAny;
      }
    case kObsoletePacket:
      return code == 2 ? Value::kFlags : code == 3 ? Value::kTypeBytes : Value::kAny;
    case kNameResolution:
      return code == 2 ? Value::kText : code == 3 ? Value::kIpv4 : code == 4 ? Value::kIpv6 : Value::kAny;
    case kInterfaceStatistics:
      return code >= 2 && code <= 8 ? Value::kU64 : Value::kAny;
    default:
      return Value::kAny;
  }
}

// Whether an option may appear more than once in a block of `kind`: text
// notes and makers' options, addresses, hashes and verdicts. Any other
// repeated is a block that does not hold together.
bool MayRepeat(uint32_t kind, uint16_t code) {
  if (code == 1 || code == 2988 || code == 2989 || code == 19372 || code == 19373) return true;
  switch (kind) {
    case kInterfaceDescription: return code == 4 || code == 5;
    case kEnhancedPacket: return code == 3 || code == 7;
    case kObsoletePacket: return code == 3;
    default: return false;
  }
}

// Why an option's value does not hold together; empty when it does.
std::string BadValue(Value kind, uint16_t code, const uint8_t* p, std::size_t n) {
  auto sized = [&](std::size_t want) {
    return n == want ? std::string()
                     : "option " + std::to_string(code) + " holds " + std::to_string(n) +
                           " bytes, not " + std::to_string(want);
  };
  switch (kind) {
    case Value::kAny: return {};
    case Value::kText:
      return IsUtf8(p, n) ? std::string() : "option " + std::to_string(code) + " is not UTF-8 text";
    case Value::kU8: return sized(1);
    case Value::kU32:
    case Value::kFlags:
    case Value::kIpv4: return sized(4);
    case Value::kU64: return sized(8);
    case Value::kIpv6: return sized(16);
    case Value::kTypeBytes:
      return n >= 1 ? std::string() : "option " + std::to_string(code) + " is empty";
    case Value::kIpv4Mask:
      return n >= 8 ? std::string() : "option " + std::to_string(code) + " is too short for an address";
    case Value::kCustomBytes:
    case Value::kCustomText:
      if (n < 4) return "option " + std::to_string(code) + " is too short for its maker's number";
      if (kind == Value::kCustomText && !IsUtf8(p + 4, n - 4)) {
        return "option " + std::to_string(code) + " is not UTF-8 text";
      }
      return {};
    case Value::kNever:
      return "option " + std::to_string(code) + " is an address this reader does not take";
  }
  return {};
}

// The bytes a value of `n` bytes takes in a block: padded to a multiple of
// four.
std::size_t Padded(std::size_t n) { return (n + 3) / 4 * 4; }

CaptureTime ToNs(uint64_t units, uint8_t code) {
  const auto wide = static_cast<CaptureTime>(units);
  if ((code & 0x80) != 0) {
    const unsigned shift = code & 0x7F;
    return shift >= 128 ? 0 : (wide * 1000000000u) >> shift;
  }
  if (code <= 9) {
    CaptureTime scale = 1;
    for (unsigned k = code; k < 9; ++k) scale *= 10;
    return wide * scale;
  }
  if (code - 9 > 19) return 0;  // 10^20 is more than any 64-bit count
  uint64_t scale = 1;
  for (unsigned k = 9; k < code; ++k) scale *= 10;
  return units / scale;
}

// The bytes a frame of `n` bytes takes on the link once stuffed, with its
// delimiter: what CobsEncode makes of it, counted without making it.
std::size_t FramedSize(const uint8_t* in, std::size_t n) {
  std::size_t write = 1;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t max_run = n - i < 254 ? n - i : 254;
    const void* zero = std::memchr(in + i, 0, max_run);
    const std::size_t run =
        zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - (in + i)) : max_run;
    write += run;
    i += run;
    if (zero != nullptr) {
      ++write;
      ++i;
    } else if (run == 254) {
      if (i == n) return write + 1;
      ++write;
    } else {
      return write + 1;
    }
  }
  return write + 1;
}

}  // namespace

FdCaptureInput::FdCaptureInput(int fd, uint64_t offset, std::string name, uint64_t start)
    : fd_(fd), base_(offset), read_(start), name_(std::move(name)) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0) {
    regular_ = true;
    size_ = static_cast<uint64_t>(st.st_size);
  }
}

std::size_t FdCaptureInput::Read(uint8_t* out, std::size_t n) {
  while (true) {
    const ssize_t got = regular_ ? ::pread(fd_, out, n, static_cast<off_t>(base_ + read_))
                                 : ::read(fd_, out, n);
    if (got >= 0) {
      read_ += static_cast<uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    throw CaptureFailure("cannot read " + name_ + ": " + std::strerror(errno));
  }
}

bool FdCaptureInput::Holds(uint64_t end) {
  if (!regular_ || base_ + end <= size_) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;  // the reading will find out
  size_ = static_cast<uint64_t>(st.st_size);
  return base_ + end <= size_;
}

bool FdCaptureInput::PeekAt(uint64_t position, uint8_t out[4]) {
  if (!regular_) return false;
  ssize_t got;
  do {
    got = ::pread(fd_, out, 4, static_cast<off_t>(base_ + position));
  } while (got < 0 && errno == EINTR);
  return got == 4;
}

std::size_t MemoryCaptureInput::Read(uint8_t* out, std::size_t n) {
  const std::size_t take = std::min(n, data_.size() - at_);
  if (take != 0) std::memcpy(out, data_.data() + at_, take);
  at_ += take;
  return take;
}

bool MemoryCaptureInput::PeekAt(uint64_t position, uint8_t out[4]) {
  if (position < start_ || position - start_ + 4 > data_.size()) return false;
  std::memcpy(out, data_.data() + (position - start_), 4);
  return true;
}

CaptureFileReader::CaptureFileReader(std::unique_ptr<CaptureInput> input, std::string name, std::string head,
                                     std::size_t piece)
    : input_(std::move(input)), name_(std::move(name)), piece_(piece == 0 ? 1 : piece) {
  buf_.assign(head.begin(), head.end());
  end_ = buf_.size();
}

std::size_t CaptureFileReader::Fill(std::size_t n) {
  std::size_t avail = end_ - begin_;
  if (avail >= n) return avail;
  const bool oversized = buf_.size() > 2 * piece_;
  if (begin_ != 0 && (buf_.size() - begin_ < n || end_ == buf_.size() || oversized)) {
    std::memmove(buf_.data(), buf_.data() + begin_, avail);
    begin_ = 0;
    end_ = avail;
  }
  // Room for the block asked for and one piece of read-ahead; after a
  // long block, the buffer is given back down to that.
  const std::size_t want = std::max(n, piece_);
  if (buf_.size() < want) {
    buf_.resize(want);
  } else if (oversized && want == piece_ && end_ <= piece_) {
    buf_.resize(piece_);
    buf_.shrink_to_fit();
  }
  while (avail < n) {
    const std::size_t room = std::min(buf_.size() - end_, std::max(n - avail, piece_));
    const std::size_t got = input_->Read(buf_.data() + end_, room);
    if (got == 0) break;
    end_ += got;
    avail += got;
  }
  return avail;
}

uint32_t CaptureFileReader::U32(const uint8_t* p) const {
  return big_endian_ ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                     : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

uint16_t CaptureFileReader::U16(const uint8_t* p) const {
  return static_cast<uint16_t>(big_endian_ ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

uint64_t CaptureFileReader::U64(const uint8_t* p) const {
  return big_endian_ ? (uint64_t{U32(p)} << 32 | U32(p + 4)) : (uint64_t{U32(p + 4)} << 32 | U32(p));
}

void CaptureFileReader::Truncated(uint64_t at) const {
  throw CaptureFailure(name_ + ": the capture is truncated at byte " + std::to_string(at));
}

void CaptureFileReader::Corrupt(uint64_t at, const std::string& what) const {
  throw CaptureFailure(name_ + ": the capture is corrupt at byte " + std::to_string(at) + ": " + what);
}

void CaptureFileReader::Delivered(const CapturePacket& packet) {
  const int64_t rx = packet.rx_ns > static_cast<CaptureTime>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(packet.rx_ns);
  if (packets_ == 0 || rx < rx_low_) rx_low_ = rx;
  if (packets_ == 0 || rx > rx_high_) rx_high_ = rx;
  ++packets_;
  damaged_ += packet.damaged;
}

bool CaptureFileReader::NextReady() const {
  if (!input_->MayWait()) return true;
  if (!started_) return false;
  const std::size_t avail = end_ - begin_;
  if (pcap_) return avail >= kPcapRecord && avail >= kPcapRecord + U32(At() + 8);
  static constexpr uint8_t kMagic[4] = {0x0a, 0x0d, 0x0d, 0x0a};
  // A section header's numbers are read by its own byte-order mark: left
  // to the reading, which may wait.
  return avail >= 8 && std::memcmp(At(), kMagic, 4) != 0 && avail >= U32(At() + 4);
}

bool CaptureFileReader::Next(CapturePacket* out) {
  if (!started_) {
    started_ = true;
    const std::size_t n = Fill(8);
    if (n == 0) return false;  // an empty file holds no packets
    static constexpr uint8_t kPcapMagics[4][4] = {
        {0xd4, 0xc3, 0xb2, 0xa1}, {0xa1, 0xb2, 0xc3, 0xd4}, {0x4d, 0x3c, 0xb2, 0xa1}, {0xa1, 0xb2, 0x3c, 0x4d}};
    if (n >= 4) {
      for (int k = 0; k < 4; ++k) {
        if (std::memcmp(At(), kPcapMagics[k], 4) != 0) continue;
        pcap_ = true;
        big_endian_ = k % 2 == 1;
        pcap_unit_ns_ = k < 2 ? 1000 : 1;
        if (Fill(kPcapHeader) < kPcapHeader) Truncated(0);
        // The link type is the low 16 bits; the bits above may describe a
        // frame check sequence, which says nothing of what a packet holds.
        pcap_ours_ = (U32(At() + 20) & 0xFFFF) == kLinkTypeUser0;
        Consume(kPcapHeader);
        break;
      }
    }
    if (!pcap_ && (n < 4 || U32(At()) != kSectionHeader)) {
      throw CaptureFailure(name_ + " is not a pcapng capture");
    }
  }
  return pcap_ ? NextPcap(out) : NextPcapng(out);
}

bool CaptureFileReader::NextPcap(CapturePacket* out) {
  while (true) {
    const uint64_t at = position_;
    const std::size_t n = Fill(kPcapRecord);
    if (n == 0) return false;
    if (n < kPcapRecord) Truncated(at);
    const uint32_t seconds = U32(At());
    const uint32_t sub = U32(At() + 4);
    const uint32_t kept = U32(At() + 8);
    if (kept > kMaxCapturePacket) {
      Corrupt(at, "a packet of " + std::to_string(kept) + " bytes, longer than any capture holds");
    }
    if (uint64_t{sub} * pcap_unit_ns_ >= 1000000000u) {
      Corrupt(at, "a timestamp fraction of " + std::to_string(sub) + " out of its range");
    }
    if (n < kPcapRecord + kept && !input_->Holds(at + kPcapRecord + kept)) Truncated(at);
    if (Fill(kPcapRecord + kept) < kPcapRecord + kept) Truncated(at);
    const uint8_t* data = At() + kPcapRecord;
    Consume(kPcapRecord + kept);
    if (!pcap_ours_) {
      ++skipped_;
      continue;
    }
    if (devices_.empty()) devices_.push_back("interface 0");
    out->interface = 0;
    out->device = 0;
    out->name = {};
    out->rx_ns = static_cast<CaptureTime>(seconds) * 1000000000u + uint64_t{sub} * pcap_unit_ns_;
    out->damaged = false;
    out->damage = {};
    out->data = std::string_view(reinterpret_cast<const char*>(data), kept);
    Delivered(*out);
    return true;
  }
}

bool CaptureFileReader::NextPcapng(CapturePacket* out) {
  while (true) {
    const uint64_t at = position_;
    std::size_t n = Fill(8);
    if (n == 0) return false;  // the end of the file, between blocks
    if (n < 8) Truncated(at);
    std::size_t fixed = 8;  // bytes of the block read before its body
    uint32_t kind;
    static constexpr uint8_t kMagic[4] = {0x0a, 0x0d, 0x0d, 0x0a};
    if (std::memcmp(At(), kMagic, 4) == 0) {
      // A section header: its byte-order mark tells how every number of
      // the section is written, its own length included.
      n = Fill(12);
      if (n < 12) Truncated(at);
      const uint8_t* bom = At() + 8;
      if (bom[0] == 0x1a && bom[1] == 0x2b && bom[2] == 0x3c && bom[3] == 0x4d) {
        big_endian_ = true;
      } else if (bom[0] == 0x4d && bom[1] == 0x3c && bom[2] == 0x2b && bom[3] == 0x1a) {
        big_endian_ = false;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (int k = 0; k < 4; ++k) {
          hex += kHex[bom[k] >> 4];
          hex += kHex[bom[k] & 15];
        }
        Corrupt(at, "byte-order mark " + hex);
      }
      kind = kSectionHeader;
      fixed = 12;
    } else {
      kind = U32(At());
    }
    const uint32_t length = U32(At() + 4);
    if (length % 4 != 0 || length < (kind == kSectionHeader ? kSectionHeaderMinLength : 12)) {
      Corrupt(at, "a block length of " + std::to_string(length) + " bytes");
    }
    if (length > kMaxCaptureBlock) {
      // Nothing this system records comes near: a length field that lies,
      // whatever follows it. Reading on would hold the rest of the file.
      Corrupt(at, "a block of " + std::to_string(length) + " bytes, longer than any capture holds");
    }
    if (n < length) {
      if (!input_->Holds(at + length)) Truncated(at);  // a block begun and not finished
      if (length - fixed > piece_) {
        // A long block: its closing length is checked first, so that one
        // that lies is found out without reading what it claims.
        uint8_t end[4];
        if (input_->PeekAt(at + length - 4, end) && U32(end) != length) {
          Corrupt(at, "the block's lengths " + std::to_string(length) + " and " + std::to_string(U32(end)) +
                          " differ");
        }
      }
      if (Fill(length) < length) Truncated(at);
    }
    const uint32_t trailer = U32(At() + length - 4);
    if (trailer != length) {
      Corrupt(at, "the block's lengths " + std::to_string(length) + " and " + std::to_string(trailer) + " differ");
    }
    const uint8_t* body = At() + fixed;
    const std::size_t size = length - fixed - 4;
    const bool ours = TakeBlock(kind, at, body, size, out);
    Consume(length);
    if (ours) return true;
  }
}

uint32_t CaptureFileReader::DeviceOf(Interface& interface, uint32_t number) {
  if (interface.device < 0) {
    std::string label = interface.name.empty() ? "interface " + std::to_string(number) : interface.name;
    const auto [found, added] =
        device_numbers_.emplace(std::move(label), static_cast<uint32_t>(devices_.size()));
    if (added) devices_.push_back(found->first);
    interface.device = found->second;
  }
  return static_cast<uint32_t>(interface.device);
}

bool CaptureFileReader::TakeBlock(uint32_t kind, uint64_t at, const uint8_t* body, std::size_t size,
                                  CapturePacket* out) {
  if (kind != kSectionHeader && ReservedForDamage(kind)) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", kind);
    Corrupt(at, std::string("block type 0x") + text + ", a sign of a file mangled in transfer");
  }
  std::size_t fields;
  switch (kind) {
    case kSectionHeader: fields = 12; break;  // version, section length
    case kInterfaceDescription: fields = 8; break;  // link type, reserved, snap length
    case kObsoletePacket:
    case kEnhancedPacket: fields = 20; break;  // interface, time, lengths
    case kSimplePacket: fields = 4; break;  // length on the wire
    case kInterfaceStatistics: fields = 12; break;  // interface, time
    case kNameResolution: fields = 0; break;
    default: return false;  // a block of a kind we have no use for
  }
  if (size < fields) Corrupt(at, "a block too short for its fields");
  const uint8_t* p = body + fields;
  std::size_t left = size - fields;

  // A field of `n` bytes and its padding: the bytes must all be there (a
  // value cut short is a block that lies).
  auto take_padded = [&](std::size_t n, const char* what) -> const uint8_t* {
    if (n == 0) return p;
    if (left < Padded(n)) Corrupt(at, std::string(what) + " of " + std::to_string(n) + " bytes running past its block");
    const uint8_t* value = p;
    p += Padded(n);
    left -= Padded(n);
    return value;
  };

  std::string_view packet;
  uint32_t interface_id = 0;
  if (kind == kEnhancedPacket || kind == kObsoletePacket) {
    interface_id = kind == kEnhancedPacket ? U32(body) : U16(body);
    const uint32_t captured = U32(body + 12);
    packet = std::string_view(reinterpret_cast<const char*>(take_padded(captured, "a packet")), captured);
  } else if (kind == kSimplePacket) {
    if (interfaces_.empty()) Corrupt(at, "a simple packet block before any interface");
    // What it holds of the packet: as much as the first interface keeps.
    const uint32_t wire = U32(body);
    const uint32_t snap = interfaces_[0].snaplen;
    take_padded(snap == 0 ? wire : std::min(snap, wire), "a packet");
    ++skipped_;  // no interface or time of its own: not ours
    return false;
  } else if (kind == kNameResolution) {
    // Address records up to an end record (or the end of the block).
    while (left >= 4) {
      const uint16_t type = U16(p);
      const uint16_t n = U16(p + 2);
      p += 4;
      left -= 4;
      if (type == 0) break;
      if (n != 0 && left == 0) break;
      if (n != 0 && left < Padded(n)) Corrupt(at, "a name record running past its block");
      const std::size_t address = type == 1 ? 4 : type == 2 ? 16 : 0;
      if (address != 0 && (n < address || !IsUtf8(p + address, n - address))) {
        Corrupt(at, "a name record that does not hold an address and names");
      }
      p += Padded(n);
      left -= Padded(n);
    }
    if (left != 0 && left < 4) Corrupt(at, "a name record running past its block");
  }

  // The options, each checked by its kind; those this reader uses kept.
  std::string_view name;
  bool named = false;
  int tsresol = -1;
  std::string_view damage;
  bool damaged = false;
  std::vector<uint16_t> seen;
  while (left != 0) {
    if (left < 4) Corrupt(at, "an option running past its block");
    const uint16_t code = U16(p);
    const uint16_t n = U16(p + 2);
    p += 4;
    left -= 4;
    if (code == 0) break;  // the end of the options
    if (n != 0 && left == 0) break;  // a value the block has no room for: the options end
    if (n > left) Corrupt(at, "option " + std::to_string(code) + " running past its block");
    if (Padded(n) > left) break;  // its padding missing: the options end before it
    const uint8_t* value = p;
    p += Padded(n);
    left -= Padded(n);
    const std::string bad = BadValue(OptionValue(kind, code), code, value, n);
    if (!bad.empty()) Corrupt(at, bad);
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) {
      if (!MayRepeat(kind, code)) Corrupt(at, "option " + std::to_string(code) + " repeated");
    } else {
      seen.push_back(code);
    }
    const std::string_view text(reinterpret_cast<const char*>(value), n);
    if (kind == kInterfaceDescription && code == 2 && !named) {
      name = text;
      named = true;
    } else if (kind == kInterfaceDescription && code == 9 && tsresol < 0) {
      tsresol = n != 0 ? value[0] : 6;
    } else if (kind == kEnhancedPacket && code == 1 && !damaged && text.substr(0, kDamagedPrefix.size()) == kDamagedPrefix) {
      damage = text.substr(kDamagedPrefix.size());
      damaged = true;
    }
  }

  switch (kind) {
    case kSectionHeader:
      interfaces_.clear();
      return false;
    case kInterfaceDescription: {
      Interface iface;
      iface.link_type = U16(body);
      iface.snaplen = U32(body + 4);
      iface.tsresol = static_cast<uint8_t>(tsresol < 0 ? 6 : tsresol);
      iface.name.assign(name);
      interfaces_.push_back(std::move(iface));
      return false;
    }
    case kEnhancedPacket:
      break;
    default:
      return false;
  }
  if (interface_id >= interfaces_.size()) {
    throw CaptureFailure(name_ + ": a packet names interface " + std::to_string(interface_id) +
                         ", which the capture does not describe");
  }
  Interface& iface = interfaces_[interface_id];
  if (iface.link_type != kLinkTypeUser0) {
    ++skipped_;
    return false;
  }
  const uint64_t units = uint64_t{U32(body + 4)} << 32 | U32(body + 8);
  out->interface = interface_id;
  out->device = DeviceOf(iface, interface_id);
  out->name = iface.name;
  out->rx_ns = ToNs(units, iface.tsresol);
  out->damaged = damaged;
  out->damage = damaged ? (damage.empty() ? std::string_view("unknown") : damage) : std::string_view();
  out->data = packet;
  Delivered(*out);
  return true;
}

CaptureDeviceFigures& CaptureColumnsReader::Account(uint32_t device) {
  const std::size_t i = std::min<std::size_t>(device, kMaxCaptureDevices);
  while (figures_.size() <= i) figures_.push_back(std::make_unique<CaptureDeviceFigures>());
  return *figures_[i];
}

namespace {

// Appends each frame DecodeRecord(s) find with the packet's receive time
// and device.
class PacketSink final : public FrameSink {
 public:
  PacketSink(Columns* out, std::vector<uint32_t>* device, int64_t rx_ns, uint32_t from)
      : out_(*out), device_(*device), rx_ns_(rx_ns), from_(from) {}
  void Accept(const wire::FrameView& frame) override {
    out_.Append(frame, rx_ns_);
    device_.push_back(from_);
  }

 private:
  Columns& out_;
  std::vector<uint32_t>& device_;
  int64_t rx_ns_;
  uint32_t from_;
};

}  // namespace

bool CaptureColumnsReader::NextBatch(std::size_t budget, Columns* columns, std::vector<uint32_t>* device) {
  if (failure_) {
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
  if (done_) return false;
  std::size_t taken = 0;
  bool any = false;
  // The per-stream figures are added a run of one device's messages at a
  // time, one lock each.
  std::size_t run_start = columns->size();
  uint32_t run_account = 0;
  auto end_run = [&]() {
    const std::size_t n = columns->size() - run_start;
    if (n != 0) {
      figures_[run_account]->streams.Add(columns->stream_id() + run_start, columns->seq() + run_start,
                                         columns->payload_offsets() + run_start, n);
    }
    run_start = columns->size();
  };
  // Room for the most a batch can hold: each packet counts its bytes and
  // 32 more against the budget, so the arrays do not grow while decoding.
  if (columns->size() == 0 && budget < (std::size_t{1} << 30)) columns->Reserve(budget / 32 + 1, budget);
  try {
    CapturePacket packet;
    while (taken < budget && (!any || reader_->NextReady())) {
      if (!reader_->Next(&packet)) {
        done_ = true;
        break;
      }
      any = true;
      taken += packet.data.size() + 32;
      CaptureDeviceFigures& account = Account(packet.device);
      const auto slot = static_cast<uint32_t>(std::min<std::size_t>(packet.device, kMaxCaptureDevices));
      if (slot != run_account) {
        end_run();
        run_account = slot;
      }
      // A foreign writer's clock may exceed what the column holds.
      const int64_t rx_ns = packet.rx_ns > static_cast<CaptureTime>(std::numeric_limits<int64_t>::max())
                                ? std::numeric_limits<int64_t>::max()
                                : static_cast<int64_t>(packet.rx_ns);
      const auto* data = reinterpret_cast<const uint8_t*>(packet.data.data());
      const std::size_t size = packet.data.size();
      if (!packet.damaged) {
        account.bytes_fed += FramedSize(data, size);
        wire::FrameView frame;
        if (wire::ViewFrame(packet.data, &frame) == wire::FrameStatus::kOk) {
          columns->Append(frame, rx_ns);
          device->push_back(packet.device);
          ++account.tally.records;
          continue;
        }
        // A frame that does not pass: stuffed as it went over the link and
        // decoded as a record, so that it is reported and counted as the
        // decoder of a byte stream does.
        const std::vector<uint8_t> record = wire::CobsEncode(packet.data);
        PacketSink sink(columns, device, rx_ns, packet.device);
        DecodeRecord(record.data(), record.size(), &sink, &scratch_, &account.tally);
        continue;
      }
      // A damaged record as it arrived, its delimiter put back.
      account.bytes_fed += size + 1;
      record_.assign(data, data + size);
      record_.push_back(0);
      PacketSink sink(columns, device, rx_ns, packet.device);
      DecodeRecords(record_.data(), record_.size(), &sink, &account.tally);
    }
  } catch (const CaptureFailure&) {
    end_run();
    done_ = true;
    if (!any) throw;
    failure_ = std::current_exception();
    return true;
  } catch (...) {
    // The input's own (an interrupt while it waited): the reading may go
    // on after it.
    end_run();
    if (!any) throw;
    failure_ = std::current_exception();
    return true;
  }
  end_run();
  return any;
}

}  // namespace kavro_schema::transport
