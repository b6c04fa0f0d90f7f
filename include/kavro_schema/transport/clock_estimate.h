// The device's clock on the host's: an estimate of the offset and drift
// between the timestamps a device puts in its messages (ts_ns) and the
// host's wall clock when they arrive (rx_ns), and of the link's latency.
//
// Every arrival satisfies rx_ns = host_time(ts_ns) + latency with a latency
// that is never negative and sometimes large (USB scheduling, a busy host).
// So d = rx_ns - ts_ns lies on or above a line, host_time(ts) - ts, whose
// intercept is the offset and whose slope is the drift; the samples with the
// least latency mark it. The estimate is that lower envelope:
//
//   - Per message only the minimum of d within a short bucket of device time
//     is kept (one subtraction and a compare), so a busy link costs nothing
//     measurable. Buckets go into a ring of at most max_buckets; when the
//     ring is full, neighbours are merged (the minimum of two minima) and the
//     bucket length doubles, up to max_bucket_ns, after which the oldest
//     bucket falls out. Memory is fixed whatever the run's length, and the
//     window grows from a second to minutes as the estimate settles.
//   - The line is the one of least total height under the bucket minima
//     (minimise sum(y_i - line(x_i)) with every y_i >= line(x_i)): the edge
//     of their lower convex hull above the mean of their times. It rests on
//     the two fastest deliveries around the window's centre, so a latency
//     tail however long never lifts it, and unlike a least-squares line
//     through the minima it is not biased by how fast the typical bucket
//     minimum is. It is refitted when a bucket closes (O(max_buckets)).
//   - The clock restarts when the device's clock jumps: ts_ns going back by
//     more than back_tolerance_ns (a reset, a reboot), or a sample below the
//     line by more than leap_tolerance_ns (a latency below zero: the device
//     clock leapt forward), except inside the first bucket, where the
//     fastest delivery so far may be a first one held up on the host. The
//     owner restarts it when the link reopens.
//   - Latency (rx_ns - host_time(ts_ns)) of every message once the line
//     rests on kSettledBuckets buckets goes into a log-linear histogram (8 bins per octave from 64 ns,
//     about 6 % resolution), whose counts halve every 2^20 samples, so that
//     its median and 99th percentile follow the recent link.
//
// The offset necessarily includes the link's least latency: only the sum is
// observable from one direction, so latencies are measured from the fastest
// delivery and the minimum is near zero.
//
// Messages whose ts_ns is 0 carry no clock and are left out, as are those of
// the streams named by SetClocklessStreams and those whose receive time is
// not known (rx_ns 0: bytes decoded from a buffer).
//
// Not thread-safe: one owner calls Add, Restart and Snapshot (the endpoint
// does so under a mutex of its own).
#ifndef KAVRO_SCHEMA_TRANSPORT_CLOCK_ESTIMATE_H_
#define KAVRO_SCHEMA_TRANSPORT_CLOCK_ESTIMATE_H_

#include <kavro_schema/export.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kavro_schema/codec/frame.h>

namespace kavro_schema::transport {

// The line and figures of an estimate at one moment.
struct KAVRO_SCHEMA_API ClockSnapshot {
  bool valid = false;         // false until two buckets of samples exist
  int64_t ref_ts_ns = 0;      // the newest device time seen: offset_ns holds there
  int64_t offset_ns = 0;      // host_time(ref_ts_ns) - ref_ts_ns
  double slope = 0.0;         // d(offset) / d(device time)
  double drift_ppm = 0.0;     // how much faster the device clock runs than the host's
  uint64_t samples = 0;       // messages the estimate has used since it (re)started
  int64_t window_ns = 0;      // device time spanned by the buckets the line rests on
  int64_t uncertainty_ns = 0; // median height of the bucket minima above the line
  uint64_t restarts = 0;      // clock jumps and reopenings so far, never reset
  uint64_t latency_samples = 0;  // in the latency histogram (decays)
  int64_t latency_min_ns = 0;    // since the (re)start, from the line of the moment
  int64_t latency_median_ns = 0;
  int64_t latency_p99_ns = 0;

  // The device time ts_ns on the host's wall clock. Meaningful when valid.
  int64_t HostTime(int64_t ts_ns) const;
};

class KAVRO_SCHEMA_API ClockEstimator {
 public:
  struct Options {
    int64_t bucket_ns = 100'000'000;        // first bucket length of device time
    int64_t max_bucket_ns = 1'600'000'000;  // longest bucket (window = max_buckets of these)
    std::size_t max_buckets = 128;          // at least 4
    int64_t back_tolerance_ns = 100'000'000;  // ts_ns going back further restarts
    int64_t leap_tolerance_ns = 20'000'000;   // d below the line by more restarts
  };

  ClockEstimator() : ClockEstimator(Options{}) {}
  explicit ClockEstimator(const Options& options);

  // Streams whose ts_ns is not a clock; their messages are left out.
  void SetClocklessStreams(std::vector<uint32_t> stream_ids);

  // One sample. A compare or two and a histogram increment; a refit of the
  // line (O(max_buckets)) when it closes a bucket.
  // A saturated ts_ns (INT64_MIN or INT64_MAX: a header time beyond the
  // 64-bit range) is no clock reading and is left out too, as is any time
  // 2^62 ns (146 years) or more from the epoch on either clock, or a pair
  // that far apart: no device or host clock reads so, and the estimate's
  // arithmetic stays clear of the 64-bit range.
  void Add(uint32_t stream_id, int64_t ts_ns, int64_t rx_ns) {
    if (ts_ns == 0 || !IsReading(ts_ns, rx_ns) ||
        (!clockless_.empty() && IsClockless(stream_id))) {
      return;
    }
    AddSample(ts_ns, rx_ns);
  }
  // A batch of messages that arrived at rx_ns (their own rx_ns when 0).
  void Add(const wire::Message* messages, std::size_t count);
  // Columns: count messages, each with its stream id, ts_ns and rx_ns.
  void Add(const uint32_t* stream_ids, const int64_t* ts_ns, const int64_t* rx_ns,
           std::size_t count);

  // Forgets every sample: the next one starts a new estimate. Counts a
  // restart when there was anything to forget.
  void Restart();

  // The line as it stands, the open bucket included. O(max_buckets).
  ClockSnapshot Snapshot() const;

 private:
  struct Point {
    int64_t ts_ns;
    int64_t d_ns;  // rx_ns - ts_ns
  };
  struct Line {
    bool valid = false;
    int64_t ref_ts_ns = 0;
    int64_t ref_d_ns = 0;
    double slope = 0.0;
    // In integers around the reference: d is near 1.8e18 for a device that
    // counts from its boot, where a double resolves only 256 ns.
    // Kept within +-kReadingLimitNs (an extrapolation far from the points
    // saturates), so that sums and differences with samples cannot overflow.
    int64_t At(int64_t ts_ns) const;
  };
  static constexpr int kSubBits = 3;  // 8 bins per octave
  static constexpr int kUnitShift = 6;  // 64 ns
  static constexpr std::size_t kBins = 320;
  static constexpr uint64_t kDecayAt = uint64_t{1} << 20;
  static constexpr std::size_t kSettledBuckets = 8;

  static constexpr int64_t kReadingLimitNs = int64_t{1} << 62;
  static bool IsReading(int64_t ts_ns, int64_t rx_ns) {
    if (ts_ns <= -kReadingLimitNs || ts_ns >= kReadingLimitNs) return false;
    if (rx_ns <= 0 || rx_ns >= kReadingLimitNs) return false;
    const int64_t d = rx_ns - ts_ns;  // |d| < 2^63: no overflow
    return d > -kReadingLimitNs && d < kReadingLimitNs;
  }
  bool IsClockless(uint32_t stream_id) const;
  void AddSample(int64_t ts_ns, int64_t rx_ns);
  void CloseBucket();
  void Clear();
  // The line of least total height under `points` (ordered by time), and
  // the median height of the points above it.
  static Line Fit(const std::vector<Point>& points, int64_t* median_height);
  void CollectPoints(std::vector<Point>* out) const;
  void Record(int64_t latency_ns);
  static std::size_t BinOf(int64_t latency_ns);
  static int64_t BinValue(std::size_t bin);

  // The line Snapshot fits, kept until the points under it change (a
  // bucket closes, the open bucket's minimum moves, a restart): a consumer
  // that asks for the estimate with every batch then pays the fit a few
  // times a bucket, not every time, and holds its owner's lock that much
  // less. Computed from the same points, so the snapshot is the same.
  struct Fitted {
    Line line;
    int64_t median_height = 0;
    int64_t first_ts_ns = 0;  // of the oldest point
  };
  void PointsChanged() { fitted_valid_ = false; }

  Options options_;
  mutable bool fitted_valid_ = false;
  mutable Fitted fitted_;
  std::vector<uint32_t> clockless_;  // sorted
  std::vector<Point> ring_;          // closed buckets' minima, oldest first, at most max_buckets
  int64_t bucket_ns_;
  bool open_ = false;                // a bucket is collecting
  int64_t bucket_start_ns_ = 0;
  Point bucket_min_{0, 0};
  int64_t max_ts_ns_ = 0;
  int64_t floor_d_ns_ = 0;           // least d so far, until a line exists
  Line line_;
  uint64_t samples_ = 0;
  uint64_t restarts_ = 0;
  std::array<uint64_t, kBins> histogram_{};
  uint64_t histogram_total_ = 0;
  uint64_t latency_samples_ = 0;
  int64_t latency_min_ns_ = 0;
  mutable std::vector<Point> scratch_;
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_CLOCK_ESTIMATE_H_
