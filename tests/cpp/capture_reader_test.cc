// The capture reader on files built here: packets and their devices and
// times, the one line a damaged file ends with (wherever it is cut, and for
// a block length that lies, found without reading what it claims), the
// same packets from a pipe as from a file, and columns decoded per packet
// with each device's figures.
#include "transport/capture_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport {
namespace {

// Assembles small pcapng captures as byte strings and checks what the reader makes of them.
// Little-endian integers are joined into options, options into blocks and blocks into whole files,
// and one mixed capture is shared by several tests. A test either steps a reader packet by packet
// or drains it into a list of packets plus the text of the failure that ended it, which lets runs
// over different inputs be compared. Expected byte offsets come from the same builders, so they
// move with the layout.
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string Le16(uint16_t v) { return Le32(v).substr(0, 2); }

std::string Pad(std::string s) {
  // The outer modulo keeps an aligned string unchanged: size 7 gains one zero byte, size 8 gains
  // none instead of four.
  s.append((4 - s.size() % 4) % 4, '\0');
  return s;
}

std::string Block(uint32_t kind, const std::string& body) {
  const std::string padded = Pad(body);
  // The 12 bytes are the kind and the two copies of the length. A 7-byte packet without a comment
  // has a body of 20 + 8 bytes, so both lengths say 40.
  const auto length = static_cast<uint32_t>(padded.size() + 12);
  return Le32(kind) + Le32(length) + padded + Le32(length);
}

std::string Option(uint16_t code, const std::string& value) {
  // The length field holds the size before padding, so a one-byte value says 1 yet takes four
  // bytes.
  return Le16(code) + Le16(static_cast<uint16_t>(value.size())) + Pad(value);
}

std::string Section() {
  // The eight 0xff bytes are a section length of -1, which pcapng defines as unspecified, so
  // blocks can be appended without patching the header.
  return Block(0x0A0D0D0A, Le32(0x1A2B3C4D) + Le16(1) + Le16(0) + std::string(8, '\xff'));
}

// Option 2 carries the name and option 9 the time resolution, where 9 means units of 10^-9 s. An
// empty name is still written, as an option of length zero.
std::string Interface(const std::string& name, uint16_t link = 147, char tsresol = 9) {
  return Block(1, Le16(link) + Le16(0) + Le32(0) + Option(2, name) + Option(9, std::string(1, tsresol)) +
                      Option(0, ""));
}

std::string Packet(uint32_t iface, uint64_t units, const std::string& data, const std::string& comment = "") {
  // The timestamp goes out as two 32-bit words, high word first, each little-endian; it is not one
  // little-endian 64-bit value.
  std::string body = Le32(iface) + Le32(static_cast<uint32_t>(units >> 32)) + Le32(static_cast<uint32_t>(units)) +
                     Le32(static_cast<uint32_t>(data.size())) + Le32(static_cast<uint32_t>(data.size())) + Pad(data);
  if (!comment.empty()) body += Option(1, comment) + Option(0, "");
  return Block(6, body);
}

std::string Frame(uint32_t stream, uint32_t seq, const std::string& payload) {
  wire::Message m;
  m.stream_id = stream;
  m.seq = seq;
  m.ts_seconds = 1;
  m.ts_nanos = 2;
  m.payload = wire::Payload::Copy(payload);
  return wire::EncodeFrame(m);
}

struct Read {
  std::vector<std::string> packets;  // device|damage|data
  std::string stop;
};

// Packets read before a failure are kept, and stop stays empty when the input ends cleanly. Only
// CaptureFailure is caught, so another exception fails the test.
Read ReadAll(std::unique_ptr<CaptureInput> input, std::string head = {}) {
  CaptureFileReader reader(std::move(input), "f", std::move(head), 16);
  Read out;
  CapturePacket p;
  try {
    while (reader.Next(&p)) {
      out.packets.push_back(reader.device_label(p.device) + "|" + std::string(p.damage) + "|" + std::string(p.data));
    }
  } catch (const CaptureFailure& e) {
    out.stop = e.what();
  }
  return out;
}

Read ReadMemory(const std::string& file) { return ReadAll(std::make_unique<MemoryCaptureInput>(file)); }

// Three interfaces: a named one, one of another link type whose packet must be skipped, and one
// with an empty name. The third packet's comment marks it as damaged.
const std::string kFile = Section() + Interface("/dev/ttyA") + Interface("can0", 1) + Interface("") +
                          Packet(0, 5, Frame(1, 1, "one")) + Packet(1, 6, "foreign") +
                          Packet(2, 7, "\x01\x01", "damaged record: COBS") + Packet(0, 8, Frame(2, 2, "two"));

TEST(CaptureReader, ReadsThePacketsOfOursWithTheirDevices) {
  CaptureFileReader reader(std::make_unique<MemoryCaptureInput>(kFile), "f");
  CapturePacket p;
  ASSERT_TRUE(reader.Next(&p));
  EXPECT_EQ(reader.device_label(p.device), "/dev/ttyA");
  EXPECT_TRUE(p.rx_ns == 5 && !p.damaged && p.data == Frame(1, 1, "one"));
  ASSERT_TRUE(reader.Next(&p));
  // With an empty name the label falls back to the interface's number in the file, where the
  // skipped can0 still counts as 1.
  EXPECT_EQ(reader.device_label(p.device), "interface 2");
  EXPECT_TRUE(p.damaged && p.damage == "COBS" && p.data == "\x01\x01");
  ASSERT_TRUE(reader.Next(&p));
  EXPECT_EQ(p.device, 0u);
  EXPECT_FALSE(reader.Next(&p));
  // The damaged packet is among these three; the skipped one is not.
  EXPECT_EQ(reader.packets(), 3u);
  EXPECT_EQ(reader.damaged(), 1u);
  EXPECT_EQ(reader.skipped(), 1u);
}

TEST(CaptureReader, TimesInEveryResolutionAreExact) {
  struct Case {
    char tsresol;
    uint64_t units;
    CaptureTime want;
  };
  // Typed as CaptureTime so that the product with 1000000000 below is computed in that type; in 64
  // bits it would wrap.
  const CaptureTime max64 = ~uint64_t{0};
  // With the top bit set the resolution is a power of two: 0x80 | 30 means units of 2^-30 s, so 3
  // << 30 units are 3 s. Fractions of a nanosecond are dropped, as 1999 ps gives 1 ns, and very
  // fine units give 0 even for the largest count.
  const Case cases[] = {
      {9, ~uint64_t{0}, max64},
      {0, ~uint64_t{0}, max64 * 1000000000u},
      {6, 7, 7000},
      {12, 1999, 1},
      {static_cast<char>(0x80 | 30), uint64_t{3} << 30, 3000000000u},
      {static_cast<char>(0xFF), ~uint64_t{0}, 0},
      {40, ~uint64_t{0}, 0},
  };
  for (const Case& c : cases) {
    const std::string file = Section() + Interface("t", 147, c.tsresol) + Packet(0, c.units, "x");
    CaptureFileReader reader(std::make_unique<MemoryCaptureInput>(file), "f");
    CapturePacket p;
    ASSERT_TRUE(reader.Next(&p));
    EXPECT_TRUE(p.rx_ns == c.want) << int(c.tsresol);
  }
}

TEST(CaptureReader, AFileCutAnywhereStopsAtTheBlockItEndsIn) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < kFile.size();) {
    starts.push_back(at);
    uint32_t length;
    std::memcpy(&length, kFile.data() + at + 4, 4);
    // Hops from block to block by the leading length, which covers the whole block.
    at += length;
  }
  const Read whole = ReadMemory(kFile);
  for (std::size_t size = 4; size < kFile.size(); ++size) {
    const Read cut = ReadMemory(kFile.substr(0, size));
    std::size_t started = 0;
    std::size_t ended = 0;
    for (std::size_t at : starts) {
      // Strictly less, so a block counts as started only if at least one of its bytes survives.
      // The section header is 28 bytes: a cut at 27 is reported at byte 0, one at 28 is clean, and
      // one at 29 is reported at byte 28.
      if (at < size) started = at;
      if (at <= size) ++ended;
    }
    const bool between = std::find(starts.begin(), starts.end(), size) != starts.end();
    if (between) {
      EXPECT_EQ(cut.stop, "") << size;
    } else {
      EXPECT_EQ(cut.stop, "f: the capture is truncated at byte " + std::to_string(started)) << size;
    }
    // The packets whose blocks ended before the cut.
    for (std::size_t i = 0; i < cut.packets.size(); ++i) EXPECT_EQ(cut.packets[i], whole.packets[i]) << size;
  }
}

TEST(CaptureReader, ALyingLengthIsFoundOutWithoutReadingWhatItClaims) {
  // A packet block of 64 KiB whose closing length lies: with the input's
  // size known, it is found out by looking at that length alone.
  const std::string big = Section() + Interface("a") + Packet(0, 1, std::string(1 << 16, 'x'));
  std::string lying = big;
  // The packet block starts after 28 bytes of section and 40 of interface, at 68. Its true length
  // is 65568: 65536 of data, 20 of fixed fields and 12 of framing.
  const std::size_t at = Section().size() + Interface("a").size();
  lying.replace(lying.size() - 4, 4, Le32(12));
  EXPECT_EQ(ReadMemory(lying).stop,
            "f: the capture is corrupt at byte " + std::to_string(at) + ": the block's lengths " +
                std::to_string(big.size() - at) + " and 12 differ");
  std::string beyond = big;
  // Overwrites the leading length with 62914560, far past the end of the input, which reads as a
  // truncated block.
  beyond.replace(at + 4, 4, Le32(60u << 20));
  EXPECT_EQ(ReadMemory(beyond).stop, "f: the capture is truncated at byte " + std::to_string(at));
  // Also past the end, but this length is refused as impossible, so the failure says corrupt and
  // not truncated.
  beyond.replace(at + 4, 4, Le32(0xFFFFFFF0u));
  EXPECT_EQ(ReadMemory(beyond).stop, "f: the capture is corrupt at byte " + std::to_string(at) +
                                         ": a block of 4294967280 bytes, longer than any capture holds");
}

TEST(CaptureReader, APipeAndAFileReadAlike) {
  char name[] = "/tmp/capture_reader_testXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kFile.data(), kFile.size()), static_cast<ssize_t>(kFile.size()));
  // The first four bytes are handed over as the head, and the input is given 4 to match. The write
  // left the descriptor's offset at the end of the file, and the test does not rewind it.
  const Read file = ReadAll(std::make_unique<FdCaptureInput>(fd, 0, "f", 4), kFile.substr(0, 4));
  close(fd);
  unlink(name);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Writing from a thread lets the reader drain the pipe meanwhile, so the test does not depend on
  // the pipe's capacity. Closing the write end is what gives the reader its end of input.
  std::thread writer([&] {
    ASSERT_EQ(write(pipe_fds[1], kFile.data(), kFile.size()), static_cast<ssize_t>(kFile.size()));
    close(pipe_fds[1]);
  });
  const Read piped = ReadAll(std::make_unique<FdCaptureInput>(pipe_fds[0], 0, "f"));
  writer.join();
  close(pipe_fds[0]);
  const Read memory = ReadMemory(kFile);
  EXPECT_EQ(file.packets, memory.packets);
  EXPECT_EQ(piped.packets, memory.packets);
  // Guards against the three reads agreeing only because all are empty.
  EXPECT_EQ(memory.packets.size(), 3u);
  EXPECT_EQ(file.stop + piped.stop + memory.stop, "");
}

TEST(CaptureColumns, DecodesEachPacketAndCountsItsDevice) {
  CaptureColumnsReader reader(std::make_unique<CaptureFileReader>(std::make_unique<MemoryCaptureInput>(kFile), "f"));
  Columns columns;
  std::vector<uint32_t> device;
  // Rows pile up in columns over the calls, so both decoded messages are there after the loop.
  while (reader.NextBatch(1, &columns, &device)) {
  }
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns.payload(0), "one");
  EXPECT_EQ(columns.rx_ns()[1], 8);
  EXPECT_EQ(device, (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(reader.accounts(), 2u);
  // Accounts are numbered by the devices whose packets were read, so the unnamed interface, number
  // 2 in the file, is account 1 here.
  EXPECT_EQ(reader.figures(0).tally.records, 2u);
  // The count follows from decoding the bytes again, not from the packet's comment, which says
  // COBS.
  EXPECT_EQ(reader.figures(1).tally.damaged_too_short, 1u);  // it unstuffs to one byte
  // The bytes each device's packets took on the link: stuffed, delimited.
  EXPECT_EQ(reader.figures(1).bytes_fed, 3u);
}

}  // namespace
}  // namespace kavro_schema::transport
