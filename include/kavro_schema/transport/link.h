// Descriptor helpers of the transport, and the wake pipe of the I/O loop.
//
// The transport talks to its peer through a raw POSIX descriptor: a serial
// device, a TCP connection or one end of a local socket pair. The functions
// here open, configure, read, write and close such descriptors under one set
// of rules that the endpoint relies on:
//   - every descriptor the transport keeps is non-blocking and close-on-exec;
//   - reads and writes never block and never raise SIGPIPE, and an
//     interrupted call (EINTR) is retried rather than reported;
//   - byte I/O reports "nothing can be done now" as 0 and "the link is gone"
//     as -1, so the I/O loop needs no errno inspection of its own;
//   - a function that creates a descriptor hands it out only on success and
//     closes what it made on every failure path, leaving errno as the failing
//     call set it.
// Nothing here logs or throws. The free functions keep no state and are as
// thread-safe as the system calls beneath them.
//
// WakeFd is the self-pipe through which any thread wakes the endpoint's I/O
// thread out of poll().
#ifndef KAVRO_SCHEMA_TRANSPORT_LINK_H_
#define KAVRO_SCHEMA_TRANSPORT_LINK_H_

#include <kavro_schema/export.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kavro_schema::transport {

// Adds O_NONBLOCK to the status flags of `fd`. True only when both the read
// (F_GETFL) and the update (F_SETFL) of the flags succeed; a failed read skips
// the update.
KAVRO_SCHEMA_API bool SetNonblocking(int fd);

// One write of up to `len` bytes. Returns the number of bytes accepted (a
// short count is normal: the caller keeps the rest), 0 when the descriptor
// would block or `len` is 0, and -1 on any other error, which means the link
// is gone. Sockets are written with send(MSG_NOSIGNAL), so a peer that went
// away yields -1 (EPIPE) instead of killing the process; a descriptor that is
// not a socket (a serial device, a pipe) falls back to write() after the
// failed send. EINTR is retried, never reported. Never blocks on a
// non-blocking descriptor.
//
// A pipe whose reader has gone makes write() raise SIGPIPE, which would kill
// a process that keeps the default action: the fallback blocks SIGPIPE in the
// calling thread around the write and consumes the signal it raised, so the
// caller only sees -1. That costs two signal-mask calls per non-socket write.
KAVRO_SCHEMA_API ssize_t WriteSome(int fd, const uint8_t* data, size_t len);

// One read of at most `cap` bytes into `buf`. Returns the number of bytes
// read, 0 when nothing is available now (EAGAIN), and -1 at end of file (the
// peer closed) or on any other error. EINTR is retried, never reported.
// `cap` must be greater than 0: a read of nothing looks like end of file.
// A non-null `peer_closed` is set to whether a -1 meant end of file (and is
// false after any other result).
KAVRO_SCHEMA_API ssize_t ReadSome(int fd, uint8_t* buf, size_t cap, bool* peer_closed = nullptr);

// Closes `fd` after discarding output that was written to a terminal but not
// yet transmitted (tcflush TCOFLUSH; harmless on a descriptor that is not a
// terminal). A negative `fd` is ignored. close() is not retried on EINTR: the
// descriptor is released either way, and a retry could close a descriptor
// that another thread has just been given.
KAVRO_SCHEMA_API void CloseFd(int fd);

// Puts the terminal `fd` in raw mode (cfmakeraw applied to its current
// attributes, written with TCSANOW). A descriptor that is not a terminal is
// left unchanged; a failure to write the attributes is ignored.
KAVRO_SCHEMA_API void SetRawMode(int fd);

// Opens the serial device at `path` for the link: read-write, not as the
// controlling terminal, close-on-exec, in raw mode (no speed, parity or flow
// settings beyond cfmakeraw: a CDC-ACM port ignores the line speed), then
// non-blocking. A file that is not a terminal is accepted as it is. Returns
// the descriptor, or -1 with errno from the failing call.
KAVRO_SCHEMA_API int OpenSerialFd(const char* path);

// Connects a TCP socket to `ipv4`, which must be a dotted-quad literal (no
// name lookup is ever made), and `port`. With `timeout_ms` > 0 the connect
// gives up after that many milliseconds; with 0 or less it blocks until the
// system decides. The result is connected, non-blocking and close-on-exec,
// with TCP_NODELAY and SO_KEEPALIVE set. -1 on any failure, with errno saying
// why: EINVAL for an address that is not a dotted quad, ETIMEDOUT after the
// time-out, the connection error the socket reported (ECONNREFUSED, ...), or
// the error of the failing call. A signal during the bounded wait does not
// end it early; one during a blocking connect fails the dial (EINTR).
KAVRO_SCHEMA_API int DialTcpFd(const char* ipv4, uint16_t port, int timeout_ms);

// A connected pair of local stream sockets, both non-blocking and
// close-on-exec (and with SO_NOSIGPIPE where the platform has it); failures
// of those settings are ignored. {-1, -1} when socketpair fails.
KAVRO_SCHEMA_API std::pair<int, int> MakeFdPair();

// A TCP socket listening on all IPv4 addresses at `port` (0 lets the system
// choose), with SO_REUSEADDR and a backlog of 4. It is close-on-exec and stays
// blocking. -1 when the socket, bind or listen fails, with errno from it.
KAVRO_SCHEMA_API int OpenTcpListenSocket(uint16_t port);

// Accepts one connection from `listen_fd` and sets close-on-exec and
// SO_NOSIGPIPE (where offered) on it, ignoring failures of both. The accepted
// socket stays blocking; the caller makes it non-blocking when it adopts it.
// On failure returns accept's negative result with errno as accept left it
// (EINTR included: a caller blocked in accept may want to be interrupted).
KAVRO_SCHEMA_API int AcceptCloexec(int listen_fd);

// Names the calling thread as debuggers and process listings show it. Linux
// keeps at most 15 characters (longer names are cut to that); other platforms
// without a way to name the calling thread do nothing. Failure is ignored.
KAVRO_SCHEMA_API void SetCurrentThreadName(const char* name);

// A self-pipe that wakes the I/O thread out of poll(). The I/O thread polls
// `read_fd`; any thread that has handed it work calls Signal().
//
// `pending` makes wake-ups coalesce: between two drains at most one 8-byte
// wake-up sits in the pipe, so the pipe never fills and a burst of signals
// costs one write.
//
// Thread rules: Open before the I/O thread starts; Signal from any thread,
// any number at once; Drain on the I/O thread only; Close and the destructor
// after the I/O thread has been joined.
//
// Ordering: a thread publishes its work (under a mutex or through atomics)
// before it calls Signal, and the I/O thread looks at the work only after
// Drain returns. `pending` is read-modify-written and stored sequentially
// consistently, so a Signal that finds `pending` already set (and writes
// nothing) is ordered before the Drain's store of false, and its work is
// visible to the pass that follows that Drain.
struct KAVRO_SCHEMA_API WakeFd {
  int read_fd = -1;                    // read end, polled by the I/O loop
  int write_fd = -1;                   // write end, written by Signal
  std::atomic<bool> pending{false};    // a wake-up is in the pipe, not yet drained

  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() { Close(); }

  // Makes the pipe, both ends non-blocking and close-on-exec, and clears
  // `pending`. On an open WakeFd does nothing (not even clearing `pending`)
  // and returns true. False only when the pipe cannot be made; both ends then
  // stay -1 and the I/O loop must rely on its poll time-out.
  bool Open();

  // Closes both ends (once, should they be the same descriptor), sets them
  // to -1 and clears `pending`. Closing a closed WakeFd only clears `pending`.
  // A later Open makes a new pipe.
  void Close();

  // Wakes the I/O loop. Writes the 64-bit value 1 (8 bytes) to `write_fd`
  // unless a wake-up is already pending; the write's result is ignored (a
  // full pipe means the loop is awake anyway). Does nothing while closed.
  // Any thread; lock-free, one atomic exchange when a wake-up is pending.
  void Signal();

  // Empties the pipe, 256 bytes per read until a read returns 0 or less, then
  // clears `pending`. A Signal racing with it is either drained with it or, if
  // it set `pending` after the clear, written and seen by the next poll().
  // I/O thread only, after poll() reported `read_fd` readable.
  void Drain();
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_LINK_H_
