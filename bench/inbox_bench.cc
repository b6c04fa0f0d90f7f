// Throughput and wake-up latency of the message inbox.
//
//   throughput: one producer thread pushes small messages as fast as it can
//   while one consumer takes them with PopBatch; messages per second as the
//   consumer receives them, for a few batch limits.
//
//   column inbox: the same with the column path's inbox, the producer
//   pushing blocks of messages as the I/O thread does (one per read) and
//   handing over after every block or after every few, the consumer taking
//   with PopColumns: what a hand-over per read costs against one per burst.
//
//   wake-up latency: the consumer waits in PopBatch on an empty inbox; the
//   producer pushes one message and the time from just before Push to the
//   return of PopBatch is recorded. Percentiles over many samples.
//
// Run from a Release build: build/<dir>/bench/inbox_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include "transport/column_inbox.h"
#include <kavro_schema/transport/columns.h>
#include <kavro_schema/transport/message_inbox.h>

namespace {

using kavro_schema::transport::BatchMode;
using kavro_schema::transport::DropMode;
using kavro_schema::transport::kUnlimitedBytes;
using kavro_schema::transport::MessageInbox;
using kavro_schema::transport::WritePolicy;
using kavro_schema::wire::Message;
using kavro_schema::wire::Payload;
using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

WritePolicy ReaderPolicy(uint64_t max_depth) {
  return WritePolicy{DropMode::kDropOldest, BatchMode::kOneFrame, max_depth, kUnlimitedBytes, 0,
                     0};
}

void Throughput(uint64_t messages, uint64_t depth, unsigned long max_frames) {
  MessageInbox inbox(ReaderPolicy(depth));
  const Payload payload = Payload::Copy(std::string(64, 'x'));
  std::atomic<bool> all_pushed{false};
  uint64_t received = 0;
  uint64_t batches = 0;

  const auto start = Clock::now();
  std::thread consumer([&] {
    for (;;) {
      const bool done = all_pushed.load(std::memory_order_acquire);
      const std::vector<Message> batch = inbox.PopBatch(100, max_frames);
      received += batch.size();
      if (!batch.empty()) ++batches;
      if (batch.empty() && done) return;
    }
  });
  for (uint64_t seq = 0; seq < messages; ++seq) {
    Message m;
    m.seq = static_cast<uint32_t>(seq);
    m.payload = payload;
    inbox.Push(std::move(m));
  }
  const double push_s = std::chrono::duration<double>(Clock::now() - start).count();
  all_pushed.store(true, std::memory_order_release);
  consumer.join();
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "throughput  depth %8llu  max_frames %4lu : %6.2f M msg/s received, %6.2f M msg/s pushed, "
      "%llu dropped, mean batch %.1f\n",
      static_cast<unsigned long long>(depth), max_frames, received / total_s / 1e6,
      messages / push_s / 1e6, static_cast<unsigned long long>(inbox.dropped()),
      batches ? static_cast<double>(received) / batches : 0.0);
}

void ColumnThroughput(uint64_t messages, uint64_t depth, std::size_t block, int handover_every) {
  kavro_schema::transport::ColumnInbox inbox(depth);
  const std::string payload(64, 'x');
  std::atomic<bool> all_pushed{false};
  uint64_t received = 0;
  uint64_t batches = 0;

  const auto start = Clock::now();
  std::thread consumer([&] {
    for (;;) {
      const bool done = all_pushed.load(std::memory_order_acquire);
      const kavro_schema::transport::Columns batch = inbox.PopColumns(100, 0);
      received += batch.size();
      if (batch.size() != 0) ++batches;
      if (batch.size() == 0 && done) return;
    }
  });
  int blocks = 0;
  for (uint64_t seq = 0; seq < messages; seq += block) {
    kavro_schema::transport::Columns columns;
    columns.Reserve(block, block * payload.size());
    for (std::size_t i = 0; i < block; ++i) {
      columns.Append(1, static_cast<uint32_t>(seq + i), 0, 0, payload);
    }
    inbox.Push(std::move(columns));
    if (++blocks % handover_every == 0) inbox.HandOver();
  }
  inbox.HandOver();
  const double push_s = std::chrono::duration<double>(Clock::now() - start).count();
  all_pushed.store(true, std::memory_order_release);
  consumer.join();
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "columns     depth %8llu  block %4zu  hand-over every %2d blocks : %6.2f M msg/s received, "
      "%6.2f M msg/s pushed, %llu dropped, mean batch %.1f\n",
      static_cast<unsigned long long>(depth), block, handover_every, received / total_s / 1e6,
      messages / push_s / 1e6, static_cast<unsigned long long>(inbox.dropped()),
      batches ? static_cast<double>(received) / batches : 0.0);
}

void WakeLatency(int samples) {
  MessageInbox inbox(ReaderPolicy(16));
  std::atomic<int> ready{0};   // the consumer is about to wait for sample i
  std::atomic<int> served{0};  // the consumer has recorded sample i
  std::vector<int64_t> latency_ns(static_cast<std::size_t>(samples));

  std::thread consumer([&] {
    for (int i = 0; i < samples; ++i) {
      ready.store(i + 1, std::memory_order_release);
      const std::vector<Message> batch = inbox.PopBatch(1000, 0);
      const int64_t now = NowNs();
      latency_ns[static_cast<std::size_t>(i)] = batch.empty() ? -1 : now - batch[0].ts_seconds;
      served.store(i + 1, std::memory_order_release);
    }
  });
  for (int i = 0; i < samples; ++i) {
    // The producer yields rather than spins while it waits, so that on a
    // machine with few cores it never holds the CPU the consumer wakes on.
    while (ready.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
    // Give the consumer time to block in its wait, so that the sample is a
    // real wake-up and not a push that finds it still running.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    Message m;
    m.ts_seconds = NowNs();  // the push time, carried to the consumer
    inbox.Push(std::move(m));
    while (served.load(std::memory_order_acquire) != i + 1) std::this_thread::yield();
  }
  consumer.join();

  std::sort(latency_ns.begin(), latency_ns.end());
  const auto pct = [&](double p) {
    const std::size_t idx = static_cast<std::size_t>(p * (latency_ns.size() - 1));
    return latency_ns[idx] / 1000.0;
  };
  std::printf(
      "wake-up latency over %d samples: p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
      samples, pct(0.50), pct(0.90), pct(0.99), pct(1.0));
  if (latency_ns.front() < 0) std::printf("  (some waits timed out)\n");
}

}  // namespace

int main() {
  constexpr uint64_t kMessages = 2000000;
  std::printf("inbox_bench: 1 producer, 1 consumer, %llu messages of 64 payload bytes, %u cpus\n",
              static_cast<unsigned long long>(kMessages), std::thread::hardware_concurrency());
  // A depth the producer cannot fill measures the hand-over alone; a small
  // one, as a Reader would use, shows the cost of evicting under overload.
  for (const unsigned long max_frames : {0ul, 256ul, 16ul}) {
    Throughput(kMessages, kMessages, max_frames);
  }
  Throughput(kMessages, 1024, 0);
  Throughput(kMessages, 1024, 256);
  // Blocks of 64 messages, about one 4 KiB read of small messages.
  for (const int every : {1, 8}) ColumnThroughput(kMessages, kMessages, 64, every);
  ColumnThroughput(kMessages, 4096, 64, 1);
  WakeLatency(20000);
  return 0;
}
