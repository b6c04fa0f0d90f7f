// The codec alone, in bytes per second, beside memcpy and memchr over the
// same buffer (the machine's limits for touching the bytes once):
//   CRC-16, COBS decode (general and zero-free), ExtractFrames and the same
//   decoder filling columns on streams of small and large frames, and the
//   cut + COBS + CRC work alone on those streams (the decoders' limit), and
//   the short-record path against the general decoder in the same rounds, and
//   the short-record decoder alone with and without PEXT.
// KAVRO_GENERAL_DECODER=1 sends every record of the column decoders through
// the general decoder (see README, Benchmarks).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <kavro_schema/codec/cobs.h>
#include <kavro_schema/codec/crc16.h>
#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/framing.h>

#include "codec/small_record.h"
#include "transport/columns_impl.h"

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
// About 4 MiB of framed messages with payloads of `payload_size` bytes;
// *count is the number of messages.
std::vector<uint8_t> FramedStream(std::size_t payload_size, uint32_t* count) {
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
  *count = seq;
  return stream;
}

void BM_ExtractFrames(benchmark::State& state) {
  uint32_t count = 0;
  const auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    buf = stream;
    benchmark::DoNotOptimize(kavro_schema::transport::ExtractFrames(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The same decoder delivering columns, into a new batch each time (its
// growth included), reading the stream where it lies.
void BM_DecodeToColumns(benchmark::State& state) {
  uint32_t count = 0;
  const auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  for (auto _ : state) {
    kavro_schema::transport::Columns columns;
    benchmark::DoNotOptimize(
        kavro_schema::transport::DecodeRecordsToColumns(stream.data(), stream.size(), &columns));
    benchmark::DoNotOptimize(columns.payloads());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The same, with every decoded message fed to a device clock estimate as the
// endpoint does: the estimate's cost per message beside the decoding's. The
// messages are given device times 1 us apart (a 16-byte stream at 1 M/s)
// arriving a few milliseconds late in chunks of 64, so that the estimate
// sees a clock and not one instant.
void BM_DecodeToColumnsWithClock(benchmark::State& state) {
  uint32_t count = 0;
  const auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  kavro_schema::transport::ClockEstimator estimator;
  int64_t shift = 0;
  for (auto _ : state) {
    kavro_schema::transport::Columns columns;
    benchmark::DoNotOptimize(
        kavro_schema::transport::DecodeRecordsToColumns(stream.data(), stream.size(), &columns));
    const uint32_t* ids = columns.stream_id();
    const int64_t* ts = columns.ts_ns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int64_t device_ns = ts[i] + shift + static_cast<int64_t>(i) * 1000;
      const int64_t chunk_end = ts[i] + shift + static_cast<int64_t>(i | 63) * 1000;
      estimator.Add(ids[i], device_ns, chunk_end + 3'000'000'000 + 2'000'000);
    }
    shift += static_cast<int64_t>(columns.size()) * 1000;
    benchmark::DoNotOptimize(columns.payloads());
  }
  benchmark::DoNotOptimize(estimator.Snapshot().offset_ns);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// What cutting, un-stuffing and checking the CRC of every record costs with
// nothing else: no header parse and no output. The limit for the decoders
// above on the same stream.
void BM_CutCobsCrcOnly(benchmark::State& state) {
  uint32_t count = 0;
  const auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    std::size_t good = 0;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const void* hit = std::memchr(stream.data() + pos, 0, stream.size() - pos);
      if (hit == nullptr) break;
      const auto z = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - stream.data());
      scratch.clear();
      kavro_schema::wire::CobsDecodeRecord(
          std::string_view(reinterpret_cast<const char*>(stream.data() + pos), z - pos),
          &scratch);
      const std::size_t n = scratch.size();
      const auto stored = static_cast<uint16_t>(scratch[n - 2] | (scratch[n - 1] << 8));
      good += kavro_schema::wire::Crc16(scratch.data(), n - 2) == stored;
      pos = z + 1;
    }
    benchmark::DoNotOptimize(good);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The column decoder as it runs (the short-record path where the processor
// allows it) against the general decoder alone, on the same stream, one
// after the other in every round, so that both see the same moment of a
// busy machine. Reported as counters: each one's messages per second of
// CPU time and their ratio.
// This thread's CPU time in seconds: on a shared machine the wall clock also
// counts the time other work held the CPU.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_ShortRecordAgainstGeneral(benchmark::State& state) {
  uint32_t count = 0;
  const auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  double fast_s = 0;
  double general_s = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    {
      kavro_schema::transport::Columns columns;
      benchmark::DoNotOptimize(kavro_schema::transport::DecodeRecordsToColumns(
          stream.data(), stream.size(), &columns));
      benchmark::DoNotOptimize(columns.payloads());
    }
    const double t1 = ThreadSeconds();
    {
      kavro_schema::transport::Columns columns;
      benchmark::DoNotOptimize(kavro_schema::transport::columns_impl::DecodeGeneral(
          stream.data(), stream.size(), &columns));
      benchmark::DoNotOptimize(columns.payloads());
    }
    const double t2 = ThreadSeconds();
    fast_s += t1 - t0;
    general_s += t2 - t1;
  }
  const double messages = static_cast<double>(state.iterations()) * count;
  state.counters["fast_msgs_per_s"] = messages / fast_s;
  state.counters["general_msgs_per_s"] = messages / general_s;
  state.counters["fast_vs_general"] = general_s / fast_s;
}

// The short-record decoder alone over every record of the stream, in the
// form this processor is given (PEXT where it runs in hardware) or in the
// adds-and-shifts form that the others run: what packing the header's
// varints without PEXT costs where PEXT is fast.
void BM_SmallRecords(benchmark::State& state, bool shifts) {
  namespace wire = kavro_schema::wire;
  if (!wire::SmallRecordPathAvailable()) {
    state.SkipWithError("the processor lacks what the short-record path needs");
    return;
  }
  uint32_t count = 0;
  auto stream = FramedStream(static_cast<std::size_t>(state.range(0)), &count);
  const std::size_t size = stream.size();
  stream.resize(size + wire::kSmallRecordReadPast, 0x55);  // room to read past the last
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < size; ++i) {
    if (stream[i] == 0) starts.push_back(i + 1);
  }
  const wire::SmallRecordDecoder decode =
      shifts ? &wire::DecodeSmallRecordShifts : wire::ChooseSmallRecordDecoder();
  alignas(16) uint8_t scratch[wire::kSmallRecordScratchBytes] = {};
  for (auto _ : state) {
    std::size_t taken = 0;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      wire::FrameView frame;
      taken += decode(stream.data() + starts[k], starts[k + 1] - starts[k] - 1, scratch, &frame);
      benchmark::DoNotOptimize(frame);
    }
    if (taken != count) state.SkipWithError("a record was declined");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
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
BENCHMARK(BM_DecodeToColumns)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_DecodeToColumnsWithClock)->Arg(16);
BENCHMARK(BM_CutCobsCrcOnly)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ShortRecordAgainstGeneral)->Arg(16);
BENCHMARK_CAPTURE(BM_SmallRecords, chosen, false)->Arg(16);
BENCHMARK_CAPTURE(BM_SmallRecords, shifts, true)->Arg(16);
BENCHMARK(BM_StreamCopy);

}  // namespace

BENCHMARK_MAIN();
