// A level-triggered readiness descriptor: readable while its owner says so.
//
// An event loop (Python's selectors, asyncio's loop.add_reader, epoll, poll)
// watches one descriptor per source and calls back while it is readable.
// ReadinessFd gives a source that is not itself a descriptor (the message
// inbox) such a descriptor: Set makes it readable, Clear makes it unreadable
// again, and it stays in that state until the next call, however often the
// loop looks. On Linux it is an eventfd; elsewhere a pipe, whose read end is
// watched.
//
// Thread rules: none of its own. The owner calls Open, Set and Clear under
// its own lock, which also keeps the descriptor's state and `set_` in step;
// fd() may be read by any thread once Open has returned.
#ifndef KAVRO_SCHEMA_TRANSPORT_READINESS_FD_H_
#define KAVRO_SCHEMA_TRANSPORT_READINESS_FD_H_

#include <kavro_schema/export.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace kavro_schema::transport {

class KAVRO_SCHEMA_API ReadinessFd {
 public:
  ReadinessFd() = default;
  ReadinessFd(const ReadinessFd&) = delete;
  ReadinessFd& operator=(const ReadinessFd&) = delete;
  ~ReadinessFd() {
    if (read_fd_ >= 0) close(read_fd_);
    if (write_fd_ >= 0 && write_fd_ != read_fd_) close(write_fd_);
  }

  // Makes the descriptor, non-blocking and close-on-exec, unreadable. On an
  // open ReadinessFd does nothing and returns true. False (with errno set)
  // when it cannot be made; nothing is left open then.
  bool Open() {
    if (read_fd_ >= 0) return true;
#if defined(__linux__)
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    read_fd_ = write_fd_ = fd;
#else
    int fds[2];
    if (pipe(fds) != 0) return false;
    for (int fd : fds) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
          fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int saved = errno;
        close(fds[0]);
        close(fds[1]);
        errno = saved;
        return false;
      }
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
#endif
    set_ = false;
    return true;
  }

  // The descriptor to watch for readability; -1 before Open.
  int fd() const { return read_fd_; }

  bool is_set() const { return set_; }

  // Makes the descriptor readable. One write, only when it was not readable,
  // so an eventfd's counter never passes 1 and a pipe never holds more than
  // one byte. Does nothing before Open.
  void Set() {
    if (read_fd_ < 0 || set_) return;
#if defined(__linux__)
    const uint64_t one = 1;
    while (write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
#else
    const char one = 1;
    while (write(write_fd_, &one, 1) < 0 && errno == EINTR) {
    }
#endif
    set_ = true;
  }

  // Makes the descriptor unreadable: one read that takes the counter (or the
  // one byte) back, only when it was readable. Does nothing before Open.
  void Clear() {
    if (read_fd_ < 0 || !set_) return;
#if defined(__linux__)
    uint64_t value;
    while (read(read_fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
#else
    char value;
    while (read(read_fd_, &value, 1) < 0 && errno == EINTR) {
    }
#endif
    set_ = false;
  }

 private:
  int read_fd_ = -1;   // the watched end; the eventfd itself on Linux
  int write_fd_ = -1;  // the same eventfd on Linux, the pipe's write end elsewhere
  bool set_ = false;   // the descriptor is readable now
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_READINESS_FD_H_
