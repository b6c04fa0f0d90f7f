// The serial endpoint: a framed endpoint over a CDC-ACM serial device.
//
// In practice the device is the CDC-ACM function of a USB gadget, which
// comes and goes with the USB host: the host may re-enumerate it, stop
// reading while still connected, or disconnect altogether. On top of the
// framed endpoint this adds:
//   - opening the device by path through an opener (MakeFactory), so that it
//     can be reopened;
//   - a watchdog (SerialWatchdog) that decides when to drop and reopen the
//     device: when the gadget has just been configured by the host, when
//     writes are stuck while configured, and, with growing back-off, while
//     the device is closed;
//   - reading the gadget's USB state from the Linux sysfs (ReadUsbState),
//     at most every 200 ms;
//   - picking up a returning device at once: while the link is closed, the
//     same 200 ms tick checks whether the device path exists (one stat, no
//     open), and a path that has come back since it was last seen missing is
//     opened at once instead of at the watchdog's next retry, which may be
//     minutes away after a long absence;
//   - trying a link that was working and is lost (a hang-up, a failed read
//     or write) again at the next pass: a gadget's port never leaves its
//     path, and after a quick replug it can be opened at once, while the
//     watchdog's spacing and back-off are for a device that keeps failing.
//     Start likewise forgets the spacing and back-off of an earlier run.
// Reading, writing, the lanes, stall and congestion handling are the base
// class's. Every reopen goes through the watchdog; the base class's timed
// reopening is never used.
//
// Thread rules: construction and destruction on the owner's thread while no
// I/O thread runs (the destructor stops it first). Tick, the watchdog, the
// USB state function and the opener run on the I/O thread only (the opener
// also once in the constructor); while no I/O thread runs, the owner may call
// Tick itself, since everything Tick touches belongs to whichever thread
// drives the loop. Send, Stop and the other owner operations are the base
// class's. MakeFactory and ReadUsbState keep no state: any thread.
#ifndef KAVRO_SCHEMA_TRANSPORT_SERIAL_H_
#define KAVRO_SCHEMA_TRANSPORT_SERIAL_H_

#include <kavro_schema/export.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <kavro_schema/transport/drop_bound.h>
#include <kavro_schema/transport/framed_fd.h>

namespace kavro_schema::transport {

// Decides, once per I/O loop pass, whether to reopen the device. Plain state
// with one operation, used by one thread at a time (the endpoint's I/O
// thread). Time is counted in milliseconds of the steady clock, stalls in
// ticks.
struct KAVRO_SCHEMA_API SerialWatchdog {
  static constexpr uint64_t kArmBytes = 262144;      // written since the last request
  static constexpr int32_t kStuckTicks = 3;          // ticks with backlog and no progress
  static constexpr int64_t kSpacingMs = 10000;       // between two reopen requests
  static constexpr int64_t kMaxBackoffMs = 300000;   // closed-device retry ceiling
  // A last_action_ms long enough ago (-2^62) for any request to go through.
  static constexpr int64_t kNoActionMs = -4611686018427387904LL;

  std::string last_usb_state;          // last non-empty state seen
  uint64_t last_bytes_written = 0;     // total passed to the previous tick
  uint64_t bytes_at_last_action = 0;   // total when the last reopen was asked for
  bool armed = false;                  // enough written since then for a stall to count
  int32_t stuck_ticks = 0;             // armed ticks in a row with backlog, nothing written
  int64_t last_action_ms = kNoActionMs;  // the first request goes through
  int32_t reopen_failures = 0;         // maintained by SerialEndpoint::Tick

  // One decision: 0 nothing, 1 the gadget has just become configured, 2 writes
  // are stuck while configured, 3 the device is closed and may be retried.
  // Any non-zero code asks for the device to be dropped and reopened, and
  // starts a new 10 s spacing. `usb_state` is upper-cased ("" when unknown,
  // which never counts as a change); `backlog` is the output still pending;
  // `bytes_written` is the running total, never decreasing. The caller
  // updates reopen_failures after acting on a non-zero code. Constant work;
  // allocates only when the state text changes.
  int tick(const std::string& usb_state, std::size_t backlog, uint64_t bytes_written,
           bool link_open, int64_t now_ms);
};

// How a serial endpoint holds its device.
struct SerialOptions {
  // Takes the device for this endpoint alone: an exclusive advisory lock
  // (flock) on each descriptor it opens, taken before the terminal's settings
  // are touched, held while the descriptor is open and let go when it
  // closes. Unlike TIOCEXCL it holds between processes of any user, root
  // included, and never outlives its holder. An open that finds the lock
  // held by another descriptor (another program, or another endpoint of this
  // one) is refused and counted (port_busy), the holder named in one line
  // (see serial_detail::LockHolder), and retried as an absent device is, at
  // the watchdog's spacing but without its growing back-off: the holder may
  // let go at any moment. Off, the device is shared as any terminal is, and
  // two readers split its bytes between them.
  bool exclusive = false;
};

namespace serial_detail {
struct PortLock;
}  // namespace serial_detail

class KAVRO_SCHEMA_API SerialEndpoint : public FramedFdEndpoint {
 public:
  static constexpr int64_t kReopenIntervalNs = 500000000;
  static constexpr int64_t kStallAfterNs = 3000000000;
  static constexpr int64_t kDegradeForNs = 5000000000;
  static constexpr int64_t kUsbPollIntervalNs = 200000000;

  // Grace after a device path reappears: while it lasts, an open that fails
  // (say, before udev has set the node's permissions) is tried again at each
  // presence check; after it, only the watchdog's back-off retries.
  static constexpr int64_t kAppearedGraceNs = 1000000000;

  // A link that had been open at least this long when it was lost (a hang-up,
  // a failed read or write) is tried again at the next pass, whatever the
  // watchdog's spacing: the spacing and back-off are for a device that keeps
  // failing, not for one that was working. A link lost sooner after its open
  // waits for the watchdog, so a device that opens and hangs up at once
  // cannot make the I/O thread spin.
  static constexpr int64_t kUpBeforeQuickRetryNs = 200000000;

  // The endpoint for the device at `path`, opened once here (a device that
  // cannot be opened leaves the link closed; the watchdog retries, and a
  // path that reappears is opened at once: MakePresenceProbe).
  // With options.exclusive, each open takes the device's lock (SerialOptions).
  SerialEndpoint(std::string path, WritePolicy bulk_policy,
                 std::function<std::string()> usb_state_fn, SerialOptions options = {});
  // The same with any opener; `usb_state_fn` may be empty (no USB state),
  // and so may `device_present` (then only the watchdog reopens). The opener,
  // `usb_state_fn` and `device_present` run on the I/O thread and must not
  // throw.
  SerialEndpoint(std::function<int()> opener, WritePolicy bulk_policy,
                 std::function<std::string()> usb_state_fn,
                 std::function<bool()> device_present = {});
  // Stops the I/O thread before any member is released.
  ~SerialEndpoint() override;

  // The base class's Prepare (and so Start), with the watchdog's spacing and
  // back-off forgotten and the USB state due for a poll: a stopped endpoint
  // that is started again tries its device at the first pass, as a new one
  // does. Owner's thread, while no thread drives the endpoint.
  void Prepare(std::function<void(wire::Message, Endpoint*)> on_message,
               std::function<void(Endpoint*)> on_closed) override;

  // An opener that owns `path` and returns a fresh non-blocking, close-on-exec
  // descriptor in raw mode at each call, or -1.
  static std::function<int()> MakeFactory(std::string path);

  // The base class's counters, with port_busy: opens refused because another
  // descriptor held the device's lock. Hides FramedFdEndpoint::Counters,
  // which reports port_busy as 0. Any thread.
  LinkCounters Counters() const;

  // A presence check for `path`: true while a stat of it succeeds (symbolic
  // links followed). Never opens it, so a device that is there is not
  // disturbed. Owns `path`; keeps no other state.
  static std::function<bool()> MakePresenceProbe(std::string path);

  // This machine's USB gadget state, upper-cased ("CONFIGURED", ...), or ""
  // when none can be read: the android gadget state file first, then the
  // device controllers under /sys/class/udc in directory order (names that
  // begin with "." skipped), the first non-empty state winning. Each file
  // gives at most its first 63 bytes, trailing spaces and line feeds removed.
  // A controller's state path is formatted into a 300-byte buffer and a
  // longer one is cut, so names no file; under /sys that cannot happen, as
  // an entry name is at most 255 bytes. Costs one or two small file reads and
  // a directory scan: the endpoint calls it at most every 200 ms.
  static std::string ReadUsbState();

  // Polls the USB state (at most every 200 ms; the state of the last poll
  // stands in between, and is what Counters reports), runs the watchdog over
  // the pending output of both lanes and the bytes written so far, and on any
  // request drops the link
  // (discarding both lanes, uncounted) and tries one open at once. Each
  // request counts in Counters under its reason. While the link is closed,
  // each USB poll also checks the device's presence: a path that exists after
  // having been seen missing (and, for kAppearedGraceNs after that, while
  // opens fail) is opened at once, outside the watchdog's spacing and back-off
  // and without discarding the lanes. A link lost since the previous Tick
  // after being open for kUpBeforeQuickRetryNs is tried again in this one,
  // outside the spacing (a failure there starts the ordinary spacing).
  // Replaces the base class's timed reopening, which never runs. I/O thread
  // only, or the owner's while no I/O thread runs.
  void Tick(int64_t now_ns) override;

 protected:
  // Opens the device if it has just come back; see Tick.
  void CheckPresence(int64_t now_ns);

 private:
  SerialEndpoint(std::string path, std::shared_ptr<serial_detail::PortLock> lock,
                 WritePolicy bulk_policy, std::function<std::string()> usb_state_fn);

 protected:
  // The exclusive opener's account of the device's lock; null when shared.
  // Shared with the opener, which runs before this class's body does.
  std::shared_ptr<serial_detail::PortLock> lock_;

  // All of these belong to the thread that runs Tick.
  SerialWatchdog watchdog_;
  std::function<std::string()> usb_state_fn_;
  std::function<bool()> device_present_;
  int64_t last_usb_poll_ns_ = -kUsbPollIntervalNs;  // the first Tick polls at once
  std::string usb_state_;                            // result of the last poll
  bool seen_absent_ = false;     // the path was missing at a check since the last open
  int64_t appeared_at_ns_ = -1;  // when it was found again (-1: not in a grace)
  // Whether the link was open when the previous Tick ended, and since when
  // it had been (the Tick that first found it open). Every drop the
  // endpoint makes itself happens inside Tick, so a link open then and
  // closed now was lost in between.
  bool open_at_last_tick_ = false;
  int64_t open_since_ns_ = 0;
};

namespace serial_detail {

// ReadUsbState with every path prefixed by `root` ("" for the real sysfs);
// the 300-byte limit applies to the whole controller path, root included.
KAVRO_SCHEMA_API std::string ReadUsbStateUnder(const std::string& root);

// One state file: at most 63 bytes, trailing spaces and line feeds removed,
// ASCII letters upper-cased; "" when the file cannot be read.
KAVRO_SCHEMA_API std::string ReadStateFile(const char* path);

// What an exclusive opener knows of its device's lock. The counter is
// written by whichever thread opens (one at a time) and read by any; the
// rest belongs to the opening thread.
struct PortLock {
  explicit PortLock(std::string p) : path(std::move(p)) {}
  std::string path;
  OwnedCounter busy;          // opens refused because the lock was held
  bool refused_last = false;  // the latest open was refused so
  std::string told;           // the holder last named in a line ("" none yet)
};

// Opens `lock->path` as OpenSerialFd does, with the exclusive lock taken
// before the terminal is touched. A held lock: -1 with errno EWOULDBLOCK,
// counted in lock->busy, and the line "PATH is in use by another program
// (pid N: COMMAND)\n" logged as a warning when the holder differs from the
// one named last (so once per holder, not at every retry).
KAVRO_SCHEMA_API int OpenExclusive(PortLock* lock);

// The holder of the lock on the file of `fd` as "pid N: COMMAND", found
// through `locks` (the format of /proc/locks: the lock whose device and
// inode are the file's) and `proc` + "/N/cmdline"; "" when it cannot be
// known (another PID namespace, /proc not mounted). COMMAND is the program's
// name without its directory, an interpreter and "-m" left out, then its
// arguments, cut at 60 bytes.
KAVRO_SCHEMA_API std::string LockHolder(int fd, const char* locks = "/proc/locks", const char* proc = "/proc");

}  // namespace serial_detail

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_SERIAL_H_
