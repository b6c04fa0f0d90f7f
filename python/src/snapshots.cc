/*
 * Turns plain native counters into the Python classes of kavro_schema.stats. The callers pass in
 * finished snapshots, and each builder copies the fields across by name, then calls the class with
 * them as keyword arguments. Nothing here locks or keeps state, so a caller such as StreamDecoder
 * takes its snapshot under its own mutex and calls in afterwards. The interpreter lock must be
 * held throughout, since every builder creates Python objects.
 */
#include "snapshots.h"

#include <kavro_schema/transport/log.h>

namespace kavro_schema::binding {
namespace {

// The snapshot classes live in Python (frozen dataclasses: attribute access,
// a readable repr, as_dict); looked up at each call, which costs little next
// to building the snapshot and keeps no Python object alive in static storage.
py::object StatsClass(const char* name) {
  // After the first import this is a lookup in Python's module table. A failed import or a missing
  // class surfaces as a Python exception.
  return py::module_::import("kavro_schema.stats").attr(name);
}

}  // namespace

// The class is looked up once, before the loop, and shared by all entries. A snapshot without
// streams gives an empty dict.
py::dict StreamStatsDict(const transport::StreamTallySnapshot& snapshot) {
  const py::object cls = StatsClass("StreamStats");
  py::dict result;
  for (const transport::StreamStats& s : snapshot.streams) {
    result[py::int_(s.stream_id)] =
        cls(py::arg("stream_id") = s.stream_id, py::arg("messages") = s.messages,
            py::arg("payload_bytes") = s.payload_bytes, py::arg("first_seq") = s.first_seq,
            py::arg("last_seq") = s.last_seq, py::arg("missing") = s.missing,
            py::arg("out_of_order") = s.out_of_order, py::arg("duplicates") = s.duplicates,
            py::arg("restarts") = s.restarts);
  }
  return result;
}

py::object MakeLinkStats(const transport::LinkCounters& c,
                         const transport::StreamTallySnapshot& streams, uint64_t inbox_dropped,
                         uint64_t recording_lost) {
  // Each key must match a parameter of the Python class: an unknown name makes the call at the end
  // raise TypeError. A field added or renamed on one side has to change on the other.
  py::dict kw;
  kw["connected"] = c.connected;
  kw["usb_state"] = py::str(c.usb_state);
  kw["opens"] = c.opens;
  kw["links_lost"] = c.links_lost;
  kw["reopen_attempts"] = c.reopen_attempts;
  kw["reopen_failures"] = c.reopen_failures;
  kw["watchdog_configured_edge"] = c.watchdog_configured_edge;
  kw["watchdog_stuck_writes"] = c.watchdog_stuck_writes;
  kw["watchdog_retry_absent"] = c.watchdog_retry_absent;
  kw["port_busy"] = c.port_busy;
  kw["bytes_received"] = c.bytes_received;
  kw["records_received"] = c.records_received;
  kw["damaged_cobs"] = c.damaged_cobs;
  kw["damaged_too_short"] = c.damaged_too_short;
  kw["damaged_header_len"] = c.damaged_header_len;
  kw["damaged_crc"] = c.damaged_crc;
  kw["damaged_header"] = c.damaged_header;
  kw["oversize_records"] = c.oversize_records;
  kw["oversize_bytes"] = c.oversize_bytes;
  kw["frames_written_control"] = c.frames_written_control;
  kw["frames_written_bulk"] = c.frames_written_bulk;
  kw["bytes_written_control"] = c.bytes_written_control;
  kw["bytes_written_bulk"] = c.bytes_written_bulk;
  kw["queued_control"] = c.queued_control;
  kw["queued_bulk"] = c.queued_bulk;
  kw["stalls"] = c.stalls;
  kw["recoveries"] = c.recoveries;
  kw["congestion_events"] = c.congestion_events;
  kw["keyframes_only_activations"] = c.keyframes_only_activations;
  kw["door_dropped"] = c.door_dropped;
  kw["gate_shed"] = c.gate_shed;
  kw["evicted_control"] = c.evicted_control;
  kw["evicted_bulk"] = c.evicted_bulk;
  kw["bad_lane_dropped"] = c.bad_lane_dropped;
  // From here on the figures come from outside `c`: the caller's two counts, the stream tally and
  // the log.
  kw["inbox_dropped"] = inbox_dropped;
  kw["untracked_messages"] = streams.untracked_messages;
  kw["untracked_bytes"] = streams.untracked_bytes;
  // Read at this moment and for the whole process, so two links can report the same lost lines; do
  // not add them up across links.
  kw["log_lines_lost"] = transport::LogLinesLost();
  kw["recording_lost"] = recording_lost;
  return StatsClass("LinkStats")(**kw);
}

py::object MakeDecoderStats(const DecoderFigures& f,
                            const transport::StreamTallySnapshot& streams) {
  py::dict kw;
  kw["bytes_fed"] = f.bytes_fed;
  // A current level, not a running total: StreamDecoder fills it with the length of the record it
  // still holds, and it falls back to 0 once that record is completed or flushed.
  kw["bytes_pending"] = f.bytes_pending;
  kw["records_received"] = f.tally.records;
  kw["damaged_cobs"] = f.tally.damaged_cobs;
  kw["damaged_too_short"] = f.tally.damaged_too_short;
  kw["damaged_header_len"] = f.tally.damaged_header_len;
  kw["damaged_crc"] = f.tally.damaged_crc;
  kw["damaged_header"] = f.tally.damaged_header;
  // With a cap of 10, 12 pending bytes count as one record and 12 bytes. If 3 more are skipped up
  // to and including the delimiter, the bytes become 15 and the records stay at 1.
  kw["oversize_records"] = f.oversize_records;
  kw["oversize_bytes"] = f.oversize_bytes;
  // Raised by a flush or close that drops something: 5 pending bytes add 1 here and 5 to the
  // bytes, while an empty flush adds nothing.
  kw["unfinished_records"] = f.unfinished_records;
  kw["unfinished_bytes"] = f.unfinished_bytes;
  kw["untracked_messages"] = streams.untracked_messages;
  kw["untracked_bytes"] = streams.untracked_bytes;
  return StatsClass("DecoderStats")(**kw);
}

// The other fields are copied whatever `valid` says, so users of the result must look at that flag
// themselves.
py::object MakeClockEstimate(const transport::ClockSnapshot& c) {
  py::dict kw;
  kw["valid"] = c.valid;
  kw["offset_ns"] = c.offset_ns;
  kw["drift_ppm"] = c.drift_ppm;
  kw["samples"] = c.samples;
  // The one field converted to seconds; the cast comes first to keep the fraction, so
  // 2,500,000,000 ns becomes about 2.5.
  kw["window_s"] = static_cast<double>(c.window_ns) * 1e-9;
  kw["uncertainty_ns"] = c.uncertainty_ns;
  kw["latency_min_ns"] = c.latency_min_ns;
  kw["latency_median_ns"] = c.latency_median_ns;
  kw["latency_p99_ns"] = c.latency_p99_ns;
  kw["latency_samples"] = c.latency_samples;
  kw["restarts"] = c.restarts;
  kw["ref_ts_ns"] = c.ref_ts_ns;
  kw["slope"] = c.slope;
  return StatsClass("ClockEstimate")(**kw);
}

}  // namespace kavro_schema::binding
