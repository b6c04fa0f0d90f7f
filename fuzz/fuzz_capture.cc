// The capture reader over arbitrary files. The input's first two bytes
// choose where the file is cut into the head a caller already read and the
// rest, and how many bytes of packets make a batch of columns; the rest is
// the file. Whatever it holds: no crash, no read out of bounds, memory no
// larger than a block; a stop is one line naming a byte inside the file;
// reading the packets, and decoding them into columns in batches of any
// size, give the same packets, the same messages and the same stop, however
// the file's start was handed over.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "transport/capture_reader.h"

using kavro_schema::transport::CaptureColumnsReader;
using kavro_schema::transport::CaptureFailure;
using kavro_schema::transport::CaptureFileReader;
using kavro_schema::transport::CapturePacket;
using kavro_schema::transport::Columns;
using kavro_schema::transport::MemoryCaptureInput;

namespace {

std::unique_ptr<CaptureFileReader> Open(std::string_view file, std::size_t head) {
  if (head > file.size()) head = file.size();
  // Small pieces: the file is read in many of them, and a long block's
  // closing length is looked at first, as a large file's are.
  return std::make_unique<CaptureFileReader>(std::make_unique<MemoryCaptureInput>(file.substr(head), head), "fuzz",
                                             std::string(file.substr(0, head)), 64);
}

// A stop's line: "fuzz is not a pcapng capture", "fuzz: a packet names
// interface N, ...", or "fuzz: the capture is truncated|corrupt at byte N"
// with N inside the file.
void CheckStop(const std::string& line, std::size_t size) {
  if (line.find('\n') != std::string::npos) std::abort();
  if (line == "fuzz is not a pcapng capture") return;
  if (line.rfind("fuzz: a packet names interface ", 0) == 0) return;
  for (const char* word : {"fuzz: the capture is truncated at byte ", "fuzz: the capture is corrupt at byte "}) {
    const std::string prefix = word;
    if (line.rfind(prefix, 0) == 0) {
      const unsigned long long at = std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
      if (at >= size) std::abort();
      return;
    }
  }
  std::abort();
}

struct Read {
  std::vector<std::string> packets;  // each: interface, device, damage, data
  std::string stop;
};

Read Packets(std::string_view file, std::size_t head) {
  Read out;
  auto reader = Open(file, head);
  CapturePacket p;
  try {
    while (reader->Next(&p)) {
      if (p.device >= reader->devices()) std::abort();
      if (p.data.size() > kavro_schema::transport::kMaxCapturePacket) std::abort();
      std::string row = std::to_string(p.interface) + "|" + reader->device_label(p.device) + "|" +
                        (p.damaged ? "d:" + std::string(p.damage) : "-") + "|" + std::string(p.data);
      out.packets.push_back(std::move(row));
    }
  } catch (const CaptureFailure& e) {
    out.stop = e.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t head = data[0] % 24;
  const std::size_t budget = 1 + (std::size_t{data[1]} << 4);
  const std::string_view file(reinterpret_cast<const char*>(data + 2), size - 2);

  const Read whole = Packets(file, 0);
  if (!whole.stop.empty()) CheckStop(whole.stop, file.size());
  const Read split = Packets(file, head);
  if (split.packets != whole.packets || split.stop != whole.stop) std::abort();

  // Columns in batches of `budget` bytes against the same in one batch; the
  // log lines of damaged records kept out of the fuzzer's output.
  std::ostringstream log;
  std::streambuf* old = std::cerr.rdbuf(log.rdbuf());
  CaptureColumnsReader small(Open(file, head));
  CaptureColumnsReader big(Open(file, 0));
  Columns a;
  Columns b;
  std::vector<uint32_t> da;
  std::vector<uint32_t> db;
  std::string stop_a;
  std::string stop_b;
  try {
    while (small.NextBatch(budget, &a, &da)) {
    }
  } catch (const CaptureFailure& e) {
    stop_a = e.what();
  }
  try {
    while (big.NextBatch(std::size_t{1} << 30, &b, &db)) {
    }
  } catch (const CaptureFailure& e) {
    stop_b = e.what();
  }
  std::cerr.rdbuf(old);
  if (stop_a != whole.stop || stop_b != whole.stop) std::abort();
  if (a.size() != b.size() || da != db || da.size() != a.size()) std::abort();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.stream_id()[i] != b.stream_id()[i] || a.seq()[i] != b.seq()[i] || a.ts_ns()[i] != b.ts_ns()[i] ||
        a.rx_ns()[i] != b.rx_ns()[i] || a.payload(i) != b.payload(i)) {
      std::abort();
    }
    if (da[i] >= small.file().devices()) std::abort();
  }
  if (small.file().packets() != whole.packets.size() || big.file().packets() != whole.packets.size()) std::abort();
  // Every packet of ours is accounted for by its device: a frame, or a
  // record counted damaged.
  uint64_t records = 0;
  for (std::size_t i = 0; i < small.accounts(); ++i) records += small.figures(i).tally.records;
  if (records != a.size()) std::abort();
  return 0;
}
