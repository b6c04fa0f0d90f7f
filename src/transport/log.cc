#include <kavro_schema/transport/log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <utility>

namespace kavro_schema::transport {
namespace {

// The process-wide queue. Built on first use and never destroyed, so that a
// thread still logging while the process exits finds it intact.
struct LogQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<LogEntry> lines;   // guarded by mu; at most kLogQueueLines
  uint64_t lost_pending = 0;    // guarded by mu; since the last take
  uint64_t wake_generation = 0; // guarded by mu
  std::atomic<uint64_t> lost_total{0};
};

LogQueue& Queue() {
  static LogQueue* const queue = new LogQueue();
  return *queue;
}

std::atomic<bool> g_routed{false};

void Enqueue(LogLevel level, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LogQueue& q = Queue();
  try {
    LogEntry entry{level, std::string(line)};  // built before the lock
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.lines.size() < kLogQueueLines) {
        q.lines.push_back(std::move(entry));
      } else {
        ++q.lost_pending;
        q.lost_total.fetch_add(1, std::memory_order_relaxed);
      }
    }
  } catch (...) {
    // Out of memory for a log line: lose the line, never the caller.
    std::lock_guard<std::mutex> lock(q.mu);
    ++q.lost_pending;
    q.lost_total.fetch_add(1, std::memory_order_relaxed);
  }
  q.cv.notify_all();
}

}  // namespace

void LogLine(LogLevel level, std::string_view line) {
  if (g_routed.load(std::memory_order_relaxed)) {
    Enqueue(level, line);
    return;
  }
  // One insertion: std::cerr is unbuffered, so the line leaves in one write
  // and lines from two threads never interleave mid-line.
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void LogLineIfRouted(LogLevel level, std::string_view line) {
  if (g_routed.load(std::memory_order_relaxed)) Enqueue(level, line);
}

void RouteLogToQueue(bool routed) { g_routed.store(routed, std::memory_order_relaxed); }

bool LogRoutedToQueue() { return g_routed.load(std::memory_order_relaxed); }

LogTake TakeLogLines() {
  LogQueue& q = Queue();
  LogTake take;
  std::deque<LogEntry> lines;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    lines.swap(q.lines);
    take.lost = q.lost_pending;
    q.lost_pending = 0;
  }
  take.lines.reserve(lines.size());
  for (LogEntry& entry : lines) take.lines.push_back(std::move(entry));
  return take;
}

bool WaitForLogLines(int64_t timeout_ms) {
  LogQueue& q = Queue();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    generation = q.wake_generation;
  }
  return WaitForLogLines(timeout_ms, generation);
}

bool WaitForLogLines(int64_t timeout_ms, uint64_t since_generation) {
  LogQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  const auto pending = [&q] { return !q.lines.empty() || q.lost_pending != 0; };
  if (timeout_ms > 0) {
    q.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                  [&] { return pending() || q.wake_generation != since_generation; });
  }
  return pending();
}

void WakeLogWaiters() {
  LogQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    ++q.wake_generation;
  }
  q.cv.notify_all();
}

uint64_t LogWakeGeneration() {
  LogQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mu);
  return q.wake_generation;
}

uint64_t LogLinesLost() { return Queue().lost_total.load(std::memory_order_relaxed); }

}  // namespace kavro_schema::transport
