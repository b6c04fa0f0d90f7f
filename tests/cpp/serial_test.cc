#include <kavro_schema/transport/serial.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/log.h>

namespace kavro_schema::transport {
namespace {

namespace fs = std::filesystem;

using testing_util::Collector;
using testing_util::kWaitLimit;
using testing_util::MakeMessage;
using testing_util::WaitUntil;

constexpr int64_t kMsNs = 1000000;
constexpr uint64_t kArm = SerialWatchdog::kArmBytes;

// ---------------------------------------------------------------------------
// The watchdog, as sequences of ticks with the action each must return.

struct Tick {
  const char* usb_state;
  std::size_t backlog;
  uint64_t bytes_written;
  bool link_open;
  int64_t now_ms;
  int expected;
  // What SerialEndpoint::Tick does after a request: true when the device is
  // still closed afterwards (reopen_failures + 1), false when it opened (0).
  bool reopen_fails = false;
};

struct WatchdogCase {
  const char* name;
  std::vector<Tick> ticks;
};

TEST(SerialWatchdogTest, TickSequences) {
  const WatchdogCase kCases[] = {
      {"first state ever seen is never an edge",
       {{"CONFIGURED", 0, 0, true, 50000, 0}, {"CONFIGURED", 0, 0, true, 70000, 0}}},
      {"configured edge reopens",
       {{"SUSPENDED", 0, 0, true, 50000, 0}, {"CONFIGURED", 0, 0, true, 50100, 1}}},
      {"empty states are ignored",
       {{"CONFIGURED", 0, 0, true, 50000, 0},
        {"", 0, 0, true, 50100, 0},
        {"CONFIGURED", 0, 0, true, 50200, 0}}},
      {"an empty state between keeps the edge",
       {{"NOT ATTACHED", 0, 0, true, 50000, 0},
        {"", 0, 0, true, 50100, 0},
        {"CONFIGURED", 0, 0, true, 50200, 1}}},
      {"a configured edge within 10 s of the last request is lost",
       {{"SUSPENDED", 0, 0, true, 50000, 0},
        {"CONFIGURED", 0, 0, true, 50100, 1},
        {"SUSPENDED", 0, 0, true, 51000, 0},
        // Within 10 s of the last request: not acted on, and not later either.
        {"CONFIGURED", 0, 0, true, 52000, 0},
        {"CONFIGURED", 0, 0, true, 70000, 0},
        // A new edge once the spacing is over is.
        {"SUSPENDED", 0, 0, true, 71000, 0},
        {"CONFIGURED", 0, 0, true, 72000, 1}}},
      {"a request for a closed device also spaces the next edge",
       {{"", 0, 0, false, 50000, 3},
        {"SUSPENDED", 0, 0, true, 51000, 0},
        {"CONFIGURED", 0, 0, true, 59999, 0},
        {"SUSPENDED", 0, 0, true, 60000, 0},
        {"CONFIGURED", 0, 0, true, 60000, 1}}},
      {"stuck writes before 256 KiB never reopen",
       {{"CONFIGURED", 100, kArm - 1, true, 50000, 0},
        {"CONFIGURED", 100, kArm - 1, true, 50200, 0},
        {"CONFIGURED", 100, kArm - 1, true, 50400, 0},
        {"CONFIGURED", 100, kArm - 1, true, 50600, 0},
        {"CONFIGURED", 100, kArm - 1, true, 90000, 0}}},
      {"armed: three stuck ticks while configured reopen",
       {{"CONFIGURED", 100, kArm, true, 50000, 0},  // progress since the previous tick
        {"CONFIGURED", 100, kArm, true, 50200, 0},
        {"CONFIGURED", 100, kArm, true, 50400, 0},
        {"CONFIGURED", 100, kArm, true, 50600, 2},
        // The request disarmed it: stuck again, no second request.
        {"CONFIGURED", 100, kArm, true, 70000, 0},
        {"CONFIGURED", 100, kArm, true, 70200, 0},
        {"CONFIGURED", 100, kArm, true, 70400, 0},
        {"CONFIGURED", 100, kArm, true, 90000, 0}}},
      {"any byte written resets the stuck count",
       {{"CONFIGURED", 100, kArm, true, 50000, 0},
        {"CONFIGURED", 100, kArm, true, 50200, 0},
        {"CONFIGURED", 100, kArm, true, 50400, 0},
        {"CONFIGURED", 100, kArm + 1, true, 50600, 0},
        {"CONFIGURED", 100, kArm + 1, true, 50800, 0},
        {"CONFIGURED", 100, kArm + 1, true, 51000, 0},
        {"CONFIGURED", 100, kArm + 1, true, 51200, 2}}},
      {"an empty backlog resets the stuck count",
       {{"CONFIGURED", 100, kArm, true, 50000, 0},
        {"CONFIGURED", 100, kArm, true, 50200, 0},
        {"CONFIGURED", 100, kArm, true, 50400, 0},
        {"CONFIGURED", 0, kArm, true, 50600, 0},
        {"CONFIGURED", 100, kArm, true, 50800, 0},
        {"CONFIGURED", 100, kArm, true, 51000, 0},
        {"CONFIGURED", 100, kArm, true, 51200, 2}}},
      {"stuck while not configured is left to the stall handling",
       {{"SUSPENDED", 100, kArm, true, 50000, 0},
        {"SUSPENDED", 100, kArm, true, 50200, 0},
        {"SUSPENDED", 100, kArm, true, 50400, 0},
        {"SUSPENDED", 100, kArm, true, 50600, 0},
        {"", 100, kArm, true, 50800, 0},
        {"", 100, kArm, true, 90000, 0}}},
      {"a configured edge wins over a stall in the same tick",
       {{"SUSPENDED", 100, kArm, true, 50000, 0},
        {"SUSPENDED", 100, kArm, true, 50200, 0},
        {"SUSPENDED", 100, kArm, true, 50400, 0},
        {"CONFIGURED", 100, kArm, true, 50600, 1}}},
      {"a stall inside the spacing is acted on when the spacing ends",
       {{"", 0, 0, false, 50000, 3},
        {"CONFIGURED", 100, kArm, true, 51000, 0},
        {"CONFIGURED", 100, kArm, true, 51200, 0},
        {"CONFIGURED", 100, kArm, true, 51400, 0},
        {"CONFIGURED", 100, kArm, true, 51600, 0},  // stalled, but 1.6 s after a request
        {"CONFIGURED", 100, kArm, true, 59999, 0},
        {"CONFIGURED", 100, kArm, true, 60000, 2}}},
      {"a closed device: at once, then 10, 10, 20, 40, 80, 160, 300, 300 s",
       {{"", 0, 0, false, 1000, 3, true},
        {"", 0, 0, false, 10999, 0},
        {"", 0, 0, false, 11000, 3, true},
        {"", 0, 0, false, 20999, 0},
        {"", 0, 0, false, 21000, 3, true},  // third failure: back-off from here
        {"", 0, 0, false, 40999, 0},
        {"", 0, 0, false, 41000, 3, true},
        {"", 0, 0, false, 80999, 0},
        {"", 0, 0, false, 81000, 3, true},
        {"", 0, 0, false, 160999, 0},
        {"", 0, 0, false, 161000, 3, true},
        {"", 0, 0, false, 320999, 0},
        {"", 0, 0, false, 321000, 3, true},
        {"", 0, 0, false, 620999, 0},
        {"", 0, 0, false, 621000, 3, true},
        {"", 0, 0, false, 920999, 0},
        {"", 0, 0, false, 921000, 3}}},
      {"a successful reopen starts the spacing over at 10 s",
       {{"", 0, 0, false, 1000, 3, true},
        {"", 0, 0, false, 11000, 3, true},
        {"", 0, 0, false, 21000, 3, true},
        {"", 0, 0, false, 41000, 3},  // this one succeeds
        {"", 0, 0, true, 42000, 0},
        {"", 0, 0, false, 50999, 0},  // the device went away again
        {"", 0, 0, false, 51000, 3, true}}},
      {"under back-off a configured edge is still spaced only 10 s",
       {{"SUSPENDED", 0, 0, false, 1000, 3, true},
        {"SUSPENDED", 0, 0, false, 11000, 3, true},
        {"SUSPENDED", 0, 0, false, 21000, 3, true},
        {"SUSPENDED", 0, 0, false, 31000, 0},  // closed retries now 20 s apart
        {"CONFIGURED", 0, 0, false, 31000, 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SerialWatchdog w;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      SCOPED_TRACE(testing::Message() << "tick " << i << " at " << t.now_ms << " ms");
      const int action = w.tick(t.usb_state, t.backlog, t.bytes_written, t.link_open, t.now_ms);
      ASSERT_EQ(action, t.expected);
      if (action != 0) {
        w.reopen_failures = t.reopen_fails ? w.reopen_failures + 1 : 0;
      }
    }
  }
}

TEST(SerialWatchdogTest, ArmingCountsFromTheLastRequest) {
  SerialWatchdog w;
  ASSERT_EQ(w.tick("SUSPENDED", 0, 0, true, 50000), 0);
  ASSERT_EQ(w.tick("CONFIGURED", 0, 1000000, true, 50100), 1);  // request at 1000000 bytes
  EXPECT_FALSE(w.armed);
  // Stuck at 1000000 + kArm - 1: not armed, never a stall.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w.tick("CONFIGURED", 10, 1000000 + kArm - 1, true, 70000 + i * 200), 0);
  }
  EXPECT_FALSE(w.armed);
  EXPECT_EQ(w.tick("CONFIGURED", 10, 1000000 + kArm, true, 80000), 0);
  EXPECT_TRUE(w.armed);
}

// ---------------------------------------------------------------------------
// Reading the USB state from a directory tree laid out like sysfs.

class UsbStateTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "kavro-usb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes `content` at root + `rel`, making the directories on the way.
  void Write(const std::string& rel, const std::string& content) {
    const fs::path path = root_ + rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read() { return serial_detail::ReadUsbStateUnder(root_); }

  // The entries of udc other than dot-names, in the order readdir yields them.
  std::vector<std::string> ControllerOrder() {
    std::vector<std::string> names;
    DIR* dir = opendir((root_ + "/sys/class/udc").c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
  }

  static constexpr char kAndroid[] = "/sys/class/android_usb/android0/state";
  std::string root_;
};

TEST_F(UsbStateTest, StateTextIsTrimmedAndUpperCased) {
  const struct {
    const char* content;
    const char* expected;
  } kCases[] = {
      {"configured\n", "CONFIGURED"},
      {"CONFIGURED \n", "CONFIGURED"},
      {"Disconnected \n \n", "DISCONNECTED"},
      {"not attached\n", "NOT ATTACHED"},    // inner spaces stay
      {"  configured", "  CONFIGURED"},      // leading spaces stay
      {"configured\r\n", "CONFIGURED\r"},    // only spaces and line feeds are trimmed
      {"configured\r", "CONFIGURED\r"},
      {"configured\t", "CONFIGURED\t"},
      {"\xc3\xa9tat-2\n", "\xc3\xa9TAT-2"},  // only ASCII a-z change
      {" \n \n", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    Write(kAndroid, c.content);
    EXPECT_EQ(Read(), c.expected);
  }
}

TEST_F(UsbStateTest, LongFileIsCutAt63BytesBeforeTrimming) {
  const struct {
    std::string content;
    std::string expected;
  } kCases[] = {
      // Spaces run past byte 63: the cut leaves only spaces at the end, which
      // are trimmed; the x beyond the cut never counts.
      {std::string(60, 'a') + "      x\n", std::string(60, 'A')},
      {std::string(70, 'b'), std::string(63, 'B')},
      {std::string(63, 'c') + "\n", std::string(63, 'C')},
      {std::string(62, 'd') + "\r\n", std::string(62, 'D') + "\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    Write(kAndroid, c.content);
    EXPECT_EQ(Read(), c.expected);
  }
}

TEST_F(UsbStateTest, AndroidFileFirstThenControllers) {
  EXPECT_EQ(Read(), "");  // no files at all
  Write("/sys/class/udc/ctrl0/state", "suspended\n");
  EXPECT_EQ(Read(), "SUSPENDED");  // no android file
  Write(kAndroid, "configured\n");
  EXPECT_EQ(Read(), "CONFIGURED");  // the android file wins when it has something
  Write(kAndroid, " \n");
  EXPECT_EQ(Read(), "SUSPENDED");  // and is passed over when it has nothing
}

TEST_F(UsbStateTest, FirstControllerWithAStateInDirectoryOrder) {
  Write("/sys/class/udc/ctrl-a/state", "x");
  Write("/sys/class/udc/ctrl-b/state", "x");
  const std::vector<std::string> order = ControllerOrder();
  ASSERT_EQ(order.size(), 2u);
  const std::string first = "/sys/class/udc/" + order[0] + "/state";
  const std::string second = "/sys/class/udc/" + order[1] + "/state";

  const struct {
    const char* name;
    const char* first;  // nullptr: the controller has no state file
    const char* second;
    const char* expected;
  } kCases[] = {
      {"both have a state", "suspended\n", "configured\n", "SUSPENDED"},
      {"both have a state, other way round", "configured\n", "suspended\n", "CONFIGURED"},
      {"first is empty", "", "configured\n", "CONFIGURED"},
      {"first trims to nothing", " \n", "configured\n", "CONFIGURED"},
      {"first has no state file", nullptr, "configured\n", "CONFIGURED"},
      {"neither has a state", "", "\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ + first);
    if (c.first != nullptr) Write(first, c.first);
    Write(second, c.second);
    EXPECT_EQ(Read(), c.expected);
  }
}

TEST_F(UsbStateTest, DotEntriesAreNeverRead) {
  // Reading "." or ".." as controllers would reach udc/state and
  // class/state; a hidden controller's own state must not count either.
  Write("/sys/class/udc/.hidden/state", "configured\n");
  Write("/sys/class/udc/state", "configured\n");
  Write("/sys/class/state", "configured\n");
  EXPECT_EQ(Read(), "");
  Write("/sys/class/udc/ctrl/state", "suspended\n");
  EXPECT_EQ(Read(), "SUSPENDED");
}

// A controller path longer than the 300-byte buffer is cut rather than
// overrun, names no file and gives no state; the scan goes on. Only a deep
// root makes such a path: under /sys an entry name cannot make it that long.
TEST_F(UsbStateTest, OverLongControllerPathIsCutNotOverrun) {
  const std::string deep = "/" + std::string(120, 'r');
  const std::string long_name(200, 'n');
  const std::string rel = deep + "/sys/class/udc/" + long_name + "/state";
  Write(rel, "configured\n");
  ASSERT_GT(root_.size() + rel.size(), 300u);
  // The file itself is readable: only the cut path keeps it from counting.
  ASSERT_EQ(serial_detail::ReadStateFile((root_ + rel).c_str()), "CONFIGURED");
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_ + deep), "");
  Write(deep + "/sys/class/udc/short/state", "suspended\n");
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_ + deep), "SUSPENDED");
}

TEST(UsbStateRealTest, ReadsWithoutFailingOnThisMachine) {
  std::error_code ec;
  if (!fs::is_directory("/sys/class/udc", ec)) {
    GTEST_SKIP() << "no /sys/class/udc on this machine: it has no USB device controller to read";
  }
  const std::string state = SerialEndpoint::ReadUsbState();
  for (char c : state) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------------------
// SerialEndpoint::Tick driven by the test with its own clock: no I/O thread
// runs, so the test thread is the one that owns the loop's state.

WritePolicy ReaderPolicy() {
  WritePolicy p;
  p.drop_mode = DropMode::kDropOldest;
  p.max_depth = 4096;
  return p;
}

class TickedEndpoint : public SerialEndpoint {
 public:
  using SerialEndpoint::SerialEndpoint;
  using SerialEndpoint::watchdog_;
  bool LinkOpen() const { return fd_ >= 0; }
  uint64_t Backlog() const { return lanes_[0].pending_bytes() + lanes_[1].pending_bytes(); }
  // As if the I/O thread had written `n` bytes.
  void AddWritten(uint64_t n) { bytes_written_.fetch_add(n); }
  // As if a read or write had failed on the I/O thread.
  void DropLink() { MarkLinkDead(); }
};

// Devices handed out by a scripted opener: one end of a fresh socket pair
// while `available`, nothing (-1) otherwise. Keeps the other ends.
struct FakeDevices {
  bool available = true;
  int calls = 0;
  std::vector<int> peers;
  ~FakeDevices() {
    for (int fd : peers) close(fd);
  }
  std::function<int()> Opener() {
    return [this] {
      ++calls;
      if (!available) return -1;
      const auto [ours, peer] = MakeFdPair();
      peers.push_back(peer);
      return ours;
    };
  }
};

// A USB state function that plays `states` in turn, then repeats the last.
struct ScriptedUsb {
  std::vector<std::string> states;
  int polls = 0;
  std::function<std::string()> Fn() {
    return [this] {
      const std::size_t at = std::min(static_cast<std::size_t>(polls), states.size() - 1);
      ++polls;
      return states[at];
    };
  }
};

TEST(SerialEndpointTickTest, UsbStateIsPolledAtMostEvery200Ms) {
  FakeDevices devices;
  ScriptedUsb usb{{"SUSPENDED", "CONFIGURED"}};
  TickedEndpoint ep(devices.Opener(), ReaderPolicy(), usb.Fn());
  ASSERT_TRUE(ep.LinkOpen());
  const struct {
    int64_t now_ns;
    int polls;  // after this tick
    int opens;  // after this tick, the constructor's included
  } kSteps[] = {
      {0, 1, 1},                   // the first tick polls at once
      {200 * kMsNs - 1, 1, 1},     // still "SUSPENDED": no poll, no edge
      {200 * kMsNs, 2, 2},         // "CONFIGURED": the edge reopens
      {200 * kMsNs + 1, 2, 2},
      {400 * kMsNs - 1, 2, 2},
      {400 * kMsNs, 3, 2},
      {599 * kMsNs, 3, 2},
      {610 * kMsNs, 4, 2},
      {800 * kMsNs, 4, 2},         // counted from the last poll, not on a grid
      {810 * kMsNs, 5, 2},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(testing::Message() << "tick at " << s.now_ns << " ns");
    ep.Tick(s.now_ns);
    EXPECT_EQ(usb.polls, s.polls);
    EXPECT_EQ(devices.calls, s.opens);
  }
  EXPECT_TRUE(ep.LinkOpen());
}

// Without a USB state function the state is "" and only a closed device is
// reopened: at the first tick, then spaced, backing off after three failures;
// one success starts the spacing over.
TEST(SerialEndpointTickTest, ClosedDeviceRetriesBackOffAndASuccessResetsThem) {
  FakeDevices devices;
  devices.available = false;
  TickedEndpoint ep(devices.Opener(), ReaderPolicy(), nullptr);
  EXPECT_EQ(devices.calls, 1);  // the constructor's attempt
  EXPECT_FALSE(ep.LinkOpen());
  const int64_t s = 1000 * kMsNs;
  const int64_t t0 = 5000 * s;  // any steady-clock reading
  const struct {
    int64_t at_ns;
    int opens;
    int failures;
    bool device_available = false;
  } kSteps[] = {
      {t0, 2, 1},
      {t0 + 10 * s - 1, 2, 1},
      {t0 + 10 * s, 3, 2},
      {t0 + 20 * s, 4, 3},
      {t0 + 30 * s, 4, 3},  // 20 s apart from now on
      {t0 + 40 * s - 1, 4, 3},
      {t0 + 40 * s, 5, 4},
      {t0 + 79 * s, 5, 4},
      {t0 + 80 * s, 6, 0, true},  // the device is back
      {t0 + 81 * s, 6, 0, true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(testing::Message() << "tick at t0 + " << (step.at_ns - t0) / kMsNs << " ms");
    devices.available = step.device_available;
    ep.Tick(step.at_ns);
    EXPECT_EQ(devices.calls, step.opens);
    EXPECT_EQ(ep.watchdog_.reopen_failures, step.failures);
    EXPECT_EQ(ep.LinkOpen(), step.device_available);
  }
  // It goes away again after a second up: tried at the next tick, then 10 s
  // after that attempt, not under back-off.
  devices.available = false;
  ep.DropLink();
  ep.Tick(t0 + 82 * s);
  EXPECT_EQ(devices.calls, 7);
  EXPECT_EQ(ep.watchdog_.reopen_failures, 1);
  ep.Tick(t0 + 92 * s - 1);
  EXPECT_EQ(devices.calls, 7);
  ep.Tick(t0 + 92 * s);
  EXPECT_EQ(devices.calls, 8);
  EXPECT_EQ(ep.watchdog_.reopen_failures, 2);
  // Every request was a retry of an absent device; one of seven found it.
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.watchdog_retry_absent, 7u);
  EXPECT_EQ(c.watchdog_configured_edge + c.watchdog_stuck_writes, 0u);
  EXPECT_EQ(c.reopen_attempts, 7u);
  EXPECT_EQ(c.reopen_failures, 6u);
  EXPECT_EQ(c.opens, 1u);
  EXPECT_FALSE(c.connected);
  EXPECT_EQ(c.usb_state, "");
}

// A link that had been working and is lost (a hang-up, a failed read or
// write) is tried again at the next tick, however recent the watchdog's last
// request: the spacing and back-off are for a device that keeps failing. A
// link lost right after its open waits for the spacing, so a device that
// opens and hangs up at once is not reopened at every pass.
TEST(SerialEndpointTickTest, LinkLostAfterWorkingIsRetriedAtTheNextTick) {
  constexpr int64_t s = 1000 * kMsNs;
  constexpr int64_t t0 = 5000 * s;
  constexpr int64_t kMinUp = SerialEndpoint::kUpBeforeQuickRetryNs;
  const struct {
    const char* name;
    int64_t found_lost_ns;  // the tick after the loss, from the open (a request at t0)
    bool device_back;       // whether the device can be opened after the loss
    bool retried;           // an attempt at that tick
    int64_t next_retry_ns;  // from t0: the next attempt while the link stays closed
  } kCases[] = {
      {"up for a second, there again", 1 * s, true, true, 0},
      {"up for a second, not there: one try, then the spacing", 1 * s, false, true, 11 * s},
      {"up for the minimum", kMinUp, true, true, 0},
      {"lost sooner after its open: the spacing from the open", kMinUp - 1, true, false, 10 * s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDevices devices;
    devices.available = false;
    TickedEndpoint ep(devices.Opener(), ReaderPolicy(), nullptr);
    devices.available = true;
    ep.Tick(t0);  // the watchdog's request opens it
    ASSERT_TRUE(ep.LinkOpen());
    ASSERT_EQ(devices.calls, 2);
    ep.Tick(t0 + c.found_lost_ns - kMsNs);
    ASSERT_TRUE(ep.LinkOpen());
    ep.DropLink();
    devices.available = c.device_back;
    ep.Tick(t0 + c.found_lost_ns);
    EXPECT_EQ(devices.calls, c.retried ? 3 : 2);
    EXPECT_EQ(ep.LinkOpen(), c.retried && c.device_back);
    if (ep.LinkOpen()) continue;
    const int before = devices.calls;
    ep.Tick(t0 + c.next_retry_ns - 1);
    EXPECT_EQ(devices.calls, before);
    ep.Tick(t0 + c.next_retry_ns);
    EXPECT_EQ(devices.calls, before + 1);
    EXPECT_EQ(ep.LinkOpen(), c.device_back);
  }
}

// Every request drops the link first: the old descriptor is closed and both
// lanes are emptied, even when the reopen succeeds.
TEST(SerialEndpointTickTest, ReopenRequestDiscardsBothLanesAndClosesTheOldDevice) {
  FakeDevices devices;
  ScriptedUsb usb{{"SUSPENDED", "CONFIGURED"}};
  TickedEndpoint ep(devices.Opener(), ReaderPolicy(), usb.Fn());
  ASSERT_EQ(devices.peers.size(), 1u);
  const int old_peer = devices.peers[0];
  ep.Send(MakeMessage(1, 1, "control", 0));
  ep.Send(MakeMessage(2, 1, std::string(5000, 'v'), 1));
  ASSERT_GT(ep.Backlog(), 5000u);

  ep.Tick(0);
  EXPECT_EQ(devices.calls, 1);
  EXPECT_GT(ep.Backlog(), 5000u);
  EXPECT_EQ(ep.Counters().usb_state, "SUSPENDED");
  ep.Tick(200 * kMsNs);  // configured edge
  EXPECT_EQ(devices.calls, 2);
  EXPECT_TRUE(ep.LinkOpen());
  EXPECT_EQ(ep.Counters().usb_state, "CONFIGURED");
  EXPECT_EQ(ep.Counters().watchdog_configured_edge, 1u);
  EXPECT_EQ(ep.Counters().links_lost, 0u);  // a deliberate drop is no loss
  EXPECT_EQ(ep.Backlog(), 0u);
  EXPECT_EQ(ep.lane_dropped(0), 0u);  // discarded, not counted as drops
  EXPECT_EQ(ep.lane_dropped(1), 0u);
  // The old device saw nothing of the queued frames, then its end closed.
  uint8_t byte;
  EXPECT_EQ(ReadSome(old_peer, &byte, 1), -1);
}

// The stall trigger looks at the output pending in either lane.
TEST(SerialEndpointTickTest, StuckOutputInEitherLaneReopensOnceArmed) {
  for (uint8_t lane : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "lane " << int{lane});
    FakeDevices devices;
    ScriptedUsb usb{{"CONFIGURED"}};
    TickedEndpoint ep(devices.Opener(), ReaderPolicy(), usb.Fn());
    ep.AddWritten(kArm);
    ep.Tick(0);  // progress since the previous tick: armed, not stuck
    ep.Send(MakeMessage(7, 1, "waiting", lane));
    ep.Tick(200 * kMsNs);
    ep.Tick(400 * kMsNs);
    EXPECT_EQ(devices.calls, 1);
    ep.Tick(600 * kMsNs);  // third tick with output pending and nothing written
    EXPECT_EQ(devices.calls, 2);
    EXPECT_TRUE(ep.LinkOpen());
    EXPECT_EQ(ep.Backlog(), 0u);
    EXPECT_EQ(ep.Counters().watchdog_stuck_writes, 1u);
    EXPECT_EQ(ep.Counters().watchdog_configured_edge, 0u);
  }
}

// A device path watched by the presence check: `present` says whether it
// exists; `checks` counts the stats.
struct FakePath {
  bool present = false;
  int checks = 0;
  std::function<bool()> Fn() {
    return [this] {
      ++checks;
      return present;
    };
  }
};

// A device gone long enough for the watchdog to back off is opened at the
// first presence check after its path is back, not at the next retry; the
// path is checked once per 200 ms poll while the link is closed, never while
// it is open.
TEST(SerialEndpointTickTest, ReturningDeviceIsOpenedAtTheNextPresenceCheck) {
  FakeDevices devices;
  FakePath path;
  devices.available = false;
  TickedEndpoint ep(devices.Opener(), ReaderPolicy(), nullptr, path.Fn());
  EXPECT_EQ(devices.calls, 1);
  EXPECT_EQ(path.checks, 0);  // the constructor only opens
  const int64_t s = 1000 * kMsNs;
  const int64_t t0 = 5000 * s;
  int64_t now = t0;
  // 100 s gone: retries at +0, +10, +20, +40 and +80 s, then back-off to 80 s.
  for (; now < t0 + 100 * s; now += 200 * kMsNs) ep.Tick(now);
  EXPECT_EQ(devices.calls, 6);
  EXPECT_EQ(ep.watchdog_.reopen_failures, 5);
  // One per tick, each 200 ms apart, and one after each failed retry (which
  // finds the device gone and so arms the pickup).
  EXPECT_EQ(path.checks, 505);
  path.present = true;
  devices.available = true;
  ep.Tick(now);
  EXPECT_EQ(devices.calls, 7);
  EXPECT_TRUE(ep.LinkOpen());
  EXPECT_EQ(ep.watchdog_.reopen_failures, 0);
  EXPECT_EQ(path.checks, 506);
  for (int i = 1; i <= 10; ++i) ep.Tick(now + i * 200 * kMsNs);
  EXPECT_EQ(path.checks, 506);  // none while the link is open
  EXPECT_EQ(devices.calls, 7);
}

// A path that exists but fails to open keeps the watchdog's spacing and
// back-off: only a path that comes back is tried at once, and then at each
// check for one second (kAppearedGraceNs), as a node may appear before it
// can be opened.
TEST(SerialEndpointTickTest, PathThatExistsButFailsToOpenKeepsTheBackOff) {
  FakeDevices devices;
  FakePath path;
  path.present = true;
  devices.available = false;
  TickedEndpoint ep(devices.Opener(), ReaderPolicy(), nullptr, path.Fn());
  const int64_t s = 1000 * kMsNs;
  const int64_t t0 = 5000 * s;
  int64_t now = t0;
  for (; now < t0 + 30 * s; now += 200 * kMsNs) ep.Tick(now);
  EXPECT_EQ(devices.calls, 4);  // the constructor, then the watchdog at +0, +10, +20 s
  EXPECT_EQ(path.checks, 153);  // one per tick, and one after each failed retry

  // Gone for one check, back but failing: tried at each check for 1 s.
  path.present = false;
  ep.Tick(now);
  now += 200 * kMsNs;
  path.present = true;
  const int before = devices.calls;
  for (int i = 0; i <= 5; ++i, now += 200 * kMsNs) ep.Tick(now);  // 0 .. 1000 ms
  EXPECT_EQ(devices.calls, before + 6);
  for (int i = 0; i < 20; ++i, now += 200 * kMsNs) ep.Tick(now);  // grace over
  EXPECT_EQ(devices.calls, before + 6);  // and the watchdog (next at +40 s) waits
  EXPECT_FALSE(ep.LinkOpen());

  // Gone again, back, opens on the second try within the grace.
  path.present = false;
  ep.Tick(now);
  now += 200 * kMsNs;
  path.present = true;
  ep.Tick(now);
  now += 200 * kMsNs;
  devices.available = true;
  ep.Tick(now);
  EXPECT_EQ(devices.calls, before + 8);
  EXPECT_TRUE(ep.LinkOpen());
}

// ---------------------------------------------------------------------------
// The endpoint's own I/O thread over pseudo-terminals; the test holds the
// master side as the device. The terminal is left in its default (cooked,
// echoing) mode: only the endpoint's opener makes it raw, so frames cross
// it intact only if the opener did its job.

class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) slave_path_ = name;
    SetNonblocking(master_);
  }
  ~Pty() { Close(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0 && !slave_path_.empty(); }
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_path_; }
  // The device goes away: the slave side hangs up.
  void Close() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  bool WriteFrame(const wire::Message& m) {
    return testing_util::WriteAll(master_, EncodeFramed(m));
  }
  // Waits for at least `n` frames written by the endpoint, decoded.
  std::vector<wire::Message> ReadFrames(std::size_t n) {
    WaitUntil([&] {
      testing_util::ReadFrames(master_, &rx_, &got_);
      return got_.size() >= n;
    });
    return got_;
  }

 private:
  int master_ = -1;
  std::string slave_path_;
  std::vector<uint8_t> rx_;
  std::vector<wire::Message> got_;
};

// A temporary directory for a device path that the test controls.
class DevDir {
 public:
  DevDir() {
    std::string tmpl = fs::temp_directory_path() / "kavro-dev-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~DevDir() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool Ok() const { return !dir_.empty(); }
  std::string Device() const { return dir_ + "/ttyKAVRO"; }
  // Points the device path at `target`, replacing any previous link at once.
  bool LinkTo(const std::string& target) {
    const std::string next = dir_ + "/next";
    return symlink(target.c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), Device().c_str()) == 0;
  }

 private:
  std::string dir_;
};

// Wraps an opener and records, for each call, the descriptor it returned and
// how many USB state polls had happened by then.
class OpenLog {
 public:
  std::function<int()> Wrap(std::function<int()> opener, const std::atomic<int>* polls) {
    return [this, opener = std::move(opener), polls] {
      const int fd = opener();
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back({fd, polls != nullptr ? polls->load() : 0});
      }
      cv_.notify_all();
      return fd;
    };
  }
  struct Call {
    int fd;
    int polls;
  };
  // The calls so far, once there are at least `n` (or the limit passed).
  std::vector<Call> WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

struct Harness {
  Collector messages;
  void Start(SerialEndpoint& ep) {
    ep.Start([this](wire::Message m, Endpoint*) { messages.Add(std::move(m)); },
             [](Endpoint*) { ADD_FAILURE() << "a serial endpoint never reports closing"; });
  }
};

TEST(SerialEndpointTest, ReceivesAndSendsOverATerminal) {
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  Harness h;
  SerialEndpoint ep(dev.SlavePath(), ReaderPolicy(), nullptr);
  h.Start(ep);
  // Payloads with carriage returns and line feeds: a terminal left cooked
  // would translate or hold them back, and echo them to the device.
  const auto payload = [](uint32_t i) {
    std::string p(i * 41, 'd');
    for (std::size_t k = 0; k < p.size(); k += 7) p[k] = (k / 7) % 2 ? '\r' : '\n';
    return p;
  };
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 50; ++i) {
    const auto f = EncodeFramed(MakeMessage(1, i, payload(i)));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(testing_util::WriteAll(dev.Master(), stream));
  ASSERT_TRUE(h.messages.WaitForCount(50));
  const auto got = h.messages.Take();
  ASSERT_EQ(got.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i].seq, i);
    EXPECT_EQ(got[i].payload.str(), payload(i));
  }

  for (uint32_t i = 0; i < 20; ++i) ep.Send(MakeMessage(9, i, "reply\r\n" + std::to_string(i)));
  const auto sent = dev.ReadFrames(20);
  ASSERT_EQ(sent.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(sent[i].payload.str(), "reply\r\n" + std::to_string(i));
  }
  ep.Stop();
}

// The device path does not exist when the endpoint is built and appears
// after Start. The first USB poll, at the first tick, waits until the test
// has made the device, so the watchdog's first request (not held back, as
// no request came before) finds it.
TEST(SerialEndpointTest, DeviceThatAppearsAfterStart) {
  DevDir dir;
  ASSERT_TRUE(dir.Ok());
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool device_made = false;
  std::atomic<int> polls{0};
  OpenLog opens;
  SerialEndpoint ep(opens.Wrap(SerialEndpoint::MakeFactory(dir.Device()), &polls), ReaderPolicy(),
                    [&] {
                      if (polls.load() == 0) {
                        std::unique_lock<std::mutex> lock(mu);
                        cv.wait_for(lock, kWaitLimit, [&] { return device_made; });
                      }
                      polls.fetch_add(1);
                      return std::string();
                    });
  {
    const auto calls = opens.WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_LT(calls[0].fd, 0);  // tried once, at once, and failed
  }
  h.Start(ep);
  ASSERT_TRUE(dir.LinkTo(dev.SlavePath()));
  {
    std::lock_guard<std::mutex> lock(mu);
    device_made = true;
  }
  cv.notify_all();

  const auto calls = opens.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1].fd, 0);
  EXPECT_EQ(calls[1].polls, 1);  // at the first tick
  ASSERT_TRUE(dev.WriteFrame(MakeMessage(2, 1, "here")));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  EXPECT_EQ(h.messages.Take()[0].payload.str(), "here");
  ep.Send(MakeMessage(2, 2, "seen"));
  const auto sent = dev.ReadFrames(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.str(), "seen");
  ep.Stop();
  EXPECT_EQ(opens.WaitForCalls(0).size(), 2u);
}

// A device that goes away under the open descriptor and comes back at the
// same path (re-enumeration): the failed read drops the link, and the
// watchdog's first request, not held back since the constructor's open was
// no request, reopens it on the new device.
TEST(SerialEndpointTest, DeviceThatVanishesAndReturns) {
  DevDir dir;
  ASSERT_TRUE(dir.Ok());
  Pty first;
  Pty second;
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(second.Ok());
  ASSERT_TRUE(dir.LinkTo(first.SlavePath()));
  Harness h;
  OpenLog opens;
  testing_util::RoutedLog log;
  SerialEndpoint ep(opens.Wrap(SerialEndpoint::MakeFactory(dir.Device()), nullptr),
                    ReaderPolicy(), nullptr);
  ASSERT_GE(opens.WaitForCalls(1)[0].fd, 0);
  h.Start(ep);
  ASSERT_TRUE(first.WriteFrame(MakeMessage(3, 1, "one")));
  ASSERT_TRUE(h.messages.WaitForCount(1));

  ASSERT_TRUE(dir.LinkTo(second.SlavePath()));
  first.Close();
  const auto calls = opens.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_GE(calls[1].fd, 0);
  // Only now is the new terminal raw: write to it after the open.
  ASSERT_TRUE(second.WriteFrame(MakeMessage(3, 2, "two")));
  ASSERT_TRUE(h.messages.WaitForCount(2));
  EXPECT_EQ(h.messages.Take()[1].payload.str(), "two");
  ep.Send(MakeMessage(4, 1, "back"));
  const auto sent = second.ReadFrames(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.str(), "back");
  ep.Stop();
  EXPECT_EQ(opens.WaitForCalls(0).size(), 2u);  // one drop, one reopen

  // The hang-up ends the link once; the reopening was the watchdog's retry
  // of an absent device. Both reach a routed log.
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.links_lost, 1u);
  EXPECT_EQ(c.watchdog_retry_absent, 1u);
  EXPECT_EQ(c.reopen_attempts, 1u);
  EXPECT_EQ(c.reopen_failures, 0u);
  EXPECT_EQ(c.opens, 2u);
  EXPECT_EQ(c.records_received, 2u);
  EXPECT_EQ(c.frames_written_control, 1u);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A terminal whose other side closed answers a read with EIO until the
  // kernel has finished hanging it up, and with end of file after that: the
  // read that finds it may see either.
  EXPECT_TRUE(lines[0] == "kavro-schema: link lost (read failed)" ||
              lines[0] == "kavro-schema: link lost (peer closed)")
      << lines[0];
  EXPECT_EQ(lines[1], "kavro-schema: link reopened");
  // The stream's figures span both devices.
  const StreamTallySnapshot streams = ep.StreamCounters();
  ASSERT_EQ(streams.streams.size(), 1u);
  EXPECT_EQ(streams.streams[0].messages, 2u);
  EXPECT_EQ(streams.streams[0].missing, 0u);
}

// A terminal that hangs up soon after the watchdog opened it, with the
// device there again at once under the same path (a gadget's port, a quick
// replug): the link is reopened in the pass that found it lost, not at the
// watchdog's next request 10 s after the last. The USB state polls (one per
// 200 ms of ticks) count the passes.
TEST(SerialEndpointTest, HangUpOfAWorkingLinkIsRetriedAtOnce) {
  DevDir dir;
  ASSERT_TRUE(dir.Ok());
  Pty first;
  Pty second;
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(second.Ok());
  Harness h;
  OpenLog opens;
  std::atomic<int> polls{0};
  SerialEndpoint ep(opens.Wrap(SerialEndpoint::MakeFactory(dir.Device()), &polls),
                    ReaderPolicy(), [&] {
                      polls.fetch_add(1);
                      return std::string();
                    });
  ASSERT_LT(opens.WaitForCalls(1)[0].fd, 0);  // not there yet
  ASSERT_TRUE(dir.LinkTo(first.SlavePath()));
  h.Start(ep);
  {
    const auto calls = opens.WaitForCalls(2);  // the watchdog's first request
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_GE(calls[1].fd, 0);
  }
  ASSERT_TRUE(first.WriteFrame(MakeMessage(3, 1, "one")));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  // Two more polls: the link has been up for over 200 ms of ticks.
  const int opened_at = opens.WaitForCalls(2)[1].polls;
  ASSERT_TRUE(WaitUntil([&] { return polls.load() >= opened_at + 2; }));

  ASSERT_TRUE(dir.LinkTo(second.SlavePath()));
  const int polls_at_hangup = polls.load();
  first.Close();
  const auto calls = opens.WaitForCalls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[2].fd, 0);
  // The pass that read the hang-up may poll once, and one more if the loop
  // was already in a Tick when the terminal closed; the watchdog's spacing
  // would take some fifty.
  EXPECT_LE(calls[2].polls, polls_at_hangup + 2);
  ASSERT_TRUE(second.WriteFrame(MakeMessage(3, 2, "two")));
  ASSERT_TRUE(h.messages.WaitForCount(2));
  EXPECT_EQ(h.messages.Take()[1].payload.str(), "two");
  ep.Send(MakeMessage(4, 1, "back"));
  const auto sent = second.ReadFrames(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.str(), "back");
  ep.Stop();
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.links_lost, 1u);
  EXPECT_EQ(c.watchdog_retry_absent, 2u);
  EXPECT_EQ(c.opens, 2u);
}

// Stop and Start again, several times, on a device that is there: each
// Start opens it at its first pass (the first tick polls the USB state, and
// opens in the same tick), however recent the watchdog's last request was.
TEST(SerialEndpointTest, StartAfterStopOpensAtTheFirstPass) {
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  Harness h;
  OpenLog opens;
  std::atomic<int> polls{0};
  std::atomic<bool> present{false};
  const std::function<int()> factory = SerialEndpoint::MakeFactory(dev.SlavePath());
  SerialEndpoint ep(opens.Wrap([&] { return present.load() ? factory() : -1; }, &polls),
                    ReaderPolicy(), [&] {
                      polls.fetch_add(1);
                      return std::string();
                    });
  ASSERT_LT(opens.WaitForCalls(1)[0].fd, 0);
  present.store(true);
  for (std::size_t start = 1; start <= 4; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    const int polls_before = polls.load();  // no I/O thread runs
    h.Start(ep);
    const auto calls = opens.WaitForCalls(start + 1);
    ASSERT_EQ(calls.size(), start + 1);
    EXPECT_GE(calls[start].fd, 0);
    EXPECT_EQ(calls[start].polls, polls_before + 1);
    EXPECT_TRUE(WaitUntil([&] { return ep.Connected(); }));
    ASSERT_TRUE(dev.WriteFrame(MakeMessage(5, static_cast<uint32_t>(start), "here")));
    ASSERT_TRUE(h.messages.WaitForCount(start));
    EXPECT_EQ(h.messages.Take()[start - 1].seq, start);
    ep.Stop();
    EXPECT_FALSE(ep.Connected());
  }
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.opens, 4u);
  EXPECT_EQ(c.links_lost, 0u);  // stopping is no loss
}

// A device whose path is missing when the endpoint is built: the watchdog's
// first retry fails and the next is 10 s away, yet once the path appears
// (here a link to a terminal) the endpoint opens it within a presence check
// or two, through the path constructor's own presence probe.
TEST(SerialEndpointTest, ReturningDeviceIsOpenedWithoutWaitingForTheRetry) {
  DevDir dir;
  ASSERT_TRUE(dir.Ok());
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  Harness h;
  OpenLog opens;
  std::atomic<int> polls{0};
  SerialEndpoint ep(opens.Wrap(SerialEndpoint::MakeFactory(dir.Device()), nullptr),
                    ReaderPolicy(),
                    [&] {
                      polls.fetch_add(1);
                      return std::string();
                    },
                    SerialEndpoint::MakePresenceProbe(dir.Device()));
  h.Start(ep);
  {
    const auto calls = opens.WaitForCalls(2);  // the constructor's and the first retry
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_LT(calls[1].fd, 0);
  }
  // Seen missing at a check after the failed retry, then made.
  const int seen = polls.load();
  ASSERT_TRUE(WaitUntil([&] { return polls.load() >= seen + 2; }));
  const auto made = std::chrono::steady_clock::now();
  ASSERT_TRUE(dir.LinkTo(dev.SlavePath()));
  const auto calls = opens.WaitForCalls(3);
  const auto waited = std::chrono::steady_clock::now() - made;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[2].fd, 0);
  EXPECT_LT(waited, std::chrono::seconds(1));
  ASSERT_TRUE(dev.WriteFrame(MakeMessage(6, 1, "back")));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  EXPECT_EQ(h.messages.Take()[0].payload.str(), "back");
  ep.Stop();
}

// The real sysfs of a machine with a USB device controller (the USB test
// guest, tests/usb): KAVRO_USB_UDC names the controller ("dummy_udc.0") and
// KAVRO_USB_UDC_FILE the gadget's UDC file, which binds it. The gadget is
// bound (configured) when the test starts and is left bound. Skipped
// elsewhere.
TEST(RealUsbGadgetTest, ConfiguredStateAndReplugEdgeFromSysfs) {
  const char* udc = std::getenv("KAVRO_USB_UDC");
  const char* udc_file = std::getenv("KAVRO_USB_UDC_FILE");
  if (udc == nullptr || udc_file == nullptr) GTEST_SKIP() << "not in the USB test guest";
  EXPECT_EQ(SerialEndpoint::ReadUsbState(), "CONFIGURED");
  const auto write_udc = [&](const std::string& text) {
    std::ofstream f(udc_file);
    f << text;
    f.flush();
    return f.good();
  };
  // The watchdog fed from the real sysfs, with an open link and no output:
  // only a configured edge can make it act.
  SerialWatchdog dog;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const auto watch = [&](std::chrono::milliseconds for_how_long, std::vector<std::string>* seen) {
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) {
      const std::string state = SerialEndpoint::ReadUsbState();
      if (seen->empty() || seen->back() != state) seen->push_back(state);
      if (dog.tick(state, 0, 0, true, now_ms()) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  std::vector<std::string> seen;
  EXPECT_FALSE(watch(std::chrono::milliseconds(100), &seen));
  ASSERT_TRUE(write_udc("\n"));  // unplug
  EXPECT_FALSE(watch(std::chrono::milliseconds(500), &seen));
  ASSERT_TRUE(write_udc(udc));  // replug
  const bool edge = watch(std::chrono::milliseconds(3000), &seen);
  std::string trail;
  for (const auto& st : seen) trail += (trail.empty() ? "" : " -> ") + st;
  EXPECT_TRUE(edge) << "states seen: " << trail;
  EXPECT_EQ(dog.last_usb_state, "CONFIGURED") << "states seen: " << trail;
  std::printf("usb states seen over the replug: %s\n", trail.c_str());
  ASSERT_TRUE(WaitUntil([] { return SerialEndpoint::ReadUsbState() == "CONFIGURED"; }));
}

// A configured edge reported by the USB state function drops and reopens an
// open device.
TEST(SerialEndpointTest, ConfiguredEdgeReopensTheDevice) {
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  std::atomic<bool> configured{false};
  std::atomic<int> polls{0};
  OpenLog opens;
  Harness h;
  SerialEndpoint ep(opens.Wrap(SerialEndpoint::MakeFactory(dev.SlavePath()), &polls),
                    ReaderPolicy(), [&] {
                      std::string state = configured.load() ? "CONFIGURED" : "SUSPENDED";
                      polls.fetch_add(1);  // after reading the flag: see below
                      return state;
                    });
  h.Start(ep);
  // Once a poll has returned "SUSPENDED", the next "CONFIGURED" is an edge.
  ASSERT_TRUE(WaitUntil([&] { return polls.load() >= 1; }));
  configured.store(true);
  const auto calls = opens.WaitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_GE(calls[1].fd, 0);
  EXPECT_GE(calls[1].polls, 2);
  ASSERT_TRUE(dev.WriteFrame(MakeMessage(5, 2, "b")));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  ep.Stop();
  const LinkCounters c = ep.Counters();
  EXPECT_EQ(c.watchdog_configured_edge, 1u);
  EXPECT_EQ(c.usb_state, "CONFIGURED");
  EXPECT_EQ(c.opens, 2u);
  EXPECT_EQ(c.links_lost, 0u);
}

// Destroying a running endpoint must stop its I/O thread before its own
// members go: the USB state function is one of them, and the thread calls
// it. A thread_local object marks the I/O thread's exit; the function's
// captured state marks its release.
struct TeardownOrder {
  std::atomic<int> polls{0};
  std::atomic<bool> io_thread_exited{false};
  std::atomic<bool> fn_released{false};
  std::atomic<bool> released_while_thread_ran{false};
};

struct ReleaseProbe {
  explicit ReleaseProbe(TeardownOrder* o) : order(o) {}
  ReleaseProbe(const ReleaseProbe&) = delete;
  ReleaseProbe& operator=(const ReleaseProbe&) = delete;
  ~ReleaseProbe() {
    order->released_while_thread_ran.store(!order->io_thread_exited.load());
    order->fn_released.store(true);
  }
  TeardownOrder* order;
};

struct ThreadExitProbe {
  TeardownOrder* order = nullptr;
  ~ThreadExitProbe() {
    if (order != nullptr) order->io_thread_exited.store(true);
  }
};

// ---------------------------------------------------------------------------
// The exclusive lock: two endpoints on one terminal path, driven by Tick.

// The library's lines while it lives, taken from the queue.
class RoutedLog {
 public:
  RoutedLog() {
    (void)TakeLogLines();
    RouteLogToQueue(true);
  }
  ~RoutedLog() {
    RouteLogToQueue(false);
    (void)TakeLogLines();
  }
  // The lines about a device in use (the link's own events left out).
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (auto& e : TakeLogLines().lines) {
      if (e.text.find(" is in use by another program") != std::string::npos) {
        out.push_back(std::move(e.text));
      }
    }
    return out;
  }
};

TEST(SerialEndpointLockTest, SecondExclusiveOpenerIsRefusedNamedAndRetriedUntilTheFirstCloses) {
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  RoutedLog log;
  const SerialOptions exclusive{true};
  auto first = std::make_unique<TickedEndpoint>(dev.SlavePath(), ReaderPolicy(), nullptr, exclusive);
  ASSERT_TRUE(first->LinkOpen());
  EXPECT_TRUE(log.Take().empty());

  TickedEndpoint second(dev.SlavePath(), ReaderPolicy(), nullptr, exclusive);
  EXPECT_FALSE(second.LinkOpen());
  EXPECT_EQ(second.Counters().port_busy, 1u);
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 1u);
  // This process holds it (the first endpoint): its pid and its command.
  const std::string prefix = "kavro-schema: " + dev.SlavePath() +
                             " is in use by another program (pid " + std::to_string(getpid()) + ": ";
  EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
  EXPECT_EQ(lines[0].back(), ')') << lines[0];

  // A device that is not shared is shared by nobody: an endpoint that does
  // not ask for the lock opens it all the same, as any terminal program.
  TickedEndpoint shared(dev.SlavePath(), ReaderPolicy(), nullptr, SerialOptions{false});
  EXPECT_TRUE(shared.LinkOpen());
  EXPECT_EQ(shared.Counters().port_busy, 0u);

  // Retried at the watchdog's spacing with no back-off (the holder may let
  // go at any time), counted each time, and named only once.
  const int64_t s = 1000 * kMsNs;
  const int64_t t0 = 7000 * s;
  for (int i = 0; i < 5; ++i) {
    second.Tick(t0 + i * 10 * s);
    EXPECT_FALSE(second.LinkOpen());
    EXPECT_EQ(second.watchdog_.reopen_failures, 0);
    EXPECT_EQ(second.Counters().port_busy, 2u + i);
  }
  EXPECT_TRUE(log.Take().empty());
  EXPECT_EQ(second.Counters().watchdog_retry_absent, 5u);

  // The holder closes its descriptor: the lock goes with it, and the next
  // retry takes the device.
  first.reset();
  second.Tick(t0 + 50 * s);
  EXPECT_TRUE(second.LinkOpen());
  EXPECT_EQ(second.Counters().port_busy, 6u);
  EXPECT_EQ(second.Counters().opens, 1u);

  // Now the second holds it: a third exclusive opener is refused, a lock
  // taken and released on the same path again behaves the same.
  TickedEndpoint third(dev.SlavePath(), ReaderPolicy(), nullptr, exclusive);
  EXPECT_FALSE(third.LinkOpen());
  EXPECT_EQ(third.Counters().port_busy, 1u);
  EXPECT_EQ(log.Take().size(), 1u);
  second.DropLink();  // a lost link closes the descriptor, and the lock with it
  third.Tick(t0 + 60 * s);
  EXPECT_TRUE(third.LinkOpen());
}

// The holder of a lock from a /proc/locks and a /proc of the test's making.
TEST(SerialEndpointLockTest, HolderIsFoundByDeviceAndInodeAndItsCommandShortened) {
  DevDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string root = dir.Device() + ".proc";
  ASSERT_TRUE(fs::create_directories(root + "/1234"));
  ASSERT_TRUE(fs::create_directories(root + "/77"));
  const std::string file = dir.Device();
  { std::ofstream(file) << "x"; }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  char ours[64];
  std::snprintf(ours, sizeof ours, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  char other[64];
  std::snprintf(other, sizeof other, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino) + 1);
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::string locks = root + "/locks";
  const std::string lines =
      std::string("1: POSIX  ADVISORY  WRITE 55 ") + ours + " 0 EOF\n" +  // not a flock
      "2: FLOCK  ADVISORY  WRITE 66 " + other + " 0 EOF\n" +              // another file
      "3: -> FLOCK  ADVISORY  WRITE 88 " + ours + " 0 EOF\n" +            // a waiter
      "3: FLOCK  ADVISORY  WRITE 1234 " + ours + " 0 EOF\n";
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string locks;
    std::string cmdline;
    std::string expected;
  } kCases[] = {
      {"script under an interpreter", lines,
       "/usr/bin/python3.13\0/opt/venv/bin/kavro-schema\0listen\0/dev/ttyACM0\0"s,
       "pid 1234: kavro-schema listen /dev/ttyACM0"},
      {"module under an interpreter", lines, "python3\0-m\0kavro_schema\0top\0/dev/x\0"s,
       "pid 1234: kavro_schema top /dev/x"},
      {"plain program", lines, "/usr/bin/picocom\0-b\0"s + "115200\0/dev/ttyACM0\0"s,
       "pid 1234: picocom -b 115200 /dev/ttyACM0"},
      {"long command cut, control bytes blanked", lines,
       "tool\0a\nb\0"s + std::string(80, 'c'),
       "pid 1234: tool a b " + std::string(48, 'c') + "..."},
      {"bytes beyond ASCII shown as ?", lines, "tool\0caf\xc3\xa9\0"s, "pid 1234: tool caf??"},
      {"unreadable command", lines, "", "pid 1234"},
      {"holder in another namespace", "1: FLOCK  ADVISORY  WRITE 0 "s + ours + " 0 EOF\n", "", ""},
      {"no lock listed", "2: FLOCK  ADVISORY  WRITE 66 "s + other + " 0 EOF\n", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(locks, c.locks);
    fs::remove(root + "/1234/cmdline");
    if (!c.cmdline.empty()) write(root + "/1234/cmdline", c.cmdline);
    EXPECT_EQ(serial_detail::LockHolder(fd, locks.c_str(), root.c_str()), c.expected);
  }
  EXPECT_EQ(serial_detail::LockHolder(fd, (root + "/none").c_str(), root.c_str()), "");
  close(fd);
}

TEST(SerialEndpointTest, DestroyingAStartedEndpointStopsItsThreadFirst) {
  Pty dev;
  ASSERT_TRUE(dev.Ok());
  TeardownOrder order;
  {
    Harness h;
    SerialEndpoint ep(dev.SlavePath(), ReaderPolicy(),
                      [probe = std::make_shared<ReleaseProbe>(&order)] {
                        thread_local ThreadExitProbe exit_probe;
                        exit_probe.order = probe->order;
                        probe->order->polls.fetch_add(1);
                        return std::string("CONFIGURED");
                      });
    h.Start(ep);
    ASSERT_TRUE(WaitUntil([&] { return order.polls.load() >= 2; }));
    EXPECT_FALSE(order.fn_released.load());
  }
  EXPECT_TRUE(order.io_thread_exited.load());
  EXPECT_TRUE(order.fn_released.load());
  EXPECT_FALSE(order.released_while_thread_ran.load());
}

}  // namespace
}  // namespace kavro_schema::transport
