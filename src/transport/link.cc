#include <kavro_schema/transport/link.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

namespace kavro_schema::transport {
namespace {

// Platforms without MSG_NOSIGNAL rely on SO_NOSIGPIPE, which every connected
// socket this file creates or accepts carries.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Where the platform can create a socket close-on-exec in the same call, it
// does, so that a fork and exec on another thread never inherits it; the
// fcntl step after creation then changes nothing but stays for the others.
#ifdef SOCK_CLOEXEC
constexpr int kSocketCloexec = SOCK_CLOEXEC;
#else
constexpr int kSocketCloexec = 0;
#endif

// Adds FD_CLOEXEC to the descriptor flags. Callers ignore failure.
void SetCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Sets SO_NOSIGPIPE where the platform has it. Callers ignore failure.
void SetNoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
}

void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof(value));
}

// Closes a descriptor on a failure path without disturbing the errno that
// tells the caller why the function failed.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// The time left until `deadline`, in whole milliseconds rounded up, so that
// a retried poll never returns before the caller's time-out; at least 0.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(ms);
}

// Waits for the in-progress connect of `fd` to finish, at most `timeout_ms`.
// True when the socket reports a completed connection. On failure errno is
// ETIMEDOUT after the time-out, or the connection error from SO_ERROR. A
// signal during the wait does not shorten it.
bool AwaitConnect(int fd, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int ready;
  int wait_ms = timeout_ms;
  for (;;) {
    pollfd pfd{fd, POLLOUT, 0};
    ready = poll(&pfd, 1, wait_ms);
    if (ready >= 0 || errno != EINTR) break;
    wait_ms = MillisLeft(deadline);
  }
  if (ready == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  if (ready < 0) return false;
  int error = 0;
  socklen_t error_len = sizeof(error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return false;
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace

bool SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

// write() with SIGPIPE held back in this thread: a write to a pipe whose
// reader has gone then fails with EPIPE and the signal it raised is taken off
// the pending set again. A SIGPIPE that the caller itself keeps blocked is
// left for the caller.
ssize_t WriteWithoutSigpipe(int fd, const uint8_t* data, size_t len) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

}  // namespace

ssize_t WriteSome(int fd, const uint8_t* data, size_t len) {
  for (;;) {
    ssize_t n = send(fd, data, len, kSendFlags);
    if (n >= 0) return n;
    if (errno == ENOTSOCK) {
      n = WriteWithoutSigpipe(fd, data, len);
      if (n >= 0) return n;
    }
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

ssize_t ReadSome(int fd, uint8_t* buf, size_t cap, bool* peer_closed) {
  if (peer_closed != nullptr) *peer_closed = false;
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n > 0) return n;
    if (n == 0) {  // end of file: the peer closed
      if (peer_closed != nullptr) *peer_closed = true;
      return -1;
    }
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

void CloseFd(int fd) {
  if (fd < 0) return;
  tcflush(fd, TCOFLUSH);  // fails harmlessly on anything but a terminal
  close(fd);
}

void SetRawMode(int fd) {
  termios tio;
  std::memset(&tio, 0, sizeof(tio));
  if (tcgetattr(fd, &tio) != 0) return;  // not a terminal: nothing to set
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
}

int OpenSerialFd(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  SetRawMode(fd);
  if (!SetNonblocking(fd)) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int DialTcpFd(const char* ipv4, uint16_t port, int timeout_ms) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }

  const int fd = socket(AF_INET, SOCK_STREAM | kSocketCloexec, 0);
  if (fd < 0) return -1;
  SetCloexec(fd);
  SetNoSigpipe(fd);

  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeout_ms > 0) {
    if (!SetNonblocking(fd)) {
      CloseKeepingErrno(fd);
      return -1;
    }
    if (connect(fd, sa, sizeof(addr)) != 0) {
      if (errno != EINPROGRESS || !AwaitConnect(fd, timeout_ms)) {
        CloseKeepingErrno(fd);
        return -1;
      }
    }
  } else {
    if (connect(fd, sa, sizeof(addr)) != 0 || !SetNonblocking(fd)) {
      CloseKeepingErrno(fd);
      return -1;
    }
  }

  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  return fd;
}

std::pair<int, int> MakeFdPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | kSocketCloexec, 0, fds) != 0) return {-1, -1};
  for (const int fd : fds) {
    SetNonblocking(fd);
    SetCloexec(fd);
    SetNoSigpipe(fd);
  }
  return {fds[0], fds[1]};
}

int OpenTcpListenSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | kSocketCloexec, 0);
  if (fd < 0) return -1;
  SetCloexec(fd);
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);

  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 4) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int AcceptCloexec(int listen_fd) {
#ifdef __linux__
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = accept(listen_fd, nullptr, nullptr);
#endif
  if (fd < 0) return fd;
  SetCloexec(fd);
  SetNoSigpipe(fd);
  return fd;
}

void SetCurrentThreadName([[maybe_unused]] const char* name) {
#if defined(__linux__)
  // The kernel keeps 15 characters and a terminator; a longer name would make
  // the call fail instead of being cut.
  char truncated[16];
  std::strncpy(truncated, name, sizeof(truncated) - 1);
  truncated[sizeof(truncated) - 1] = '\0';
  pthread_setname_np(pthread_self(), truncated);
#elif defined(__APPLE__)
  pthread_setname_np(name);
#endif
}

bool WakeFd::Open() {
  if (read_fd >= 0) return true;
  pending.store(false);
  int fds[2];
#ifdef __linux__
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
#else
  if (pipe(fds) != 0) return false;
#endif
  for (const int fd : fds) {
    SetNonblocking(fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

void WakeFd::Close() {
  if (write_fd >= 0 && write_fd != read_fd) close(write_fd);
  if (read_fd >= 0) close(read_fd);
  read_fd = -1;
  write_fd = -1;
  pending.store(false);
}

void WakeFd::Signal() {
  if (write_fd < 0 || pending.exchange(true)) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(write_fd, &one, sizeof(one));
  static_cast<void>(ignored);
}

void WakeFd::Drain() {
  uint8_t sink[256];
  while (read(read_fd, sink, sizeof(sink)) > 0) {
  }
  pending.store(false);
}

}  // namespace kavro_schema::transport
