// Python snapshots of native counters: the frozen dataclasses of
// kavro_schema.stats, built field by field from the transport's plain values.
#ifndef KAVRO_SCHEMA_PYTHON_SNAPSHOTS_H_
#define KAVRO_SCHEMA_PYTHON_SNAPSHOTS_H_

#include <pybind11/pybind11.h>

#include <cstdint>

#include <kavro_schema/transport/clock_estimate.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link_counters.h>
#include <kavro_schema/transport/stream_tally.h>

namespace kavro_schema::binding {

namespace py = pybind11;

// {stream_id: StreamStats} for every tracked stream of `snapshot`.
py::dict StreamStatsDict(const transport::StreamTallySnapshot& snapshot);

// A LinkStats from an endpoint's counters, its stream tally's untracked
// bucket, the inbox's drop count, the packets its recording could not keep
// and the process's lost log lines.
py::object MakeLinkStats(const transport::LinkCounters& counters,
                         const transport::StreamTallySnapshot& streams, uint64_t inbox_dropped,
                         uint64_t recording_lost = 0);

// The figures of a StreamDecoder, as a DecoderStats.
struct DecoderFigures {
  uint64_t bytes_fed = 0;
  uint64_t bytes_pending = 0;
  transport::DecodeTally tally;
  uint64_t oversize_records = 0;
  uint64_t oversize_bytes = 0;
  uint64_t unfinished_records = 0;
  uint64_t unfinished_bytes = 0;
};
py::object MakeDecoderStats(const DecoderFigures& figures,
                            const transport::StreamTallySnapshot& streams);

// A ClockEstimate from an estimate's snapshot.
py::object MakeClockEstimate(const transport::ClockSnapshot& clock);

}  // namespace kavro_schema::binding

#endif  // KAVRO_SCHEMA_PYTHON_SNAPSHOTS_H_
