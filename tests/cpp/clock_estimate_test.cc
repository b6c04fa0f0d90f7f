#include <kavro_schema/transport/clock_estimate.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kavro_schema::transport {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kUs = 1'000;
constexpr int64_t kS = 1'000'000'000;

// A device whose clock runs `drift_ppm` faster than the host's and reads
// `offset_ns` behind it at the start, sending at `rate_hz` over a link whose
// latency is exponential with median `median_ns`, plus a share `tail` of
// deliveries delayed uniformly between 5 and 50 ms. Deterministic.
class Device {
 public:
  Device(double drift_ppm, int64_t offset_ns, int64_t median_ns, double tail)
      : drift_(drift_ppm * 1e-6), median_ns_(median_ns), tail_(tail) {
    Reset(kHost0 - offset_ns);
  }

  // The device's clock reads `ts_ns` now.
  void Reset(int64_t ts_ns) {
    base_host_ = host_;
    base_ts_ = ts_ns;
  }
  int64_t Ts() const {
    return base_ts_ + static_cast<int64_t>(std::llround(static_cast<double>(host_ - base_host_) *
                                                        (1.0 + drift_)));
  }
  // The host time at which the device clock read ts_ns (the truth).
  int64_t TruthHost(int64_t ts_ns) const {
    return base_host_ +
           static_cast<int64_t>(std::llround(static_cast<double>(ts_ns - base_ts_) / (1.0 + drift_)));
  }
  int64_t Latency() {
    const double u = Uniform();
    if (u < tail_) return 5 * kMs + static_cast<int64_t>(Uniform() * 45.0 * kMs);
    return static_cast<int64_t>(-std::log(1.0 - Uniform()) / std::log(2.0) *
                                static_cast<double>(median_ns_));
  }
  void Advance(int64_t ns) { host_ += ns; }
  int64_t host() const { return host_; }

  // Sends for `duration_ns` at `rate_hz` on `stream`, into `estimator`.
  void Run(ClockEstimator* estimator, int64_t duration_ns, double rate_hz, uint32_t stream = 1) {
    const auto step = static_cast<int64_t>(1e9 / rate_hz);
    for (int64_t t = 0; t < duration_ns; t += step) {
      estimator->Add(stream, Ts(), host_ + Latency());
      Advance(step);
    }
  }

 private:
  static constexpr int64_t kHost0 = 1'800'000'000 * kS;
  double Uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

  double drift_;
  int64_t median_ns_;
  double tail_;
  int64_t host_ = kHost0;
  int64_t base_host_ = 0;
  int64_t base_ts_ = 0;
  uint64_t state_ = 0x9E3779B97F4A7C15u;
};

enum class Event { kNone, kReset, kLeap, kReopen, kClocklessStream, kZeroStream };

struct SeriesCase {
  const char* name;
  double drift_ppm;
  int64_t offset_ns;
  int64_t median_ns;
  double tail;
  double rate_hz;
  int64_t before_ns;  // run before the event
  Event event;
  int64_t after_ns;   // run after it
  int64_t max_error_ns;    // host time of the newest frame
  double max_drift_error_ppm;
  uint64_t restarts;
};

TEST(ClockEstimatorTest, FollowsTheTruth) {
  const SeriesCase kCases[] = {
      {"+50 ppm, 3 s, long tail, 100 Hz, 10 s", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS,
       Event::kNone, 0, 100 * kUs, 2, 0},
      {"a device counting from its boot 5 s ago", 50, 1'800'000'000 * kS - 5 * kS, 200 * kUs, 0.01,
       100, 10 * kS, Event::kNone, 0, 100 * kUs, 2, 0},
      {"-80 ppm, device ahead by 5 s", -80, -5 * kS, 200 * kUs, 0.01, 100, 10 * kS, Event::kNone, 0,
       100 * kUs, 2, 0},
      {"a fifth of deliveries late", 30, 1 * kS, 200 * kUs, 0.2, 100, 10 * kS, Event::kNone, 0,
       100 * kUs, 2, 0},
      {"slow stream: 10 Hz for a minute", 50, 3 * kS, 200 * kUs, 0.01, 10, 60 * kS, Event::kNone, 0,
       100 * kUs, 2, 0},
      {"an hour: the window stops growing", 20, 2 * kS, 200 * kUs, 0.01, 100, 3600 * kS,
       Event::kNone, 0, 100 * kUs, 1, 0},
      {"reset to zero, right again 2 s later", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS,
       Event::kReset, 2 * kS, 100 * kUs, 20, 1},
      {"a leap forward of a minute", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS, Event::kLeap,
       2 * kS, 100 * kUs, 20, 1},
      {"reopened", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS, Event::kReopen, 2 * kS, 100 * kUs, 20,
       1},
      {"a stream whose ts_ns is a counter, left out", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS,
       Event::kClocklessStream, 5 * kS, 100 * kUs, 2, 0},
      {"a stream with ts_ns 0", 50, 3 * kS, 200 * kUs, 0.01, 100, 10 * kS, Event::kZeroStream,
       5 * kS, 100 * kUs, 2, 0},
  };
  for (const SeriesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Device device(c.drift_ppm, c.offset_ns, c.median_ns, c.tail);
    ClockEstimator estimator;
    estimator.SetClocklessStreams({7});
    device.Run(&estimator, c.before_ns, c.rate_hz);
    switch (c.event) {
      case Event::kNone:
        break;
      case Event::kReset:
        device.Advance(300 * kMs);  // the reboot
        device.Reset(0);
        break;
      case Event::kLeap:
        device.Reset(device.Ts() + 60 * kS);
        break;
      case Event::kReopen:
        // A reopened link may bring another device, or this one rebooted.
        device.Advance(1 * kS);
        estimator.Restart();
        break;
      case Event::kClocklessStream:
      case Event::kZeroStream: {
        const auto step = static_cast<int64_t>(1e9 / c.rate_hz);
        for (int64_t t = 0; t < c.after_ns; t += step) {
          estimator.Add(1, device.Ts(), device.host() + device.Latency());
          if (c.event == Event::kClocklessStream) {
            estimator.Add(7, t / 3, device.host() + device.Latency());
          } else {
            estimator.Add(8, 0, device.host() + device.Latency());
          }
          device.Advance(step);
        }
        break;
      }
    }
    if (c.event != Event::kClocklessStream && c.event != Event::kZeroStream) {
      device.Run(&estimator, c.after_ns, c.rate_hz);
    }
    const ClockSnapshot s = estimator.Snapshot();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.restarts, c.restarts);
    const int64_t ts = device.Ts();
    EXPECT_LE(std::llabs(s.HostTime(ts) - device.TruthHost(ts)), c.max_error_ns)
        << "offset " << s.offset_ns << " drift " << s.drift_ppm;
    EXPECT_NEAR(s.drift_ppm, c.drift_ppm, c.max_drift_error_ppm);
    EXPECT_GE(s.uncertainty_ns, 0);
    EXPECT_LE(s.uncertainty_ns, 2 * c.median_ns);
    EXPECT_LE(s.window_ns, static_cast<int64_t>(128) * 1'600 * kMs + kS);
    EXPECT_GT(s.window_ns, 0);
  }
}

TEST(ClockEstimatorTest, LatencyFiguresFromTheEnvelope) {
  // Median 200 us, 2 % between 5 and 50 ms: the p99 lies in the tail.
  Device device(50, 1'800'000'000 * kS - 5 * kS, 200 * kUs, 0.02);  // counts from its boot
  ClockEstimator estimator;
  device.Run(&estimator, 30 * kS, 200);
  const ClockSnapshot s = estimator.Snapshot();
  ASSERT_TRUE(s.valid);
  EXPECT_GT(s.latency_samples, 5000u);
  EXPECT_GE(s.latency_min_ns, -20 * kUs);  // measured against the line of the moment
  EXPECT_LE(s.latency_min_ns, 20 * kUs);
  EXPECT_NEAR(static_cast<double>(s.latency_median_ns), 205e3, 25e3);
  EXPECT_GE(s.latency_p99_ns, 5 * kMs);
  EXPECT_LE(s.latency_p99_ns, 50 * kMs);
}

TEST(ClockEstimatorTest, NothingUntilTwoBucketsAndLittleMemory) {
  ClockEstimator estimator;
  EXPECT_FALSE(estimator.Snapshot().valid);
  estimator.Add(1, 5 * kS, 8 * kS);
  EXPECT_FALSE(estimator.Snapshot().valid);
  EXPECT_EQ(estimator.Snapshot().samples, 1u);
  estimator.Add(1, 0, 9 * kS);  // no clock: ignored, not a reset
  estimator.Add(1, 5 * kS + 200 * kMs, 8 * kS + 200 * kMs);
  const ClockSnapshot s = estimator.Snapshot();
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_EQ(s.samples, 2u);
  EXPECT_EQ(s.HostTime(6 * kS), 9 * kS);
  EXPECT_EQ(s.latency_samples, 0u);
}

TEST(ClockEstimatorTest, SmallDisorderAcrossStreamsIsNoReset) {
  // Two streams stamped on the device by different queues arrive a few
  // milliseconds out of order: one clock, no restart.
  Device device(10, 1 * kS, 100 * kUs, 0.0);
  ClockEstimator estimator;
  for (int i = 0; i < 2000; ++i) {
    const int64_t ts = device.Ts();
    estimator.Add(1, ts, device.host() + device.Latency());
    estimator.Add(2, ts - 5 * kMs, device.host() + device.Latency());
    device.Advance(10 * kMs);
  }
  const ClockSnapshot s = estimator.Snapshot();
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_NEAR(s.drift_ppm, 10, 2);
}

// The estimate asked for after every sample (as a consumer polling batches
// does) is the one an estimator fed the same samples and asked once gives:
// through bucket closes, the ring's merges and its oldest bucket falling
// out, a clock reset and a leap, and a reopening.
TEST(ClockEstimatorTest, AskingOftenChangesNothing) {
  ClockEstimator::Options options;
  options.bucket_ns = 20 * kMs;
  options.max_bucket_ns = 80 * kMs;
  options.max_buckets = 6;
  Device device(40, 3 * kS, 200 * kUs, 0.05);
  struct Sample {
    int64_t ts;
    int64_t rx;
  };
  std::vector<Sample> samples;
  std::vector<std::size_t> reopens;  // restart before sample i
  for (int i = 0; i < 900; ++i) {
    if (i == 300) device.Reset(device.Ts() - 2 * kS);  // the clock goes back
    if (i == 500) device.Reset(device.Ts() + 3 * kS);  // and leaps forward
    if (i == 700) reopens.push_back(samples.size());
    // Runs of a few messages sharing one receive time, as one read gives.
    const int64_t rx = device.host() + device.Latency();
    for (int k = 0; k < 1 + i % 4; ++k) {
      samples.push_back({device.Ts() - (3 - k) * 50 * kUs, rx});
    }
    device.Advance(3 * kMs);
  }
  const auto feed = [&](ClockEstimator* e, std::size_t i) {
    for (std::size_t r : reopens) {
      if (r == i) e->Restart();
    }
    e->Add(1, samples[i].ts, samples[i].rx);
  };
  ClockEstimator often(options);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    feed(&often, n);
    if (n % 7 != 0 && n + 1 != samples.size()) continue;
    SCOPED_TRACE(n);
    ClockEstimator once(options);
    for (std::size_t i = 0; i <= n; ++i) feed(&once, i);
    const ClockSnapshot a = often.Snapshot();
    const ClockSnapshot b = once.Snapshot();
    ASSERT_EQ(a.valid, b.valid);
    ASSERT_EQ(a.ref_ts_ns, b.ref_ts_ns);
    ASSERT_EQ(a.offset_ns, b.offset_ns);
    ASSERT_EQ(a.slope, b.slope);
    ASSERT_EQ(a.window_ns, b.window_ns);
    ASSERT_EQ(a.uncertainty_ns, b.uncertainty_ns);
    ASSERT_EQ(a.samples, b.samples);
    ASSERT_EQ(a.restarts, b.restarts);
    ASSERT_EQ(a.latency_samples, b.latency_samples);
    ASSERT_EQ(a.latency_median_ns, b.latency_median_ns);
  }
  EXPECT_EQ(often.Snapshot().restarts, 3u);
}

// What happens inside the first bucket, where the fastest delivery so far
// may be one the host held up: a faster delivery is no leap, a clock
// that leaps within the bucket is followed without a restart, and a jump
// back or a leap past the bucket still restarts.
TEST(ClockEstimatorTest, TheFirstBucketTakesAHeldUpDeliveryForOne) {
  struct Case {
    const char* name;
    int64_t first_delay_ns;  // extra latency of the very first delivery
    int64_t jump_ns;         // the device clock jumps by this after it (0: none)
    uint64_t restarts;
  };
  const Case cases[] = {
      {"a first delivery held up 40 ms", 40 * kMs, 0, 0},
      {"a leap of 30 ms inside the first bucket", 0, 30 * kMs, 0},
      {"a leap of a second, past the first bucket", 0, 1 * kS, 1},
      {"a jump back of a second", 0, -1 * kS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(5, 2 * kS, 100 * kUs, 0.0);
    Device twin(5, 2 * kS, 100 * kUs, 0.0);  // the same link, without the first delivery
    ClockEstimator estimator;
    ClockEstimator reference;
    estimator.Add(1, device.Ts(), device.host() + device.Latency() + c.first_delay_ns);
    twin.Latency();
    device.Advance(5 * kMs);
    twin.Advance(5 * kMs);
    if (c.jump_ns != 0) device.Reset(device.Ts() + c.jump_ns);
    device.Run(&estimator, 3 * kS, 1000);
    twin.Run(&reference, 3 * kS, 1000);
    const ClockSnapshot s = estimator.Snapshot();
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.restarts, c.restarts);
    // Whatever happened first, the estimate follows the device's clock as
    // it runs now, to within the link's latency.
    EXPECT_NEAR(static_cast<double>(s.HostTime(device.Ts())),
                static_cast<double>(device.TruthHost(device.Ts())), 1.0 * kMs);
    if (c.jump_ns == 0) {
      // Nothing of the held-up delivery stays in the line.
      const ClockSnapshot r = reference.Snapshot();
      EXPECT_EQ(s.HostTime(device.Ts()), r.HostTime(twin.Ts()));
      EXPECT_EQ(s.samples, r.samples + 1);
    }
  }
}

// A device can send any header time, saturated ones included (the decoder
// clamps a time beyond the 64-bit range to its ends): none of them may wrap
// or overflow in the estimate, and none that no clock could read may move it.
TEST(ClockEstimatorTest, TimesAtTheEndsOfTheRangeNeitherWrapNorMoveTheLine) {
  constexpr int64_t kLimit = int64_t{1} << 62;
  Device device(5, 2 * kS, 100 * kUs, 0.0);
  ClockEstimator estimator;
  device.Run(&estimator, 3 * kS, 1000);
  const ClockSnapshot before = estimator.Snapshot();
  ASSERT_TRUE(before.valid);
  const int64_t ts = device.Ts();
  const int64_t rx = device.host();
  const struct {
    int64_t ts_ns, rx_ns;
  } no_readings[] = {
      {INT64_MAX, rx}, {INT64_MIN, rx},            // saturated header times
      {INT64_MAX - 1, rx}, {INT64_MIN + 1, rx},    // beyond any clock, not saturated
      {kLimit, rx}, {-kLimit, rx},                 // the first times left out
      {ts, INT64_MAX}, {ts, INT64_MIN}, {ts, -1},  // host times no host clock gives
  };
  for (const auto& r : no_readings) estimator.Add(1, r.ts_ns, r.rx_ns);
  const ClockSnapshot after = estimator.Snapshot();
  EXPECT_EQ(after.samples, before.samples);
  EXPECT_EQ(after.restarts, 0u);
  EXPECT_EQ(after.HostTime(ts), before.HostTime(ts));
  // Host times keep the device times' order to the ends of the range: a
  // saturated device time stays saturated, none wraps.
  EXPECT_EQ(after.HostTime(INT64_MAX), INT64_MAX);
  EXPECT_EQ(after.HostTime(INT64_MIN), INT64_MIN);
  EXPECT_GT(after.HostTime(INT64_MAX - 1), after.HostTime(ts));
  EXPECT_LT(after.HostTime(INT64_MIN + 1), after.HostTime(ts));

  // The farthest reading there is: a leap to the end of the range, and the
  // jump back from it, restart the estimate, and it follows the clock again.
  estimator.Add(1, kLimit - 1, rx);
  device.Run(&estimator, 3 * kS, 1000);
  const ClockSnapshot again = estimator.Snapshot();
  ASSERT_TRUE(again.valid);
  EXPECT_EQ(again.restarts, 2u);
  EXPECT_NEAR(static_cast<double>(again.HostTime(device.Ts())),
              static_cast<double>(device.TruthHost(device.Ts())), 1.0 * kMs);
}

}  // namespace
}  // namespace kavro_schema::transport
