// The running totals of one endpoint, and the counter type they are kept in.
//
// An endpoint counts what happens to its link where it happens: opens and
// losses, the watchdog's actions, traffic in each direction, damaged records,
// stalls and congestion, and messages refused on the way out. Counters()
// copies them into a LinkCounters, a plain value that a binding can turn
// into its own snapshot type field by field. Counters start at 0 when the
// endpoint is built and are never reset, by Stop and Start neither.
#ifndef KAVRO_SCHEMA_TRANSPORT_LINK_COUNTERS_H_
#define KAVRO_SCHEMA_TRANSPORT_LINK_COUNTERS_H_

#include <kavro_schema/export.h>
#include <atomic>
#include <cstdint>
#include <string>

namespace kavro_schema::transport {

// A running total written by one thread at a time and read by any. The
// writer adds with a relaxed load and store, not a locked read-modify-write:
// as cheap as a plain increment. A reader sees some recent value; nothing
// else is ordered by it.
class KAVRO_SCHEMA_API OwnedCounter {
 public:
  void Add(uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// One copy of an endpoint's counters. Each field is read on its own, so
// fields may differ by what happened during the copy; on an idle link they
// agree (records_received equals the sum over the stream tally).
struct KAVRO_SCHEMA_API LinkCounters {
  // Link state.
  bool connected = false;  // a descriptor is open now
  std::string usb_state;   // the USB gadget state of the last poll; "" when none was read
  uint64_t opens = 0;            // descriptors taken as the link, the first included
  uint64_t links_lost = 0;       // drops after a read or write failure, hang-up or peer close
  uint64_t reopen_attempts = 0;  // opener calls after the constructor's
  uint64_t reopen_failures = 0;  // of those, calls that left the link closed
  // Watchdog requests to drop and reopen the device, by reason.
  uint64_t watchdog_configured_edge = 0;
  uint64_t watchdog_stuck_writes = 0;
  uint64_t watchdog_retry_absent = 0;
  // Opens refused because another descriptor held the device's exclusive
  // lock (a serial endpoint with SerialOptions::exclusive).
  uint64_t port_busy = 0;

  // Received.
  uint64_t bytes_received = 0;    // raw bytes read from the descriptor
  uint64_t records_received = 0;  // good messages decoded, before any consumer's bound
  uint64_t damaged_cobs = 0;
  uint64_t damaged_too_short = 0;
  uint64_t damaged_header_len = 0;
  uint64_t damaged_crc = 0;
  uint64_t damaged_header = 0;
  uint64_t oversize_records = 0;  // unfinished records thrown away at the receive cap
  uint64_t oversize_bytes = 0;    // their bytes, up to and including the delimiter

  // Sent: frames (and their bytes) fully written, per lane.
  uint64_t frames_written_control = 0;
  uint64_t frames_written_bulk = 0;
  uint64_t bytes_written_control = 0;
  uint64_t bytes_written_bulk = 0;
  // Frames waiting to be written now, per lane (the one being written not
  // counted): a level, not a running total.
  uint64_t queued_control = 0;
  uint64_t queued_bulk = 0;

  // Link health.
  uint64_t stalls = 0;                      // stalls declared
  uint64_t recoveries = 0;                  // stalls ended by progress
  uint64_t congestion_events = 0;           // passes that found new bulk-lane evictions
  uint64_t keyframes_only_activations = 0;  // the keyframes-only gate turned on from off

  // Messages refused or discarded on the way out.
  uint64_t door_dropped = 0;      // refused by the stall door
  uint64_t gate_shed = 0;         // shed at the keyframes-only gate
  uint64_t evicted_control = 0;   // dropped by the control lane's bound
  uint64_t evicted_bulk = 0;      // dropped by the bulk lane's bound or age
  uint64_t bad_lane_dropped = 0;  // lane neither 0 nor 1

  uint64_t damaged() const {
    return damaged_cobs + damaged_too_short + damaged_header_len + damaged_crc + damaged_header;
  }
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_LINK_COUNTERS_H_
