// Throughput of one FramedFdEndpoint over a socket pair and a pseudo-terminal
// pair, beside a plain read/write loop on the same kind of descriptor (the
// machine's limit for that descriptor).
//
//   write: the endpoint sends N messages on the bulk lane; a peer thread reads
//          everything. Baseline: a thread writes the same encoded bytes with
//          plain write() calls while the peer reads.
//   read:  a peer thread writes N encoded frames; the endpoint decodes them
//          and delivers every message. Baseline: a plain read loop drains the
//          same bytes.
//
// Prints frames/s, MB/s and the endpoint/baseline ratio for each case; the
// median of several runs.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>

using kavro_schema::transport::DropMode;
using kavro_schema::transport::EncodeFramed;
using kavro_schema::transport::FramedFdEndpoint;
using kavro_schema::transport::WritePolicy;
using kavro_schema::wire::Message;
using kavro_schema::wire::Payload;
using Clock = std::chrono::steady_clock;

namespace {

struct Pair {
  int a = -1;  // the endpoint's side
  int b = -1;  // the peer's side
};

Pair MakeSocketPair() {
  auto [a, b] = kavro_schema::transport::MakeFdPair();
  return {a, b};
}

Pair MakePtyPair() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  const int slave = kavro_schema::transport::OpenSerialFd(ptsname(master));
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  kavro_schema::transport::SetNonblocking(master);
  return {slave, master};
}

void Drain(int fd, uint64_t total) {
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  while (got < total) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) got += static_cast<uint64_t>(n);
  }
}

void WriteAll(int fd, const std::vector<uint8_t>& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = kavro_schema::transport::WriteSome(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    }
  }
}

Message MakeMessage(uint32_t seq, const std::string& payload) {
  Message m;
  m.stream_id = 1;
  m.seq = seq;
  m.lane = 1;
  m.payload = Payload::Copy(payload);
  return m;
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

WritePolicy BigBulk() {
  WritePolicy p;
  p.drop_mode = DropMode::kDropOldest;
  p.max_depth = 1u << 30;
  return p;
}

double EndpointWrite(Pair pair, int count, const std::string& payload, uint64_t total) {
  FramedFdEndpoint ep(pair.a, BigBulk(), int64_t{1} << 60, int64_t{1} << 60);
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) messages.push_back(MakeMessage(static_cast<uint32_t>(i), payload));
  const auto t0 = Clock::now();
  std::thread peer(Drain, pair.b, total);
  ep.Start(nullptr, nullptr);
  for (const Message& m : messages) ep.Send(m);
  peer.join();
  const double s = Seconds(t0);
  ep.Stop();
  close(pair.b);
  return s;
}

double PlainWrite(Pair pair, const std::vector<uint8_t>& stream) {
  const auto t0 = Clock::now();
  std::thread peer(Drain, pair.b, stream.size());
  WriteAll(pair.a, stream);
  peer.join();
  const double s = Seconds(t0);
  close(pair.a);
  close(pair.b);
  return s;
}

double EndpointRead(Pair pair, int count, const std::vector<uint8_t>& stream) {
  FramedFdEndpoint ep(pair.a, BigBulk(), int64_t{1} << 60, int64_t{1} << 60);
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  const auto t0 = Clock::now();
  ep.Start(
      [&](Message, kavro_schema::transport::Endpoint*) {
        std::lock_guard<std::mutex> lock(mu);
        if (++received == count) cv.notify_all();
      },
      nullptr);
  std::thread peer(WriteAll, pair.b, std::cref(stream));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return received == count; });
  }
  const double s = Seconds(t0);
  peer.join();
  ep.Stop();
  close(pair.b);
  return s;
}

double PlainRead(Pair pair, const std::vector<uint8_t>& stream) {
  const auto t0 = Clock::now();
  std::thread peer(WriteAll, pair.b, std::cref(stream));
  Drain(pair.a, stream.size());
  const double s = Seconds(t0);
  peer.join();
  close(pair.a);
  close(pair.b);
  return s;
}

template <typename F>
double Median(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(f());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  struct Size {
    const char* name;
    std::size_t payload;
    int count;
  } sizes[] = {{"64 B", 64, 200000}, {"16 KiB", 16384, 4000}};
  struct Kind {
    const char* name;
    Pair (*make)();
  } kinds[] = {{"socketpair", MakeSocketPair}, {"pty", MakePtyPair}};

  std::printf("%-10s %-7s %-5s %14s %10s %14s %10s %7s\n", "descriptor", "payload", "dir",
              "endpoint f/s", "MB/s", "plain f/s", "MB/s", "ratio");
  for (const Kind& kind : kinds) {
    for (const Size& size : sizes) {
      const std::string payload(size.payload, 'k');
      std::vector<uint8_t> stream;
      for (int i = 0; i < size.count; ++i) {
        const auto f = EncodeFramed(MakeMessage(static_cast<uint32_t>(i), payload));
        stream.insert(stream.end(), f.begin(), f.end());
      }
      const double mb = static_cast<double>(stream.size()) / 1e6;
      const double ew = Median(runs, [&] { return EndpointWrite(kind.make(), size.count, payload, stream.size()); });
      const double pw = Median(runs, [&] { return PlainWrite(kind.make(), stream); });
      const double er = Median(runs, [&] { return EndpointRead(kind.make(), size.count, stream); });
      const double pr = Median(runs, [&] { return PlainRead(kind.make(), stream); });
      std::printf("%-10s %-7s %-5s %14.0f %10.1f %14.0f %10.1f %6.2fx\n", kind.name, size.name,
                  "write", size.count / ew, mb / ew, size.count / pw, mb / pw, pw / ew);
      std::printf("%-10s %-7s %-5s %14.0f %10.1f %14.0f %10.1f %6.2fx\n", kind.name, size.name,
                  "read", size.count / er, mb / er, size.count / pr, mb / pr, pr / er);
    }
  }
  return 0;
}
