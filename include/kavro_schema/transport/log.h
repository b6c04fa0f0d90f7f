// The log sink of the library: where its one-line reports go.
//
// Every line the library writes (damaged records, stall, recovery,
// congestion, the receive cap) goes through LogLine. By default a line goes
// to std::cerr (file descriptor 2) as one write, exactly as text. A program
// that embeds the library (the Python binding) may route lines instead to a
// bounded in-memory queue, process-wide, and deliver them itself from a
// thread of its own: the I/O thread never waits for a consumer, and a line
// that does not fit is counted as lost, never blocks.
//
// A few events (link lost, link reopened) are reported only to a program
// that asked for the queue: LogLineIfRouted drops them otherwise, so file
// descriptor 2 carries the same lines as it always has.
//
// Thread rules: every function here may be called from any thread at any
// time. Producers take the queue's mutex only to append one line (after
// building it), consumers only to move the queue out; no call ever waits for
// room. A line appended happens-before the TakeLogLines call that returns it.
#ifndef KAVRO_SCHEMA_TRANSPORT_LOG_H_
#define KAVRO_SCHEMA_TRANSPORT_LOG_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_schema::transport {

// Severity of a line. The values are those of Python's logging levels, so a
// binding can pass them on unchanged.
enum class LogLevel : int32_t {
  kInfo = 20,     // recovery, congestion cleared, link lost, link reopened
  kWarning = 30,  // damaged record, stall, congestion
  kError = 40,    // receive cap: an unfinished record thrown away
};

// One queued line.
struct KAVRO_SCHEMA_API LogEntry {
  LogLevel level = LogLevel::kInfo;
  std::string text;  // the line as on fd 2, without its trailing line feed
};

// Lines the queue holds at most; further lines are counted as lost.
inline constexpr std::size_t kLogQueueLines = 1024;

// Writes `line` (which ends with a line feed) to std::cerr with one
// insertion, or, while routed to the queue, appends it (line feed removed)
// with `level`. Never throws; costs one relaxed atomic load when not routed,
// beyond the write itself.
KAVRO_SCHEMA_API void LogLine(LogLevel level, std::string_view line);

// As LogLine while routed to the queue; otherwise does nothing. For events
// that fd 2 never carries.
KAVRO_SCHEMA_API void LogLineIfRouted(LogLevel level, std::string_view line);

// Switches every later line to the queue (true) or back to std::cerr
// (false). Lines already queued stay there for TakeLogLines.
KAVRO_SCHEMA_API void RouteLogToQueue(bool routed);
KAVRO_SCHEMA_API bool LogRoutedToQueue();

// What a consumer takes at once: the queued lines, oldest first, and how
// many lines did not fit since the previous take.
struct KAVRO_SCHEMA_API LogTake {
  std::vector<LogEntry> lines;
  uint64_t lost = 0;
};

// Moves the queued lines out and resets the lost count since the previous
// take (LogLinesLost keeps the running total). Cheap: a swap under the lock.
KAVRO_SCHEMA_API LogTake TakeLogLines();

// Waits until a line is queued, a loss is pending, WakeLogWaiters is called
// or `timeout_ms` passes (0 or less: does not wait). Returns true when lines
// or a loss are pending. Meant for a delivery thread that holds no other
// lock (a Python thread with the interpreter lock released).
KAVRO_SCHEMA_API bool WaitForLogLines(int64_t timeout_ms);

// Ends every WaitForLogLines in progress, for a delivery thread that should
// stop or look at its own state.
KAVRO_SCHEMA_API void WakeLogWaiters();

// How many times WakeLogWaiters has been called. A delivery thread reads it
// before it looks at its own state and hands it to the wait below, so that a
// wake given between the look and the wait ends the wait at once instead of
// being missed.
KAVRO_SCHEMA_API uint64_t LogWakeGeneration();

// As WaitForLogLines, and also returns at once once WakeLogWaiters has been
// called since LogWakeGeneration returned `since_generation`.
KAVRO_SCHEMA_API bool WaitForLogLines(int64_t timeout_ms, uint64_t since_generation);

// Lines that did not fit the queue since the process started; never reset.
KAVRO_SCHEMA_API uint64_t LogLinesLost();

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_LOG_H_
