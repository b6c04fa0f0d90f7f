#include <kavro_schema/transport/clock_estimate.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kavro_schema::transport {

namespace {

// x truncated to an integer and clamped to +-limit (NaN as 0).
int64_t ClampToInt(double x, int64_t limit) {
  const double lim = static_cast<double>(limit);
  if (!(x > -lim)) return x < 0 ? -limit : 0;
  if (!(x < lim)) return limit;
  return static_cast<int64_t>(x);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// to - from as a double: near enough for a slope to act on, never an overflow.
double Span(int64_t from, int64_t to) {
  int64_t diff;
  if (!__builtin_sub_overflow(to, from, &diff)) return static_cast<double>(diff);
  return static_cast<double>(to) - static_cast<double>(from);
}

}  // namespace

// A saturated device time (a header time beyond the 64-bit range) stays at
// its end of the range, and one far from the line saturates rather than
// wrapping: host times keep the device times' order.
int64_t ClockSnapshot::HostTime(int64_t ts_ns) const {
  if (ts_ns == INT64_MIN || ts_ns == INT64_MAX) return ts_ns;
  const int64_t correction =
      ClampToInt(std::round(slope * Span(ref_ts_ns, ts_ns)), INT64_MAX / 2);
  return SaturatingAdd(SaturatingAdd(ts_ns, offset_ns), correction);
}

int64_t ClockEstimator::Line::At(int64_t ts_ns) const {
  // ref_d_ns is a sample's d, so both parts lie within +-kReadingLimitNs
  // and their sum fits.
  const int64_t along = ClampToInt(slope * Span(ref_ts_ns, ts_ns), kReadingLimitNs);
  return std::clamp(ref_d_ns + along, -kReadingLimitNs, kReadingLimitNs);
}

ClockEstimator::ClockEstimator(const Options& options)
    : options_(options), bucket_ns_(options.bucket_ns) {
  options_.max_buckets = std::max<std::size_t>(options_.max_buckets, 4);
  options_.bucket_ns = std::max<int64_t>(options_.bucket_ns, 1);
  options_.max_bucket_ns = std::max(options_.max_bucket_ns, options_.bucket_ns);
  bucket_ns_ = options_.bucket_ns;
  ring_.reserve(options_.max_buckets);
  scratch_.reserve(options_.max_buckets + 1);
}

void ClockEstimator::SetClocklessStreams(std::vector<uint32_t> stream_ids) {
  std::sort(stream_ids.begin(), stream_ids.end());
  stream_ids.erase(std::unique(stream_ids.begin(), stream_ids.end()), stream_ids.end());
  clockless_ = std::move(stream_ids);
}

bool ClockEstimator::IsClockless(uint32_t stream_id) const {
  return std::binary_search(clockless_.begin(), clockless_.end(), stream_id);
}

void ClockEstimator::Add(const wire::Message* messages, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const wire::Message& m = messages[i];
    Add(m.stream_id, wire::TimestampNs(m.ts_seconds, m.ts_nanos), m.rx_ns);
  }
}

void ClockEstimator::Add(const uint32_t* stream_ids, const int64_t* ts_ns, const int64_t* rx_ns,
                         std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) Add(stream_ids[i], ts_ns[i], rx_ns[i]);
}

void ClockEstimator::Clear() {
  PointsChanged();
  ring_.clear();
  bucket_ns_ = options_.bucket_ns;
  open_ = false;
  line_ = Line{};
  samples_ = 0;
  histogram_.fill(0);
  histogram_total_ = 0;
  latency_samples_ = 0;
  latency_min_ns_ = 0;
}

void ClockEstimator::Restart() {
  // Only an estimate that had begun is restarted: a first open is no restart.
  if (open_) ++restarts_;
  Clear();
}

void ClockEstimator::AddSample(int64_t ts_ns, int64_t rx_ns) {
  const int64_t d = rx_ns - ts_ns;
  if (open_) {
    // A clock that went back, or a delivery faster than the fastest so far
    // by more than any latency could explain: the device's clock jumped.
    // Inside the very first bucket the fastest so far may be one delivery
    // that a busy host held up (the first after an open often is), so a
    // faster one there only becomes the bucket's minimum, which is what a
    // restart would keep of that bucket anyway; a leap that carries the
    // device time past the bucket still restarts.
    const int64_t floor = line_.valid ? line_.At(ts_ns) : floor_d_ns_;
    const bool in_first_bucket = ring_.empty() && ts_ns < bucket_start_ns_ + bucket_ns_;
    if (ts_ns < max_ts_ns_ - options_.back_tolerance_ns ||
        (d < floor - options_.leap_tolerance_ns && !in_first_bucket)) {
      Restart();
    }
  }
  if (!open_) {
    open_ = true;
    bucket_start_ns_ = ts_ns;
    bucket_min_ = {ts_ns, d};
    max_ts_ns_ = ts_ns;
    floor_d_ns_ = d;
    PointsChanged();
  } else if (ts_ns >= bucket_start_ns_ + bucket_ns_) {
    CloseBucket();
    bucket_start_ns_ = ts_ns;
    bucket_min_ = {ts_ns, d};
    PointsChanged();
  } else if (d < bucket_min_.d_ns) {
    bucket_min_ = {ts_ns, d};
    PointsChanged();
  }
  if (ts_ns > max_ts_ns_) max_ts_ns_ = ts_ns;
  if (d < floor_d_ns_) floor_d_ns_ = d;
  ++samples_;
  // Latencies are read against a line of a few buckets at least: the first
  // ones, on a fraction of a second, tilt too much to measure by.
  if (ring_.size() >= kSettledBuckets) Record(d - line_.At(ts_ns));
}

void ClockEstimator::CloseBucket() {
  if (ring_.size() == options_.max_buckets) {
    if (bucket_ns_ < options_.max_bucket_ns) {
      // Twice as long buckets, half as many: the window doubles.
      std::size_t out = 0;
      for (std::size_t i = 0; i + 1 < ring_.size(); i += 2) {
        ring_[out++] = ring_[i].d_ns <= ring_[i + 1].d_ns ? ring_[i] : ring_[i + 1];
      }
      if (ring_.size() % 2 != 0) ring_[out++] = ring_.back();
      ring_.resize(out);
      bucket_ns_ = std::min(bucket_ns_ * 2, options_.max_bucket_ns);
    } else {
      ring_.erase(ring_.begin());
    }
  }
  ring_.push_back(bucket_min_);
  int64_t ignored = 0;
  line_ = Fit(ring_, &ignored);
}

ClockEstimator::Line ClockEstimator::Fit(const std::vector<Point>& points, int64_t* median_height) {
  *median_height = 0;
  Line line;
  if (points.size() < 2) return line;
  // Coordinates relative to the first point, in doubles: exact to 2^53 ns.
  const Point origin = points.front();
  auto x = [&](const Point& p) { return static_cast<double>(p.ts_ns - origin.ts_ns); };
  auto y = [&](const Point& p) { return static_cast<double>(p.d_ns - origin.d_ns); };
  double mean_x = 0;
  for (const Point& p : points) mean_x += x(p);
  mean_x /= static_cast<double>(points.size());
  // Lower convex hull (monotone chain); points are in time order, though two
  // streams' timestamps may interleave slightly, so sort a copy.
  std::vector<Point> sorted(points);
  std::sort(sorted.begin(), sorted.end(),
            [](const Point& a, const Point& b) { return a.ts_ns < b.ts_ns; });
  std::vector<Point> hull;
  hull.reserve(sorted.size());
  for (const Point& p : sorted) {
    while (hull.size() >= 2) {
      const Point& a = hull[hull.size() - 2];
      const Point& b = hull.back();
      // Drop b when it lies on or above the segment a-p.
      const double cross = (x(b) - x(a)) * (y(p) - y(a)) - (y(b) - y(a)) * (x(p) - x(a));
      if (cross <= 0) {
        hull.pop_back();
      } else {
        break;
      }
    }
    if (!hull.empty() && hull.back().ts_ns == p.ts_ns) {
      if (p.d_ns < hull.back().d_ns) hull.back() = p;
      continue;
    }
    hull.push_back(p);
  }
  line.valid = true;
  if (hull.size() < 2) {
    line.ref_ts_ns = hull.front().ts_ns;
    line.ref_d_ns = hull.front().d_ns;
    line.slope = 0;
  } else {
    std::size_t k = 0;
    while (k + 2 < hull.size() && x(hull[k + 1]) <= mean_x) ++k;
    const Point& a = hull[k];
    const Point& b = hull[k + 1];
    line.ref_ts_ns = a.ts_ns;
    line.ref_d_ns = a.d_ns;
    line.slope = static_cast<double>(b.d_ns - a.d_ns) / static_cast<double>(b.ts_ns - a.ts_ns);
  }
  std::vector<int64_t> heights;
  heights.reserve(points.size());
  for (const Point& p : points) {
    heights.push_back(p.d_ns - line.At(p.ts_ns));
  }
  std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2),
                   heights.end());
  *median_height = std::max<int64_t>(0, heights[heights.size() / 2]);
  return line;
}

void ClockEstimator::CollectPoints(std::vector<Point>* out) const {
  out->assign(ring_.begin(), ring_.end());
  if (open_) out->push_back(bucket_min_);
}

std::size_t ClockEstimator::BinOf(int64_t latency_ns) {
  if (latency_ns <= 0) return 0;
  const uint64_t v = static_cast<uint64_t>(latency_ns) >> kUnitShift;
  constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  if (v < kSub) return static_cast<std::size_t>(v);
  const int e = 63 - __builtin_clzll(v);  // >= kSubBits
  const std::size_t bin = static_cast<std::size_t>(e - kSubBits + 1) * kSub +
                          static_cast<std::size_t>((v >> (e - kSubBits)) & (kSub - 1));
  return std::min(bin, kBins - 1);
}

int64_t ClockEstimator::BinValue(std::size_t bin) {
  constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  if (bin < kSub) return static_cast<int64_t>(bin) << kUnitShift;
  const int e = static_cast<int>(bin / kSub) + kSubBits - 1;
  const uint64_t low = (kSub + bin % kSub) << (e - kSubBits);
  const uint64_t width = uint64_t{1} << (e - kSubBits);
  // The middle of the bin.
  return static_cast<int64_t>((low << kUnitShift) + ((width << kUnitShift) >> 1));
}

void ClockEstimator::Record(int64_t latency_ns) {
  if (latency_samples_ == 0 || latency_ns < latency_min_ns_) latency_min_ns_ = latency_ns;
  ++latency_samples_;
  ++histogram_[BinOf(latency_ns)];
  if (++histogram_total_ >= kDecayAt) {
    histogram_total_ = 0;
    for (uint64_t& count : histogram_) {
      count >>= 1;
      histogram_total_ += count;
    }
  }
}

ClockSnapshot ClockEstimator::Snapshot() const {
  ClockSnapshot s;
  s.samples = samples_;
  s.restarts = restarts_;
  if (!fitted_valid_) {
    CollectPoints(&scratch_);
    fitted_.line = Fit(scratch_, &fitted_.median_height);
    fitted_.first_ts_ns = scratch_.empty() ? 0 : scratch_.front().ts_ns;
    fitted_valid_ = true;
  }
  const Line& line = fitted_.line;
  if (line.valid) {
    s.valid = true;
    s.ref_ts_ns = max_ts_ns_;
    s.slope = line.slope;
    s.offset_ns = line.At(max_ts_ns_);
    s.drift_ppm = -line.slope / (1.0 + line.slope) * 1e6;
    s.window_ns = max_ts_ns_ - fitted_.first_ts_ns;
    s.uncertainty_ns = fitted_.median_height;
  }
  s.latency_samples = latency_samples_;
  s.latency_min_ns = latency_min_ns_;
  if (histogram_total_ > 0) {
    const uint64_t median_rank = (histogram_total_ + 1) / 2;
    const uint64_t p99_rank = histogram_total_ - histogram_total_ / 100;
    uint64_t seen = 0;
    bool median_set = false;
    for (std::size_t bin = 0; bin < kBins; ++bin) {
      seen += histogram_[bin];
      if (!median_set && seen >= median_rank) {
        s.latency_median_ns = BinValue(bin);
        median_set = true;
      }
      if (seen >= p99_rank) {
        s.latency_p99_ns = BinValue(bin);
        break;
      }
    }
  }
  return s;
}

}  // namespace kavro_schema::transport
