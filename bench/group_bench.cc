// The cost of a LinkGroup's thread per read and per message, at a paced
// load: N pseudo-terminals (32 by default), each written a burst of frames
// (10 frames, 16-byte payloads) every period, all members decoding into one
// column inbox that a consumer thread empties, as ReaderGroup does.
//
// Prints the group thread's CPU (its scheduler run time, from
// /proc/self/task/*/schedstat), its rounds, epoll wake-ups and reads, and
// per message and per read figures. Meant for callgrind as much as for the
// clock: under `valgrind --tool=callgrind` the instruction counts of the
// group's thread (LinkGroup::Loop, inclusive) divided by the reads printed
// here do not swing with the machine's load.
//
//   group_bench [--ptys 32] [--period-ms 10] [--burst 10] [--seconds 3]
//               [--coalesce-us 0]
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/column_inbox.h"
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/link_group.h>
#include <kavro_schema/transport/serial.h>

namespace kt = kavro_schema::transport;
using Clock = std::chrono::steady_clock;

namespace {

class Tagged final : public kt::ColumnReceiver {
 public:
  Tagged(kt::ColumnInbox* inbox, uint32_t tag) : inbox_(*inbox), tag_(tag) {}
  void Receive(kt::Columns&& block) override { inbox_.Push(std::move(block), tag_); }
  void HandOver() override { inbox_.HandOver(); }

 private:
  kt::ColumnInbox& inbox_;
  const uint32_t tag_;
};

kt::WritePolicy Policy() {
  kt::WritePolicy p;
  p.drop_mode = kt::DropMode::kDropOldest;
  p.batch_mode = kt::BatchMode::kOneFrame;
  p.max_depth = 1 << 16;
  p.max_bytes = kt::kUnlimitedBytes;
  return p;
}

// Run time in ns of this process's threads named `name`.
int64_t ThreadRunNs(const char* name) {
  int64_t total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream sched(base + "/schedstat");
    long long ns = 0;
    sched >> ns;
    total += ns;
  }
  closedir(dir);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int ptys = 32;
  int period_ms = 10;
  int burst = 10;
  double seconds = 3.0;
  int64_t coalesce_us = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::atof(argv[i + 1]);
    if (a == "--ptys") ptys = static_cast<int>(v);
    if (a == "--period-ms") period_ms = static_cast<int>(v);
    if (a == "--burst") burst = static_cast<int>(v);
    if (a == "--seconds") seconds = v;
    if (a == "--coalesce-us") coalesce_us = static_cast<int64_t>(v);
  }

  std::vector<uint8_t> frames;
  for (int k = 0; k < burst; ++k) {
    kavro_schema::wire::Message m;
    m.stream_id = 1;
    m.seq = static_cast<uint32_t>(k);
    m.payload = kavro_schema::wire::Payload::Copy(std::string(16, 'x'));
    const std::vector<uint8_t> f = kt::EncodeFramed(m);
    frames.insert(frames.end(), f.begin(), f.end());
  }

  kt::ColumnInbox inbox(1 << 16);
  std::vector<int> masters;
  std::vector<std::unique_ptr<Tagged>> receivers;
  std::vector<std::unique_ptr<kt::SerialEndpoint>> endpoints;
  kt::LinkGroup group;
  group.SetHandOverInterval(coalesce_us * 1000);
  for (int i = 0; i < ptys; ++i) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    masters.push_back(master);
    receivers.push_back(std::make_unique<Tagged>(&inbox, static_cast<uint32_t>(i)));
    endpoints.push_back(std::make_unique<kt::SerialEndpoint>(
        ptsname(master), Policy(), std::function<std::string()>(&kt::SerialEndpoint::ReadUsbState)));
    endpoints.back()->SetColumnReceiver(receivers.back().get());
    group.Add(endpoints.back().get(), nullptr, nullptr);
  }
  group.Start();

  std::atomic<bool> done{false};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> polls{0};
  std::thread consumer([&] {
    std::vector<uint32_t> tags;
    while (!done.load()) {
      kt::Columns c = inbox.PopColumns(100, 0, &tags);
      if (c.size() != 0) polls.fetch_add(1);
      taken.fetch_add(c.size());
    }
  });
  std::thread writer([&] {
    auto next = Clock::now();
    while (!done.load()) {
      for (int m : masters) {
        std::size_t off = 0;
        while (off < frames.size()) {
          const ssize_t n = write(m, frames.data() + off, frames.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      next += std::chrono::milliseconds(period_ms);
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  const uint64_t msgs0 = taken.load();
  const uint64_t polls0 = polls.load();
  const uint64_t rounds0 = group.Rounds(), wakeups0 = group.Wakeups(), reads0 = group.Reads();
  const int64_t cpu0 = ThreadRunNs("ks_group_io");
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t cpu = ThreadRunNs("ks_group_io") - cpu0;
  const uint64_t msgs = taken.load() - msgs0;
  const uint64_t rounds = group.Rounds() - rounds0, wakeups = group.Wakeups() - wakeups0,
                 reads = group.Reads() - reads0, npolls = polls.load() - polls0;
  done.store(true);
  writer.join();
  consumer.join();
  group.Stop();
  for (auto& e : endpoints) group.Remove(e.get());
  for (int m : masters) close(m);

  const double d = msgs ? static_cast<double>(msgs) : 1.0;
  std::printf(
      "ptys %d, period %d ms, burst %d, coalesce %lld us: %.0f msg/s; group thread %.3f us/msg, "
      "%.2f us/read; per message: rounds %.4f, wakeups %.4f, reads %.4f, consumer takes %.4f\n",
      ptys, period_ms, burst, static_cast<long long>(coalesce_us), msgs / wall,
      cpu / 1000.0 / d, reads ? cpu / 1000.0 / reads : 0.0, rounds / d, wakeups / d, reads / d,
      npolls / d);
  std::printf("messages %llu reads %llu rounds %llu wakeups %llu takes %llu\n",
              static_cast<unsigned long long>(msgs), static_cast<unsigned long long>(reads),
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(wakeups),
              static_cast<unsigned long long>(npolls));
  return 0;
}
