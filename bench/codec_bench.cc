// The codec alone, in bytes per second, beside memcpy and memchr over the
// same buffer (the machine's limits for touching the bytes once):
//   CRC-16, COBS decode (general and zero-free), ExtractFrames on streams of
//   small and large frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cobs.h"
#include "codec/crc16.h"
#include "codec/frame.h"
#include "transport/framing.h"

namespace {

using kavro_schema::wire::Message;

std::vector<uint8_t> Payload(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
  return v;
}

std::string_view View(const std::vector<uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = Payload(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memchr(benchmark::State& state) {
  auto src = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto& b : src) b |= 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(src.data(), 0, src.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16(benchmark::State& state) {
  const auto src = Payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kavro_schema::wire::Crc16(src.data(), src.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// `decode` is CobsDecode or its zero-free variant CobsDecodeRecord.
void BM_CobsDecode(benchmark::State& state,
                   bool (*decode)(std::string_view, std::vector<uint8_t>*)) {
  const auto src = Payload(static_cast<std::size_t>(state.range(0)));
  const auto stuffed = kavro_schema::wire::CobsEncode(View(src));
  std::vector<uint8_t> out;
  out.reserve(src.size() + 1);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(decode(View(stuffed), &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A stream of frames with the given payload size, about 4 MiB in all.
void BM_ExtractFrames(benchmark::State& state) {
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  const auto payload = Payload(payload_size);
  std::vector<uint8_t> stream;
  uint32_t seq = 0;
  while (stream.size() < (4u << 20)) {
    Message m;
    m.stream_id = 3;
    m.seq = seq++;
    m.ts_seconds = 1700000000;
    m.ts_nanos = 123456789;
    m.payload = kavro_schema::wire::Payload::Copy(View(payload));
    const auto framed = kavro_schema::transport::EncodeFramed(m);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    buf = stream;
    benchmark::DoNotOptimize(kavro_schema::transport::ExtractFrames(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * seq);
}

// Copying the stream once, as ExtractFrames' caller does above.
void BM_StreamCopy(benchmark::State& state) {
  const auto stream = Payload(4u << 20);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    buf = stream;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Memchr)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Crc16)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_CobsDecode, general, kavro_schema::wire::CobsDecode)
    ->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_CobsDecode, zero_free, kavro_schema::wire::CobsDecodeRecord)
    ->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_ExtractFrames)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_StreamCopy);

}  // namespace

BENCHMARK_MAIN();
