// host_listener: the host's end of a kavro-schema link, in C++.
//
// Opens a serial port (a CDC-ACM device such as /dev/ttyACM0, or any tty)
// through a SerialEndpoint and prints one line for each frame received:
// stream, seq, the sender's timestamp, the time it was read, payload size.
// Frames travel from the I/O thread to the printing thread through a
// MessageInbox. Ends cleanly on SIGINT or SIGTERM (or after --count frames)
// and prints a summary line on stderr.
#include <signal.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/message_inbox.h>
#include <kavro_schema/transport/serial.h>

#include "args.h"

namespace {

namespace ks = kavro_schema;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char kHelp[] =
    "usage: host_listener --port PATH [--count N] [--depth N]\n"
    "\n"
    "Prints one line per frame read from a serial port:\n"
    "  stream=S seq=N ts=SECONDS.NANOS rx_ns=NS size=BYTES\n"
    "\n"
    "  --port PATH   serial device to open (/dev/ttyACM0, any tty)\n"
    "  --count N     stop after N frames (0 = run until a signal, default 0)\n"
    "  --depth N     frames held between the reading and the printing thread;\n"
    "                beyond that the oldest are dropped and counted\n"
    "                (1-10000000, default 65536)\n"
    "  --help        this text\n"
    "\n"
    "Stops on SIGINT or SIGTERM. Exit status: 0 when stopped, 2 for bad\n"
    "arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  int64_t count = 0;
  int64_t depth = 65536;
  examples::Args args("host_listener", argc, argv);
  std::string name;
  while (args.Next(&name)) {
    if (name == "help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (name == "port") {
      port = args.Value();
    } else if (name == "count") {
      count = args.Int(0, INT64_C(1) << 40);
    } else if (name == "depth") {
      depth = args.Int(1, 10000000);
    } else {
      args.Unknown();
    }
  }
  if (port.empty()) examples::Usage("host_listener", "--port PATH is required");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const ks::transport::WritePolicy policy{ks::transport::DropMode::kDropOldest,
                                          ks::transport::BatchMode::kOneFrame,
                                          static_cast<uint64_t>(depth),
                                          ks::transport::kUnlimitedBytes, 0, 0};
  // The inbox is declared first so that it outlives the endpoint, whose I/O
  // thread pushes into it.
  ks::transport::MessageInbox inbox(policy);
  ks::transport::SerialEndpoint endpoint(port, policy, &ks::transport::SerialEndpoint::ReadUsbState);
  endpoint.Start([&inbox](ks::wire::Message m, ks::transport::Endpoint*) { inbox.Push(std::move(m)); },
                 nullptr);

  uint64_t frames = 0;
  while (!g_stop && (count == 0 || frames < static_cast<uint64_t>(count))) {
    // A short wait, so a signal is noticed within 100 ms.
    for (const ks::wire::Message& m : inbox.PopBatch(100, 0)) {
      std::printf("stream=%" PRIu32 " seq=%" PRIu32 " ts=%" PRId64 ".%09" PRId32 " rx_ns=%" PRId64
                  " size=%zu\n",
                  m.stream_id, m.seq, m.ts_seconds, m.ts_nanos, m.rx_ns, m.payload.size());
      if (++frames == static_cast<uint64_t>(count)) break;
    }
    std::fflush(stdout);
  }
  endpoint.Stop();
  inbox.Close();
  const ks::transport::LinkCounters c = endpoint.Counters();
  std::fprintf(stderr,
               "host_listener: %" PRIu64 " frames printed, %" PRIu64 " dropped by the depth bound, "
               "%" PRIu64 " damaged, %" PRIu64 " opens\n",
               frames, inbox.dropped(), c.damaged(), c.opens);
  return 0;
}
