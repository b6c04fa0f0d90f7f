#include <kavro_schema/transport/serial.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <kavro_schema/transport/link.h>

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
                               std::function<std::string()> usb_state_fn)
    : SerialEndpoint(MakeFactory(path), bulk_policy, std::move(usb_state_fn),
                     MakePresenceProbe(path)) {}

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
    if (fd_ < 0) {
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
