// The recorder's writer over arbitrary records: a read's bytes handed to
// RecordRecords as if every record in them were a frame (a caller that is
// wrong about that must cost nothing but the count), and as damaged
// records. The capture written must be whole blocks, one packet for each
// record that unstuffs, and every other record counted lost.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kavro_schema/transport/capture_recorder.h>

namespace {

using kavro_schema::transport::CaptureRecorder;
using kavro_schema::transport::CaptureSink;

class MemorySink final : public CaptureSink {
 public:
  explicit MemorySink(std::string* out) : out_(out) {}
  bool Write(const uint8_t* data, std::size_t len, std::string*) override {
    out_->append(reinterpret_cast<const char*>(data), len);
    return true;
  }
  bool Close(std::string*) override { return true; }

 private:
  std::string* out_;
};

uint32_t U32(const std::string& b, std::size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool as_damaged = in.ConsumeBool();
  const std::vector<uint8_t> read = in.ConsumeRemainingBytes<uint8_t>();
  std::size_t complete = read.size();
  while (complete > 0 && read[complete - 1] != 0) --complete;
  std::size_t records = 0;
  for (std::size_t i = 0, start = 0; i < complete; ++i) {
    if (read[i] == 0) {
      records += i > start;
      start = i + 1;
    }
  }
  std::string out;
  uint64_t packets = 0;
  {
    CaptureRecorder recorder(std::make_unique<MemorySink>(&out), CaptureRecorder::Options{});
    const uint32_t iface = recorder.AddInterface("fuzz");
    recorder.RecordRecords(iface, 1, read.data(), complete, records);
    if (as_damaged && !read.empty()) {
      recorder.RecordDamaged(iface, 2, "cobs",
                             std::string_view(reinterpret_cast<const char*>(read.data()), read.size()));
    }
    if (!recorder.Close()) std::abort();
    const auto stats = recorder.Stats();
    if (stats[0].frames + stats[0].frames_lost != records) std::abort();
    if (stats[0].damaged != (as_damaged && !read.empty() ? 1u : 0u)) std::abort();
    packets = stats[0].frames + stats[0].damaged;
  }
  // Whole blocks, to the last byte; one packet block per packet written.
  uint64_t seen = 0;
  std::size_t at = 0;
  while (at + 12 <= out.size()) {
    const uint32_t len = U32(out, at + 4);
    if (len < 12 || len % 4 != 0 || at + len > out.size() || U32(out, at + len - 4) != len) {
      std::abort();
    }
    seen += U32(out, at) == 6;
    at += len;
  }
  if (at != out.size() || seen != packets) std::abort();
  return 0;
}
