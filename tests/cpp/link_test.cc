#include <kavro_schema/transport/link.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavro_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Upper bound for every wait on a condition in this file. Generous so that a
// slow sanitizer build never fails on time; a correct run never gets near it.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Closes a descriptor the test owns, unless the test has handed it on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool IsNonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a port the system picks; it listens
// with `backlog`, or not at all when `backlog` is negative (a closed port
// that stays reserved while the socket lives).
int LoopbackSocket(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until `fd` reports one of `events`, within kWaitLimit.
bool WaitFor(int fd, short events) {
  pollfd pfd{fd, events, 0};
  const int ms = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());
  return poll(&pfd, 1, ms) == 1;
}

// Reads exactly `n` bytes from the non-blocking `fd` through ReadSome,
// waiting for readiness between reads. Stops early on -1 or at kWaitLimit.
Bytes ReadExactly(int fd, std::size_t n) {
  Bytes out;
  const auto deadline = Clock::now() + kWaitLimit;
  uint8_t buf[512];
  while (out.size() < n && Clock::now() < deadline) {
    if (!WaitFor(fd, POLLIN)) break;
    const ssize_t got = ReadSome(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (got < 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Writes all of `data` through WriteSome, waiting for writability.
bool WriteAll(int fd, const Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!WaitFor(fd, POLLOUT)) return false;
    const ssize_t n = WriteSome(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A pipe whose ends are both non-blocking. {read end, write end}.
std::pair<int, int> NonblockingPipe() {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  SetNonblocking(fds[0]);
  SetNonblocking(fds[1]);
  return {fds[0], fds[1]};
}

// The master side of a new pseudo-terminal (the test plays the device), and
// the path of its slave side, which the code under test opens.
struct Pty {
  Fd master;
  std::string slave_path;
};

bool OpenPty(Pty* pty) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return false;
  pty->master.Reset(master);
  if (grantpt(master) != 0 || unlockpt(master) != 0) return false;
  const char* name = ptsname(master);
  if (name == nullptr) return false;
  pty->slave_path = name;
  return SetNonblocking(master);
}

// Sets SIGPIPE to its default action (killing the process) for the life of
// the object, so that a write that raised it would end the test run.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, &old_);
  }
  ~DefaultSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Two connected descriptors of one kind, as (a, b): what a writes, b reads.
struct Channel {
  const char* name;
  std::function<std::pair<int, int>()> make;
};

std::vector<Channel> Channels() {
  return {
      {"pipe",
       [] {
         const auto [r, w] = NonblockingPipe();
         return std::make_pair(w, r);
       }},
      {"fd pair", [] { return MakeFdPair(); }},
  };
}

TEST(ByteIoTest, ReadSomeReportsDataNothingAndPeerClosed) {
  for (const Channel& channel : Channels()) {
    SCOPED_TRACE(channel.name);
    const auto [a, b] = channel.make();
    Fd writer(a), reader(b);
    ASSERT_GE(writer.get(), 0);
    ASSERT_GE(reader.get(), 0);
    uint8_t buf[16];

    EXPECT_EQ(ReadSome(reader.get(), buf, sizeof(buf)), 0) << "idle descriptor";

    const Bytes sent = {0x00, 0x7F, 0xFF};
    ASSERT_TRUE(WriteAll(writer.get(), sent));
    EXPECT_EQ(ReadExactly(reader.get(), sent.size()), sent);

    writer.Reset();
    EXPECT_EQ(ReadSome(reader.get(), buf, sizeof(buf)), -1) << "end of file is not 'nothing now'";
  }
}

TEST(ByteIoTest, WriteSomeWritesUntilFullThenReportsWouldBlock) {
  for (const Channel& channel : Channels()) {
    SCOPED_TRACE(channel.name);
    const auto [a, b] = channel.make();
    Fd writer(a), reader(b);
    ASSERT_GE(writer.get(), 0);

    const uint8_t one = 1;
    EXPECT_EQ(WriteSome(writer.get(), &one, 0), 0) << "len 0";

    // The pipe goes through the write() fallback, the socket through send().
    const Bytes chunk(4096, 0xA5);
    ssize_t last = 0;
    std::size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      last = WriteSome(writer.get(), chunk.data(), chunk.size());
      if (last <= 0) break;
      total += static_cast<std::size_t>(last);
    }
    EXPECT_EQ(last, 0) << "a full non-blocking descriptor would block";
    EXPECT_GT(total, 0u);

    // Whatever was accepted arrives intact.
    EXPECT_EQ(ReadExactly(reader.get(), total), Bytes(total, 0xA5));
  }
}

TEST(ByteIoTest, WriteToVanishedPeerFailsWithoutSigpipe) {
  const DefaultSigpipe sigpipe_kills;
  const Bytes data(64, 0x42);

  {
    SCOPED_TRACE("socket pair without SO_NOSIGPIPE");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd mine(fds[0]);
    close(fds[1]);
    EXPECT_EQ(WriteSome(mine.get(), data.data(), data.size()), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  {
    SCOPED_TRACE("tcp connection whose server side closed");
    Fd listener(OpenTcpListenSocket(0));
    ASSERT_GE(listener.get(), 0);
    Fd client(DialTcpFd("127.0.0.1", LocalPort(listener.get()), 1000));
    ASSERT_GE(client.get(), 0);
    close(AcceptCloexec(listener.get()));
    // The first writes may still be accepted before the peer's reset comes
    // back; each later one waits for the socket to report the error.
    ssize_t n = 0;
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
      n = WriteSome(client.get(), data.data(), data.size());
      if (n < 0) break;
      pollfd pfd{client.get(), 0, 0};  // POLLERR / POLLHUP only
      poll(&pfd, 1, 100);
    }
    EXPECT_EQ(n, -1);
  }
  {
    SCOPED_TRACE("pipe whose reader has gone (the write fallback)");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Fd writer(fds[1]);
    close(fds[0]);
    EXPECT_EQ(WriteSome(writer.get(), data.data(), data.size()), -1);
    EXPECT_EQ(errno, EPIPE);
    // The signal the write raised was consumed, not left pending.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
  // Reaching this line means no SIGPIPE was raised.
}

#ifdef __linux__
// Interrupted system calls are retried. A helper thread blocks in ReadSome or
// WriteSome on a blocking descriptor; the test waits until the thread sleeps
// in the kernel, interrupts it with a signal whose handler does not restart
// calls, then lets the call complete. Without the retry the call would
// report -1 (EINTR).
std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { g_interrupts.fetch_add(1); }

// Counts SIGUSR1 for the life of the object. Installed without SA_RESTART,
// so that a blocked call the signal interrupts returns EINTR.
class InterruptHandler {
 public:
  InterruptHandler() {
    struct sigaction handler {};
    handler.sa_handler = CountInterrupt;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;
    sigaction(SIGUSR1, &handler, &old_);
  }
  ~InterruptHandler() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// The scheduler state of thread `tid` ('S' while it sleeps in a call).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size()
             ? '?'
             : line[close_paren + 2];
}

TEST(ByteIoTest, InterruptedCallsAreRetried) {
  struct Case {
    const char* name;
    bool use_socket;  // else a pipe
    bool write;       // else read
  };
  const Case cases[] = {
      {"read of an empty pipe", false, false},
      {"write to a full pipe (write fallback)", false, true},
      {"send to a full socket", true, true},
  };

  const InterruptHandler interrupts;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.use_socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    Fd reader(fds[0]), writer(fds[1]);
    const int blocked_fd = c.write ? writer.get() : reader.get();

    // Fill the descriptor so that the next write blocks, keeping the count.
    std::size_t prefilled = 0;
    if (c.write) {
      ASSERT_TRUE(SetNonblocking(writer.get()));
      const Bytes chunk(4096, 1);
      for (ssize_t n = 1; n > 0;) {
        n = WriteSome(writer.get(), chunk.data(), chunk.size());
        if (n > 0) prefilled += static_cast<std::size_t>(n);
      }
      const int flags = fcntl(writer.get(), F_GETFL);
      ASSERT_EQ(fcntl(writer.get(), F_SETFL, flags & ~O_NONBLOCK), 0);
    }

    g_interrupts.store(0);
    std::atomic<pid_t> tid{0};
    std::atomic<ssize_t> result{-2};
    std::thread blocked([&] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      uint8_t buf[8] = {};
      result.store(c.write ? WriteSome(blocked_fd, buf, sizeof(buf))
                           : ReadSome(blocked_fd, buf, sizeof(buf)));
    });

    // No ASSERT until the thread is joined: it must be let through first.
    const auto deadline = Clock::now() + kWaitLimit;
    while (tid.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
    while (ThreadState(tid.load()) != 'S' && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ThreadState(tid.load()), 'S') << "the call never blocked";

    pthread_kill(blocked.native_handle(), SIGUSR1);
    while (g_interrupts.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(g_interrupts.load(), 1);

    // Now let the call through: data for the reader, room for the writer.
    if (c.write) {
      SetNonblocking(reader.get());
      EXPECT_EQ(ReadExactly(reader.get(), prefilled).size(), prefilled);
    } else {
      const uint8_t byte = 7;
      EXPECT_EQ(write(writer.get(), &byte, 1), 1);
    }
    blocked.join();
    EXPECT_GT(result.load(), 0);
  }
}
#endif  // __linux__

TEST(DescriptorTest, SetNonblockingAndCloseFd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd reader(fds[0]);
  EXPECT_FALSE(IsNonblocking(fds[1]));
  EXPECT_TRUE(SetNonblocking(fds[1]));
  EXPECT_TRUE(IsNonblocking(fds[1]));

  // CloseFd on a pipe: the flush fails harmlessly and the end is closed.
  CloseFd(fds[1]);
  EXPECT_FALSE(IsOpen(fds[1]));
  uint8_t buf[4];
  SetNonblocking(reader.get());
  EXPECT_EQ(ReadSome(reader.get(), buf, sizeof(buf)), -1) << "reader sees end of file";

  EXPECT_FALSE(SetNonblocking(fds[1])) << "closed descriptor";
  EXPECT_FALSE(SetNonblocking(-1));
  CloseFd(-1);  // ignored
}

TEST(DescriptorTest, SetRawModeOnTerminalAndNonTerminal) {
  Pty pty;
  ASSERT_TRUE(OpenPty(&pty));
  Fd slave(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY));
  ASSERT_GE(slave.get(), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave.get(), &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u) << "a new terminal starts in canonical mode";

  SetRawMode(slave.get());
  termios after{};
  ASSERT_EQ(tcgetattr(slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(after.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(after.c_oflag & OPOST, 0u);
  EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  // Not a terminal: nothing to change, nothing breaks.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  SetRawMode(w.get());
  const uint8_t byte = 9;
  EXPECT_EQ(WriteSome(w.get(), &byte, 1), 1);
}

TEST(OpenSerialFdTest, PseudoTerminalBecomesRawNonblockingLink) {
  Pty pty;
  ASSERT_TRUE(OpenPty(&pty));
  Fd serial(OpenSerialFd(pty.slave_path.c_str()));
  ASSERT_GE(serial.get(), 0) << std::strerror(errno);

  EXPECT_TRUE(IsNonblocking(serial.get()));
  EXPECT_TRUE(IsCloexec(serial.get()));
  termios tio{};
  ASSERT_EQ(tcgetattr(serial.get(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);

  uint8_t buf[16];
  EXPECT_EQ(ReadSome(serial.get(), buf, sizeof(buf)), 0) << "no data yet";

  // Raw both ways: carriage returns, line feeds, erase and kill characters
  // and zero bytes pass unchanged and unbuffered (no line is ever completed).
  const Bytes from_device = {'\r', 0x00, 0x7F, 0x15, 0xFF, '\n', 0x11, 0x13, 'x'};
  ASSERT_TRUE(WriteAll(pty.master.get(), from_device));
  EXPECT_EQ(ReadExactly(serial.get(), from_device.size()), from_device);

  const Bytes to_device = {'\n', 0x00, '\r', 0xFE};
  ASSERT_TRUE(WriteAll(serial.get(), to_device));
  EXPECT_EQ(ReadExactly(pty.master.get(), to_device.size()), to_device);
}

TEST(OpenSerialFdTest, NonTerminalsAreAcceptedMissingPathIsNot) {
  char file_path[] = "/tmp/kavro_link_test_XXXXXX";
  Fd file(mkstemp(file_path));
  ASSERT_GE(file.get(), 0);

  struct Case {
    const char* path;
    bool opens;
  };
  const Case cases[] = {
      {"/dev/null", true},  // a character device that is not a terminal
      {file_path, true},    // a regular file
      {"/nonexistent/kavro/tty", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    Fd fd(OpenSerialFd(c.path));
    if (!c.opens) {
      EXPECT_EQ(fd.get(), -1);
      EXPECT_EQ(errno, ENOENT);
      continue;
    }
    ASSERT_GE(fd.get(), 0);
    EXPECT_TRUE(IsNonblocking(fd.get()));
    EXPECT_TRUE(IsCloexec(fd.get()));
  }
  unlink(file_path);
}

TEST(TcpTest, ListenDialAcceptExchangeBytes) {
  Fd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);
  EXPECT_TRUE(IsCloexec(listener.get()));
  EXPECT_FALSE(IsNonblocking(listener.get()));
  const uint16_t port = LocalPort(listener.get());
  ASSERT_NE(port, 0);

  for (const int timeout_ms : {200, 0, -1}) {
    SCOPED_TRACE("timeout_ms " + std::to_string(timeout_ms));
    Fd client(DialTcpFd("127.0.0.1", port, timeout_ms));
    ASSERT_GE(client.get(), 0) << std::strerror(errno);
    EXPECT_TRUE(IsNonblocking(client.get()));
    EXPECT_TRUE(IsCloexec(client.get()));
    EXPECT_EQ(IntOption(client.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(IntOption(client.get(), SOL_SOCKET, SO_KEEPALIVE), 1);

    Fd server(AcceptCloexec(listener.get()));
    ASSERT_GE(server.get(), 0) << std::strerror(errno);
    EXPECT_TRUE(IsCloexec(server.get()));
    EXPECT_FALSE(IsNonblocking(server.get())) << "the adopter decides";
    ASSERT_TRUE(SetNonblocking(server.get()));

    const Bytes ping = {1, 2, 3, 0};
    const Bytes pong = {0, 9, 8};
    ASSERT_TRUE(WriteAll(client.get(), ping));
    EXPECT_EQ(ReadExactly(server.get(), ping.size()), ping);
    ASSERT_TRUE(WriteAll(server.get(), pong));
    EXPECT_EQ(ReadExactly(client.get(), pong.size()), pong);
  }

  // A second listener on the same port is refused.
  errno = 0;
  EXPECT_EQ(OpenTcpListenSocket(port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(TcpTest, DialFailures) {
  Fd closed(LoopbackSocket(-1));  // bound, not listening: connections are refused
  ASSERT_GE(closed.get(), 0);
  const uint16_t closed_port = LocalPort(closed.get());

  struct Case {
    const char* what;
    const char* address;
    int timeout_ms;
    int expected_errno;
  };
  const Case cases[] = {
      {"host name: no lookup is made", "localhost", 200, EINVAL},
      {"not an address", "127.0.0.1.1", 200, EINVAL},
      {"empty address", "", 0, EINVAL},
      {"closed port, bounded connect", "127.0.0.1", 200, ECONNREFUSED},
      {"closed port, blocking connect", "127.0.0.1", 0, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    Fd fd(DialTcpFd(c.address, closed_port, c.timeout_ms));
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(errno, c.expected_errno);
  }
}

TEST(TcpTest, BoundedDialGivesUpWhenNobodyAnswers) {
  // A loopback listener that never accepts, with the smallest backlog: once
  // its accept queue is full the kernel drops further connection requests
  // unanswered, which is what an unreachable host looks like to the dialer.
  Fd listener(LoopbackSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());

  std::deque<Fd> queued;  // accepted by the kernel, never by the listener
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto start = Clock::now();
    const int fd = DialTcpFd("127.0.0.1", port, 200);
    const auto elapsed = Clock::now() - start;
    if (fd >= 0) {
      queued.emplace_back(fd);
      continue;
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    // The time-out itself is under test. poll never returns before its
    // time-out; 20 ms below it allows for the clock's rounding, and the upper
    // bound only catches a dial that ignored the time-out (a system would
    // retry the request for over a minute) on a loaded sanitizer build.
    EXPECT_GE(elapsed, std::chrono::milliseconds(180));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    return;
  }
  GTEST_SKIP() << "this system accepted 16 connections into a backlog of 0";
}

TEST(TcpTest, AcceptFailureKeepsAcceptsErrno) {
  Fd not_listening(LoopbackSocket(-1));
  ASSERT_GE(not_listening.get(), 0);
  errno = 0;
  EXPECT_LT(AcceptCloexec(not_listening.get()), 0);
  EXPECT_EQ(errno, EINVAL);

  Fd idle(OpenTcpListenSocket(0));
  ASSERT_GE(idle.get(), 0);
  ASSERT_TRUE(SetNonblocking(idle.get()));
  errno = 0;
  EXPECT_LT(AcceptCloexec(idle.get()), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

TEST(FdPairTest, ConnectedNonblockingBothWays) {
  const auto [a, b] = MakeFdPair();
  Fd x(a), y(b);
  ASSERT_GE(x.get(), 0);
  ASSERT_GE(y.get(), 0);
  for (const int fd : {a, b}) {
    EXPECT_TRUE(IsNonblocking(fd));
    EXPECT_TRUE(IsCloexec(fd));
  }
  const Bytes one = {0x5A};
  ASSERT_TRUE(WriteAll(a, one));
  EXPECT_EQ(ReadExactly(b, 1), one);
  ASSERT_TRUE(WriteAll(b, one));
  EXPECT_EQ(ReadExactly(a, 1), one);
}

TEST(ThreadNameTest, NamesTheCallingThread) {
#if defined(__linux__) || defined(__APPLE__)
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"ks_ep_io", "ks_ep_io"},
#ifdef __linux__
      // The kernel keeps 15 characters; a longer name is cut, not refused.
      {"ks_a_very_long_thread_name", "ks_a_very_long_"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    char name[64] = {};
    std::thread named([&] {
      SetCurrentThreadName(c.given);
      pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    named.join();
    EXPECT_STREQ(name, c.expected);
  }
#else
  GTEST_SKIP() << "this platform cannot name the calling thread";
#endif
}

// Bytes waiting in the wake pipe.
int Queued(const WakeFd& wake) {
  int n = -1;
  ioctl(wake.read_fd, FIONREAD, &n);
  return n;
}

TEST(WakeFdTest, OpenIsIdempotentAndCloseResets) {
  WakeFd wake;
  EXPECT_EQ(wake.read_fd, -1);
  EXPECT_EQ(wake.write_fd, -1);
  wake.Signal();  // closed: nothing to write, nothing marked
  EXPECT_FALSE(wake.pending.load());

  ASSERT_TRUE(wake.Open());
  const int r = wake.read_fd, w = wake.write_fd;
  for (const int fd : {r, w}) {
    EXPECT_TRUE(IsNonblocking(fd));
    EXPECT_TRUE(IsCloexec(fd));
  }
  wake.Signal();
  ASSERT_TRUE(wake.Open());
  EXPECT_EQ(wake.read_fd, r);
  EXPECT_EQ(wake.write_fd, w);
  EXPECT_TRUE(wake.pending.load()) << "a second Open changes nothing";

  wake.Close();
  EXPECT_EQ(wake.read_fd, -1);
  EXPECT_EQ(wake.write_fd, -1);
  EXPECT_FALSE(wake.pending.load());
  EXPECT_FALSE(IsOpen(r));
  EXPECT_FALSE(IsOpen(w));
  wake.Close();  // closing a closed WakeFd is harmless

  ASSERT_TRUE(wake.Open());
  EXPECT_GE(wake.read_fd, 0);
  EXPECT_FALSE(wake.pending.load());
}

TEST(WakeFdTest, SignalsCoalesceUntilDrained) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  EXPECT_EQ(Queued(wake), 0);

  wake.Signal();
  wake.Signal();
  wake.Signal();
  EXPECT_EQ(Queued(wake), 8) << "three signals, one wake-up";
  uint64_t value = 0;
  ASSERT_EQ(read(wake.read_fd, &value, sizeof(value)), 8);
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(wake.pending.load());
  wake.Signal();
  EXPECT_EQ(Queued(wake), 0) << "still pending until drained";

  wake.Drain();
  EXPECT_FALSE(wake.pending.load());
  wake.Signal();
  EXPECT_EQ(Queued(wake), 8) << "after a drain the next signal writes again";
  wake.Drain();
  EXPECT_EQ(Queued(wake), 0);
}

// The wake protocol loses no wake-up: several threads publish work and
// signal while a consumer polls, drains, then looks at the work, as the I/O
// loop does. A lost wake-up would leave the consumer in poll until
// kWaitLimit with work outstanding.
TEST(WakeFdTest, NoWakeUpIsLostUnderConcurrentSignals) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> published{0};
  std::atomic<int> seen{0};  // the consumer's progress, for producers to wait on

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Keep a few rounds of work in flight so that signals both coalesce
        // and find the pipe drained.
        const auto deadline = Clock::now() + kWaitLimit;
        while (published.load() - seen.load() > 8 && Clock::now() < deadline) {
          std::this_thread::yield();
        }
        published.fetch_add(1);
        wake.Signal();
      }
    });
  }

  const int ms = static_cast<int>(std::chrono::milliseconds(kWaitLimit).count());
  bool lost = false;
  while (seen.load() < kThreads * kRounds) {
    pollfd pfd{wake.read_fd, POLLIN, 0};
    if (poll(&pfd, 1, ms) != 1) {
      lost = true;
      seen.store(kThreads * kRounds * 2);  // lets the producers finish
      break;
    }
    wake.Drain();
    seen.store(published.load());
  }
  for (std::thread& t : producers) t.join();
  EXPECT_FALSE(lost) << "published " << published.load() << ", seen " << seen.load();
}

}  // namespace
}  // namespace kavro_schema::transport
