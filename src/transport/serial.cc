#include <kavro_schema/transport/serial.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/log.h>

namespace kavro_schema::transport {
namespace {

constexpr char kConfigured[] = "CONFIGURED";
constexpr std::size_t kStateFileBytes = 63;
constexpr std::size_t kStatePathBytes = 300;

// Close-on-exec where the C library can open a stream that way, so a fork and
// exec on another thread never inherits a state file.
#ifdef __linux__
constexpr char kReadMode[] = "re";
#else
constexpr char kReadMode[] = "r";
#endif

}  // namespace

int SerialWatchdog::tick(const std::string& usb_state, std::size_t backlog,
                         uint64_t bytes_written, bool link_open, int64_t now_ms) {
  const bool became_configured =
      !last_usb_state.empty() && last_usb_state != kConfigured && usb_state == kConfigured;
  if (!usb_state.empty() && usb_state != last_usb_state) last_usb_state = usb_state;

  bool write_stalled = false;
  if (!link_open) {
    stuck_ticks = 0;
  } else {
    if (bytes_written - bytes_at_last_action >= kArmBytes) armed = true;
    if (backlog == 0 || bytes_written != last_bytes_written) {
      stuck_ticks = 0;
    } else if (armed) {
      ++stuck_ticks;
      if (stuck_ticks >= kStuckTicks) write_stalled = usb_state == kConfigured;
    }
  }
  last_bytes_written = bytes_written;

  if (link_open && !became_configured && !write_stalled) return 0;

  int64_t interval = kSpacingMs;
  if (!link_open && !became_configured && !write_stalled && reopen_failures >= 3) {
    // 20 s, 40 s, 80 s, 160 s, then 300 s.
    const int32_t exponent = std::min(reopen_failures, int32_t{7}) - 2;
    interval = std::min(kSpacingMs << exponent, kMaxBackoffMs);
  }
  if (now_ms - last_action_ms < interval) return 0;

  last_action_ms = now_ms;
  stuck_ticks = 0;
  armed = false;
  bytes_at_last_action = bytes_written;
  if (became_configured) return 1;
  if (write_stalled) return 2;
  return 3;
}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy bulk_policy,
                               std::function<std::string()> usb_state_fn, SerialOptions options)
    : SerialEndpoint(path,
                     options.exclusive ? std::make_shared<serial_detail::PortLock>(path) : nullptr,
                     bulk_policy, std::move(usb_state_fn)) {}

// The lock's account is made before the base class opens through the opener
// once, and kept by both.
SerialEndpoint::SerialEndpoint(std::string path, std::shared_ptr<serial_detail::PortLock> lock,
                               WritePolicy bulk_policy, std::function<std::string()> usb_state_fn)
    : SerialEndpoint(lock ? std::function<int()>(
                                [lock] { return serial_detail::OpenExclusive(lock.get()); })
                          : MakeFactory(path),
                     bulk_policy, std::move(usb_state_fn), MakePresenceProbe(path)) {
  lock_ = std::move(lock);
}

SerialEndpoint::SerialEndpoint(std::function<int()> opener, WritePolicy bulk_policy,
                               std::function<std::string()> usb_state_fn,
                               std::function<bool()> device_present)
    : FramedFdEndpoint(std::move(opener), bulk_policy, kReopenIntervalNs, kStallAfterNs,
                       kDegradeForNs),
      usb_state_fn_(std::move(usb_state_fn)),
      device_present_(std::move(device_present)) {}

SerialEndpoint::~SerialEndpoint() {
  // The I/O thread calls Tick on this object: it must be gone before any of
  // this class's members are.
  Stop();
}

std::function<int()> SerialEndpoint::MakeFactory(std::string path) {
  return [path = std::move(path)] { return OpenSerialFd(path.c_str()); };
}

std::function<bool()> SerialEndpoint::MakePresenceProbe(std::string path) {
  return [path = std::move(path)] {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
}

std::string SerialEndpoint::ReadUsbState() { return serial_detail::ReadUsbStateUnder(""); }

void SerialEndpoint::Prepare(std::function<void(wire::Message, Endpoint*)> on_message,
                             std::function<void(Endpoint*)> on_closed) {
  // What is reset here belongs to the driving thread; Start has joined its
  // own, and a group calls this before it serves the endpoint.
  // The last request and the failures before Stop say nothing about the
  // device now; left standing, they would hold the first open back for up
  // to the whole spacing. Stop closed the link; that was no loss.
  watchdog_.last_action_ms = SerialWatchdog::kNoActionMs;
  watchdog_.reopen_failures = 0;
  last_usb_poll_ns_ = -kUsbPollIntervalNs;
  open_at_last_tick_ = false;
  FramedFdEndpoint::Prepare(std::move(on_message), std::move(on_closed));
}

void SerialEndpoint::Tick(int64_t now_ns) {
  if (open_at_last_tick_ && fd_ < 0 && now_ns - open_since_ns_ >= kUpBeforeQuickRetryNs) {
    // A working link went away since the last pass (a hang-up, a failed read
    // or write). Mostly the device is there again at once (a gadget's port
    // never leaves; a quick replug), so try now rather than up to 10 s after
    // the last request; if it is not, this attempt starts the spacing anew.
    watchdog_.last_action_ms = SerialWatchdog::kNoActionMs;
  }
  if (now_ns - last_usb_poll_ns_ >= kUsbPollIntervalNs) {
    last_usb_poll_ns_ = now_ns;
    std::string state = usb_state_fn_ ? usb_state_fn_() : std::string();
    if (state != usb_state_) {
      usb_state_ = std::move(state);
      PublishUsbState(usb_state_);
    }
    CheckPresence(now_ns);
  }
  const uint64_t backlog = lanes_[0].pending_bytes() + lanes_[1].pending_bytes();
  const int action = watchdog_.tick(usb_state_, static_cast<std::size_t>(backlog),
                                    bytes_written_.load(), fd_ >= 0, now_ns / 1000000);
  if (action != 0) {
    if (action >= 1 && action <= 3) watchdog_actions_[action - 1].Add(1);
    MarkLinkDead();
    (void)Reopen();
    if (fd_ < 0 && lock_ && lock_->refused_last) {
      // Another program holds the device: no failing device, and it may let
      // go at any moment, so the plain spacing rather than a back-off.
      watchdog_.reopen_failures = 0;
    } else if (fd_ < 0) {
      ++watchdog_.reopen_failures;
      // A retry that failed because the device is gone arms the presence
      // check, however soon the device comes back.
      if (device_present_ && !device_present_()) seen_absent_ = true;
    } else {
      watchdog_.reopen_failures = 0;
    }
  }
  const bool open = fd_ >= 0;
  if (open && !open_at_last_tick_) open_since_ns_ = now_ns;
  open_at_last_tick_ = open;
}

LinkCounters SerialEndpoint::Counters() const {
  LinkCounters c = FramedFdEndpoint::Counters();
  c.port_busy = lock_ ? lock_->busy.Get() : 0;
  return c;
}

void SerialEndpoint::CheckPresence(int64_t now_ns) {
  if (!device_present_) return;
  if (fd_ >= 0) {
    seen_absent_ = false;
    appeared_at_ns_ = -1;
    return;
  }
  if (!device_present_()) {
    seen_absent_ = true;
    appeared_at_ns_ = -1;
    return;
  }
  if (seen_absent_) {
    // Back since the last check: try now, and for a short grace after.
    seen_absent_ = false;
    appeared_at_ns_ = now_ns;
  }
  if (appeared_at_ns_ < 0 || now_ns - appeared_at_ns_ > kAppearedGraceNs) return;
  // The link is already dead (fd_ < 0): nothing to drop, and what was queued
  // meanwhile goes to the returned device. Failures here are not the
  // watchdog's; its back-off goes on as before.
  if (Reopen()) {
    watchdog_.reopen_failures = 0;
    appeared_at_ns_ = -1;
  }
}

namespace serial_detail {

std::string ReadStateFile(const char* path) {
  std::FILE* file = std::fopen(path, kReadMode);
  if (file == nullptr) return std::string();
  char buf[kStateFileBytes + 1] = {};
  const std::size_t n = std::fread(buf, 1, kStateFileBytes, file);
  std::fclose(file);
  std::size_t len = n;
  while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\n')) --len;
  std::string text(buf, len);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

namespace {

// `text` with every byte outside printable ASCII shown as '?': a line that
// reaches Python must be valid UTF-8, and a command line (or a path) may
// hold any bytes, or be cut inside a character.
std::string Printable(std::string text) {
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) c = '?';
  }
  return text;
}

// The command of process `pid` as LockHolder shows it; "" when unreadable.
std::string CommandOf(const char* proc, long pid) {
  const std::string path = std::string(proc) + "/" + std::to_string(pid) + "/cmdline";
  std::FILE* file = std::fopen(path.c_str(), kReadMode);
  if (file == nullptr) return std::string();
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf, file);
  std::fclose(file);
  std::vector<std::string> args;
  for (std::size_t i = 0; i < n;) {
    const std::size_t end = std::find(buf + i, buf + n, '\0') - buf;
    args.emplace_back(buf + i, end - i);
    i = end + 1;
  }
  std::size_t first = 0;
  auto base = [](const std::string& a) {
    const std::size_t slash = a.rfind('/');
    return slash == std::string::npos ? a : a.substr(slash + 1);
  };
  // A script run by an interpreter is named by the script (or the module).
  if (args.size() > 1 && base(args[0]).compare(0, 6, "python") == 0) {
    first = 1;
    if (args[1] == "-m" && args.size() > 2) first = 2;
  }
  std::string text;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += i == first ? base(args[i]) : args[i];
  }
  constexpr std::size_t kShownBytes = 60;
  if (text.size() > kShownBytes) text = text.substr(0, kShownBytes - 3) + "...";
  for (char& c : text) {
    // The line stays one line, and ASCII (see Printable).
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return Printable(std::move(text));
}

}  // namespace

int OpenExclusive(PortLock* lock) {
  int fd;
  do {
    fd = open(lock->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int locked;
  do {
    locked = flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    const std::string holder = LockHolder(fd);
    // A plain close: flushing the output as CloseFd does would throw away
    // what the holder has written and the device not yet taken.
    close(fd);
    lock->busy.Add(1);
    if (!lock->refused_last || holder != lock->told) {
      LogLine(LogLevel::kWarning,
              "kavro-schema: " + Printable(lock->path) + " is in use by another program" +
                  (holder.empty() ? std::string() : " (" + holder + ")") + "\n");
    }
    lock->refused_last = true;
    lock->told = holder;
    errno = EWOULDBLOCK;
    return -1;
  }
  // Any other failure (a file system without flock) leaves the device as
  // shared as it was: refusing a device that works would be worse.
  lock->refused_last = false;
  lock->told.clear();
  SetRawMode(fd);
  if (!SetNonblocking(fd)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}


std::string LockHolder(int fd, const char* locks, const char* proc) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string();
  std::FILE* file = std::fopen(locks, kReadMode);
  if (file == nullptr) return std::string();
  long holder = -1;
  char line[256];
  while (holder < 0 && std::fgets(line, sizeof line, file) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:678 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    char type[16], mode[16], access[16];
    long pid;
    unsigned int major_id, minor_id;
    unsigned long inode;
    if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", type, mode, access, &pid,
                    &major_id, &minor_id, &inode) != 7) {
      continue;
    }
    if (std::strcmp(type, "FLOCK") == 0 && major_id == major(st.st_dev) &&
        minor_id == minor(st.st_dev) && inode == static_cast<unsigned long>(st.st_ino)) {
      holder = pid;
    }
  }
  std::fclose(file);
  // 0 or less: a holder in another PID namespace, which this one cannot name.
  if (holder <= 0) return std::string();
  const std::string command = CommandOf(proc, holder);
  return "pid " + std::to_string(holder) + (command.empty() ? std::string() : ": " + command);
}

std::string ReadUsbStateUnder(const std::string& root) {
  const std::string android = root + "/sys/class/android_usb/android0/state";
  std::string state = ReadStateFile(android.c_str());
  if (!state.empty()) return state;

  const std::string udc = root + "/sys/class/udc";
  DIR* dir = opendir(udc.c_str());
  if (dir == nullptr) return std::string();
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // A fixed buffer as the kernel's paths are short; snprintf cuts a longer
    // one (which then names no file) instead of writing past the end.
    char path[kStatePathBytes];
    std::snprintf(path, sizeof path, "%s/%s/state", udc.c_str(), entry->d_name);
    state = ReadStateFile(path);
    if (!state.empty()) break;
  }
  closedir(dir);
  return state;
}

}  // namespace serial_detail

}  // namespace kavro_schema::transport
