// device_streamer: the device's end of a kavro-schema link.
//
// Opens a serial port (a USB gadget's /dev/ttyGS0, or any tty) through a
// SerialEndpoint and streams over it:
//   - telemetry on the control lane (stream 1) at a set rate: every message
//     is kept in order, queued through a stall rather than dropped;
//   - synthetic video on the bulk lane (stream 2), a keyframe every N frames:
//     the lane that link health thins when the host falls behind;
//   - an answer (stream 3, control lane, same seq and payload) to each
//     message the host sends.
// Once a second it prints one line of what the link did: sent, written,
// refused at the stall door, shed at the keyframes-only gate, evicted,
// stalled, reopened. Ends on SIGINT or SIGTERM (or after --count telemetry
// messages), gives the queues a moment to drain, and prints a final line.
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/message_inbox.h>
#include <kavro_schema/transport/serial.h>
#include <kavro_schema/version.h>

#include "args.h"

namespace {

namespace ks = kavro_schema;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTelemetryStream = 1;
constexpr uint32_t kVideoStream = 2;
constexpr uint32_t kReplyStream = 3;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::string port;
  int inherited_fd = -1;
  int64_t telemetry_hz = 50;
  int64_t video_fps = 30;
  int64_t video_bytes = 2048;
  int64_t keyframe_every = 30;
  int64_t bulk_depth = 8;
  int64_t count = 0;
  int64_t linger_ms = 2000;
  int64_t report_ms = 1000;
};

const char kHelp[] =
    "usage: device_streamer (--port PATH | --fd N) [options]\n"
    "\n"
    "Streams telemetry (control lane, stream 1) and synthetic video (bulk lane,\n"
    "stream 2) over a serial port, answers each message from the host on\n"
    "stream 3, and prints once a second what the link did.\n"
    "\n"
    "  --port PATH          serial device to open (a gadget's /dev/ttyGS0, any tty)\n"
    "  --fd N               use inherited descriptor N instead (duplicated at each open)\n"
    "  --telemetry-hz N     telemetry messages a second (1-10000, default 50)\n"
    "  --video-fps N        video frames a second (0-1000, 0 = none, default 30)\n"
    "  --video-bytes N      size of a delta frame; keyframes are 4 times it\n"
    "                       (16-1048576, default 2048)\n"
    "  --keyframe-every N   one keyframe every N video frames (1-100000, default 30)\n"
    "  --bulk-depth N       video frames the bulk lane holds before it evicts\n"
    "                       (1-100000, default 8)\n"
    "  --count N            stop after N telemetry messages (0 = run until a signal)\n"
    "  --linger-ms N        on the way out, wait up to N ms for queued frames\n"
    "                       to be written (default 2000)\n"
    "  --report-ms N        interval of the report lines (10-60000, default 1000)\n"
    "  --help               this text\n"
    "\n"
    "Report lines (stdout) are 'device_streamer: ' and key=value fields; the\n"
    "library's own link events go to stderr as 'kavro-schema: ' lines.\n"
    "A port that is missing or goes away is opened again by the library's\n"
    "watchdog. Exit status: 0 when stopped, 2 for bad arguments.\n";

Options Parse(int argc, char** argv) {
  Options o;
  examples::Args args("device_streamer", argc, argv);
  std::string name;
  while (args.Next(&name)) {
    if (name == "help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (name == "port") {
      o.port = args.Value();
      if (o.port.empty()) examples::Usage("device_streamer", "--port needs a path");
    } else if (name == "fd") {
      o.inherited_fd = static_cast<int>(args.Int(0, 1 << 20));
    } else if (name == "telemetry-hz") {
      o.telemetry_hz = args.Int(1, 10000);
    } else if (name == "video-fps") {
      o.video_fps = args.Int(0, 1000);
    } else if (name == "video-bytes") {
      o.video_bytes = args.Int(16, 1 << 20);
    } else if (name == "keyframe-every") {
      o.keyframe_every = args.Int(1, 100000);
    } else if (name == "bulk-depth") {
      o.bulk_depth = args.Int(1, 100000);
    } else if (name == "count") {
      o.count = args.Int(0, INT64_C(1) << 40);
    } else if (name == "linger-ms") {
      o.linger_ms = args.Int(0, 600000);
    } else if (name == "report-ms") {
      o.report_ms = args.Int(10, 60000);
    } else {
      args.Unknown();
    }
  }
  if (o.port.empty() == (o.inherited_fd < 0)) {
    examples::Usage("device_streamer", "give exactly one of --port PATH and --fd N");
  }
  if (o.inherited_fd >= 0 && fcntl(o.inherited_fd, F_GETFD) < 0) {
    examples::Usage("device_streamer", "--fd " + std::to_string(o.inherited_fd) + " is not an open descriptor");
  }
  return o;
}

void Stamp(ks::wire::Message* m) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  m->ts_seconds = ts.tv_sec;
  m->ts_nanos = static_cast<int32_t>(ts.tv_nsec);
}

void PutU64(std::string* out, std::size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<char>(v >> (8 * i));
}

struct Sent {
  uint64_t telemetry = 0;
  uint64_t video = 0;
  uint64_t keyframes = 0;
  uint64_t replies = 0;
};

void Report(const char* what, double t, const Sent& sent, const ks::transport::SerialEndpoint& ep) {
  const ks::transport::LinkCounters c = ep.Counters();
  std::printf(
      "device_streamer: %s t=%.1f telemetry=%llu video=%llu keyframes=%llu replies=%llu "
      "written_control=%llu written_bulk=%llu queued_control=%llu queued_bulk=%llu "
      "door_dropped=%llu gate_shed=%llu evicted_bulk=%llu evicted_control=%llu stalled=%d "
      "stalls=%llu recoveries=%llu keyframes_only=%d gate_activations=%llu connected=%d "
      "opens=%llu links_lost=%llu reopen_attempts=%llu reopen_configured=%llu reopen_stuck=%llu "
      "reopen_absent=%llu usb=%s\n",
      what, t, static_cast<unsigned long long>(sent.telemetry),
      static_cast<unsigned long long>(sent.video), static_cast<unsigned long long>(sent.keyframes),
      static_cast<unsigned long long>(sent.replies),
      static_cast<unsigned long long>(c.frames_written_control),
      static_cast<unsigned long long>(c.frames_written_bulk),
      static_cast<unsigned long long>(c.queued_control),
      static_cast<unsigned long long>(c.queued_bulk),
      static_cast<unsigned long long>(c.door_dropped), static_cast<unsigned long long>(c.gate_shed),
      static_cast<unsigned long long>(c.evicted_bulk),
      static_cast<unsigned long long>(c.evicted_control), ep.Stalled() ? 1 : 0,
      static_cast<unsigned long long>(c.stalls), static_cast<unsigned long long>(c.recoveries),
      ep.KeyframesOnly() ? 1 : 0, static_cast<unsigned long long>(c.keyframes_only_activations),
      c.connected ? 1 : 0, static_cast<unsigned long long>(c.opens),
      static_cast<unsigned long long>(c.links_lost),
      static_cast<unsigned long long>(c.reopen_attempts),
      static_cast<unsigned long long>(c.watchdog_configured_edge),
      static_cast<unsigned long long>(c.watchdog_stuck_writes),
      static_cast<unsigned long long>(c.watchdog_retry_absent),
      c.usb_state.empty() ? "-" : c.usb_state.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A port that vanishes must not kill the device program.
  signal(SIGPIPE, SIG_IGN);

  // Video: a few frames of slack, then the oldest goes. Those evictions are
  // what turns on the keyframes-only gate while the host falls behind.
  const ks::transport::WritePolicy bulk{ks::transport::DropMode::kDropOldest,
                                        ks::transport::BatchMode::kOneFrame,
                                        static_cast<uint64_t>(opt.bulk_depth),
                                        ks::transport::kUnlimitedBytes, 0, 0};
  std::unique_ptr<ks::transport::SerialEndpoint> ep;
  if (opt.inherited_fd >= 0) {
    const int fd = opt.inherited_fd;
    // Each open is a fresh duplicate: the endpoint closes what it opened.
    ep = std::make_unique<ks::transport::SerialEndpoint>(
        [fd] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }, bulk,
        &ks::transport::SerialEndpoint::ReadUsbState);
  } else {
    ep = std::make_unique<ks::transport::SerialEndpoint>(
        opt.port, bulk, &ks::transport::SerialEndpoint::ReadUsbState);
  }

  // Messages from the host arrive on the I/O thread; they wait here for the
  // main thread, which alone calls Send.
  ks::transport::MessageInbox inbox(ks::transport::WritePolicy{
      ks::transport::DropMode::kDropOldest, ks::transport::BatchMode::kOneFrame, 1024,
      ks::transport::kUnlimitedBytes, 0, 0});
  ep->Start([&inbox](ks::wire::Message m, ks::transport::Endpoint*) { inbox.Push(std::move(m)); },
            nullptr);

  std::printf("device_streamer: started version=%s port=%s telemetry_hz=%lld video_fps=%lld "
              "keyframe_every=%lld\n",
              KAVRO_SCHEMA_VERSION_STRING,
              opt.inherited_fd >= 0 ? ("fd:" + std::to_string(opt.inherited_fd)).c_str()
                                    : opt.port.c_str(),
              static_cast<long long>(opt.telemetry_hz), static_cast<long long>(opt.video_fps),
              static_cast<long long>(opt.keyframe_every));
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  const auto telemetry_period = std::chrono::nanoseconds(1000000000 / opt.telemetry_hz);
  const auto video_period =
      std::chrono::nanoseconds(opt.video_fps > 0 ? 1000000000 / opt.video_fps : 0);
  const auto report_period = std::chrono::milliseconds(opt.report_ms);
  Clock::time_point next_telemetry = start;
  Clock::time_point next_video = start;
  Clock::time_point next_report = start + report_period;
  Sent sent;

  auto seconds = [&start] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  while (!g_stop && (opt.count == 0 || sent.telemetry < static_cast<uint64_t>(opt.count))) {
    const Clock::time_point now = Clock::now();
    if (now >= next_telemetry) {
      ks::wire::Message m;
      m.stream_id = kTelemetryStream;
      m.seq = static_cast<uint32_t>(sent.telemetry);
      m.lane = 0;
      Stamp(&m);
      std::string payload(24, '\0');
      PutU64(&payload, 0, sent.telemetry);
      const double value = std::sin(static_cast<double>(sent.telemetry) / 50.0);
      uint64_t bits = 0;
      std::memcpy(&bits, &value, sizeof bits);
      PutU64(&payload, 8, bits);
      PutU64(&payload, 16, static_cast<uint64_t>(m.ts_seconds));
      m.payload = ks::wire::Payload::Copy(payload);
      ep->Send(m);
      ++sent.telemetry;
      next_telemetry += telemetry_period;
      // Behind by more than a second (a suspended process): start afresh
      // rather than sending a burst.
      if (now - next_telemetry > std::chrono::seconds(1)) next_telemetry = now + telemetry_period;
    }
    if (opt.video_fps > 0 && now >= next_video) {
      ks::wire::Message m;
      m.stream_id = kVideoStream;
      m.seq = static_cast<uint32_t>(sent.video);
      m.lane = 1;
      m.keyframe = sent.video % static_cast<uint64_t>(opt.keyframe_every) == 0;
      Stamp(&m);
      std::string payload(static_cast<std::size_t>(m.keyframe ? 4 * opt.video_bytes : opt.video_bytes),
                          static_cast<char>(m.keyframe ? 'K' : 'd'));
      PutU64(&payload, 0, sent.video);
      m.payload = ks::wire::Payload::Copy(payload);
      ep->Send(m);
      if (m.keyframe) ++sent.keyframes;
      ++sent.video;
      next_video += video_period;
      if (now - next_video > std::chrono::seconds(1)) next_video = now + video_period;
    }
    for (ks::wire::Message& request : inbox.PopBatch(0, 0)) {
      ks::wire::Message reply;
      reply.stream_id = kReplyStream;
      reply.seq = request.seq;
      reply.lane = 0;
      Stamp(&reply);
      reply.payload = request.payload;  // shared, not copied
      ep->Send(reply);
      ++sent.replies;
    }
    if (now >= next_report) {
      Report("report", seconds(), sent, *ep);
      next_report += report_period;
      if (now - next_report > report_period) next_report = now + report_period;
    }
    Clock::time_point wake = next_telemetry;
    if (opt.video_fps > 0 && next_video < wake) wake = next_video;
    if (next_report < wake) wake = next_report;
    // Short naps keep the loop quick to notice a signal and the host's
    // messages.
    const Clock::time_point cap = Clock::now() + std::chrono::milliseconds(5);
    std::this_thread::sleep_until(wake < cap ? wake : cap);
  }

  // Let what is queued reach the wire, within the linger time.
  const Clock::time_point linger_end = Clock::now() + std::chrono::milliseconds(opt.linger_ms);
  uint64_t last_bulk = ~uint64_t{0};
  while (Clock::now() < linger_end) {
    const ks::transport::LinkCounters c = ep->Counters();
    const bool control_done = c.frames_written_control >= sent.telemetry + sent.replies;
    if (control_done && c.queued_bulk == 0 && c.frames_written_bulk == last_bulk) break;
    last_bulk = c.frames_written_bulk;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ep->Stop();
  Report("final", seconds(), sent, *ep);
  return 0;
}
