#include "transport/serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "endpoint_test_util.h"
#include "transport/framing.h"

namespace kavro_schema::transport {
namespace {

using testing_util::Collector;
using testing_util::MakeMessage;
using testing_util::WaitUntil;

// ---------------------------------------------------------------------------
// The watchdog, as sequences of ticks with the action each must return.

struct Tick {
  const char* usb_state;
  std::size_t backlog;
  uint64_t bytes_written;
  bool link_open;
  int64_t now_ms;
  int expected;
  // What SerialEndpoint::Tick would do after a request: the reopen failed.
  bool reopen_fails = false;
};

struct WatchdogCase {
  const char* name;
  std::vector<Tick> ticks;
};

constexpr uint64_t kArm = SerialWatchdog::kArmBytes;

TEST(SerialWatchdogTest, TickSequences) {
  const WatchdogCase kCases[] = {
      {"first state ever seen is never an edge",
       {{"CONFIGURED", 0, 0, true, 50000, 0}}},
      {"configured edge reopens",
       {{"SUSPENDED", 0, 0, true, 50000, 0}, {"CONFIGURED", 0, 0, true, 50100, 1}}},
      {"empty states are ignored",
       {{"CONFIGURED", 0, 0, true, 50000, 0},
        {"", 0, 0, true, 50100, 0},
        {"CONFIGURED", 0, 0, true, 50200, 0}}},
      {"a configured edge within 10 s of the last request is lost",
       {{"SUSPENDED", 0, 0, true, 50000, 0},
        {"CONFIGURED", 0, 0, true, 50100, 1},
        {"SUSPENDED", 0, 0, true, 51000, 0},
        // Within 10 s of the last request: not acted on, and not later either.
        {"CONFIGURED", 0, 0, true, 52000, 0},
        {"CONFIGURED", 0, 0, true, 70000, 0}}},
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
        {"CONFIGURED", 100, kArm, true, 50600, 2}}},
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
        {"SUSPENDED", 100, kArm, true, 50600, 0}}},
      {"a closed device: at once, then 10, 10, 20, 40, 80, 160, 300, 300 s",
       {{"", 0, 0, false, 1000, 3, true},
        {"", 0, 0, false, 10999, 0},
        {"", 0, 0, false, 11000, 3, true},
        {"", 0, 0, false, 21000, 3, true},
        {"", 0, 0, false, 40999, 0},
        {"", 0, 0, false, 41000, 3, true},
        {"", 0, 0, false, 81000, 3, true},
        {"", 0, 0, false, 161000, 3, true},
        {"", 0, 0, false, 321000, 3, true},
        {"", 0, 0, false, 620999, 0},
        {"", 0, 0, false, 621000, 3, true},
        {"", 0, 0, false, 921000, 3}}},
      {"a successful reopen starts the spacing over at 10 s",
       {{"", 0, 0, false, 1000, 3, true},
        {"", 0, 0, false, 11000, 3, true},
        {"", 0, 0, false, 21000, 3, true},
        {"", 0, 0, false, 41000, 3},  // this one succeeds
        {"", 0, 0, true, 42000, 0},
        {"", 0, 0, false, 51000, 3, true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SerialWatchdog w;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      SCOPED_TRACE(testing::Message() << "tick " << i);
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
    char tmpl[] = "/tmp/kavro-usb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  void Write(const std::string& rel, const std::string& content) {
    const std::string path = root_ + rel;
    std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string root_;
};

TEST_F(UsbStateTest, AndroidStateFileFirst) {
  const struct {
    const char* content;
    const char* expected;
  } kCases[] = {
      {"configured\n", "CONFIGURED"},
      {"CONFIGURED \n", "CONFIGURED"},
      {"Disconnected \n \n", "DISCONNECTED"},
      {"configured\r", "CONFIGURED\r"},  // only spaces and line feeds are trimmed
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    Write("/sys/class/android_usb/android0/state", c.content);
    EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), c.expected);
  }
  // The android file wins over the controllers when it has something.
  Write("/sys/class/android_usb/android0/state", "configured\n");
  Write("/sys/class/udc/ctrl0/state", "suspended\n");
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), "CONFIGURED");
}

TEST_F(UsbStateTest, ControllersInDirectoryOrder) {
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), "");  // no files at all
  Write("/sys/class/udc/.hidden/state", "configured\n");
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), "");  // dot entries are never read
  Write("/sys/class/udc/b-ctrl/state", "suspended\n");
  Write("/sys/class/udc/a-ctrl/state", "configured\n");
  Write("/sys/class/udc/c-ctrl/state", "");
  // The first controller with a state, in the order the directory yields.
  std::string first;
  DIR* dir = opendir((root_ + "/sys/class/udc").c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || name == "c-ctrl") continue;
    first = name;
    break;
  }
  closedir(dir);
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_),
            first == "a-ctrl" ? "CONFIGURED" : "SUSPENDED");
}

TEST_F(UsbStateTest, LongFileIsCutAt63BytesBeforeTrimming) {
  // 60 letters, then spaces running past byte 63: the cut leaves spaces at
  // the end, which are trimmed; the x beyond the cut never counts.
  Write("/sys/class/android_usb/android0/state", std::string(60, 'a') + "      x\n");
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), std::string(60, 'A'));
  Write("/sys/class/android_usb/android0/state", std::string(70, 'b'));
  EXPECT_EQ(serial_detail::ReadUsbStateUnder(root_), std::string(63, 'B'));
}

TEST(UsbStateRealTest, ReadsWithoutFailingOnThisMachine) {
  const std::string state = SerialEndpoint::ReadUsbState();
  for (char c : state) EXPECT_FALSE(c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------------------
// The endpoint over pseudo-terminals; the test holds the master as the device.

struct Pty {
  int master = -1;
  std::string slave_path;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    slave_path = ptsname(master);
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    SetNonblocking(master);
  }
  ~Pty() { Close(); }
  void Close() {
    if (master >= 0) close(master);
    master = -1;
  }
};

WritePolicy ReaderPolicy() {
  WritePolicy p;
  p.drop_mode = DropMode::kDropOldest;
  p.max_depth = 4096;
  return p;
}

struct Harness {
  Collector messages;
  void Start(SerialEndpoint& ep) {
    ep.Start([this](wire::Message m, Endpoint*) { messages.Add(std::move(m)); },
             [](Endpoint*) { ADD_FAILURE() << "a serial endpoint never reports closing"; });
  }
};

TEST(SerialEndpointTest, ReceivesAndSendsOverATerminal) {
  Pty dev;
  SerialEndpoint ep(dev.slave_path, ReaderPolicy(), nullptr);
  Harness h;
  h.Start(ep);
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 50; ++i) {
    const auto f = EncodeFramed(MakeMessage(1, i, std::string(i * 41, 'd')));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(testing_util::WriteAll(dev.master, stream));
  ASSERT_TRUE(h.messages.WaitForCount(50));
  const auto got = h.messages.Take();
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].payload.size(), i * 41);

  for (uint32_t i = 0; i < 20; ++i) ep.Send(MakeMessage(9, i, "reply " + std::to_string(i)));
  std::vector<uint8_t> buf;
  std::vector<wire::Message> sent;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(dev.master, &buf, &sent);
    return sent.size() >= 20;
  }));
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(sent[i].payload.str(), "reply " + std::to_string(i));
  ep.Stop();
}

TEST(SerialEndpointTest, DeviceThatAppearsAfterConstruction) {
  char tmpl[] = "/tmp/kavro-dev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string link = std::string(tmpl) + "/ttyKAVRO";
  std::atomic<int> opens{0};
  auto factory = SerialEndpoint::MakeFactory(link);
  SerialEndpoint ep([&] { opens.fetch_add(1); return factory(); }, ReaderPolicy(), nullptr);
  EXPECT_EQ(opens.load(), 1);  // tried once, immediately, and failed
  Pty dev;
  ASSERT_EQ(symlink(dev.slave_path.c_str(), link.c_str()), 0);
  Harness h;
  h.Start(ep);  // the first tick tries again at once
  ASSERT_TRUE(testing_util::WriteAll(dev.master, EncodeFramed(MakeMessage(2, 1, "here"))));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  EXPECT_EQ(opens.load(), 2);
  ep.Stop();
  unlink(link.c_str());
  rmdir(tmpl);
}

// A device that goes away under the open descriptor and comes back at the
// same path (re-enumeration): the link is dropped on the failed read, and the
// first reopen request after start is not held back.
TEST(SerialEndpointTest, DeviceThatVanishesAndReturns) {
  char tmpl[] = "/tmp/kavro-dev-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string link = std::string(tmpl) + "/ttyKAVRO";
  const std::string next = std::string(tmpl) + "/next";
  auto first = std::make_unique<Pty>();
  ASSERT_EQ(symlink(first->slave_path.c_str(), link.c_str()), 0);
  SerialEndpoint ep(link, ReaderPolicy(), nullptr);
  Harness h;
  h.Start(ep);
  ASSERT_TRUE(testing_util::WriteAll(first->master, EncodeFramed(MakeMessage(3, 1, "one"))));
  ASSERT_TRUE(h.messages.WaitForCount(1));

  Pty second;
  ASSERT_EQ(symlink(second.slave_path.c_str(), next.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
  first->Close();
  ASSERT_TRUE(testing_util::WriteAll(second.master, EncodeFramed(MakeMessage(3, 2, "two"))));
  ASSERT_TRUE(h.messages.WaitForCount(2));
  ep.Send(MakeMessage(4, 1, "back"));
  std::vector<uint8_t> buf;
  std::vector<wire::Message> sent;
  ASSERT_TRUE(WaitUntil([&] {
    testing_util::ReadFrames(second.master, &buf, &sent);
    return !sent.empty();
  }));
  EXPECT_EQ(sent[0].payload.str(), "back");
  ep.Stop();
  unlink(link.c_str());
  rmdir(tmpl);
}

// A configured edge reported by the USB state drops and reopens the device,
// discarding what was queued.
TEST(SerialEndpointTest, ConfiguredEdgeReopensTheDevice) {
  Pty dev;
  std::atomic<int> opens{0};
  std::atomic<int> polls{0};
  auto factory = SerialEndpoint::MakeFactory(dev.slave_path);
  std::atomic<bool> configured{false};
  SerialEndpoint ep([&] { opens.fetch_add(1); return factory(); }, ReaderPolicy(), [&] {
    polls.fetch_add(1);
    return std::string(configured.load() ? "CONFIGURED" : "SUSPENDED");
  });
  Harness h;
  h.Start(ep);
  // The watchdog has seen the gadget suspended before it becomes configured.
  ASSERT_TRUE(WaitUntil([&] { return polls.load() >= 1; }));
  configured.store(true);
  ASSERT_TRUE(WaitUntil([&] { return opens.load() == 2; }));
  ASSERT_TRUE(testing_util::WriteAll(dev.master, EncodeFramed(MakeMessage(5, 2, "b"))));
  ASSERT_TRUE(h.messages.WaitForCount(1));
  ep.Stop();
}

TEST(SerialEndpointTest, DestroyingAStartedEndpointStopsItsThreadFirst) {
  Pty dev;
  std::atomic<int> polls{0};
  {
    SerialEndpoint ep(dev.slave_path, ReaderPolicy(), [&] {
      polls.fetch_add(1);
      return std::string("CONFIGURED");
    });
    Harness h;
    h.Start(ep);
    ASSERT_TRUE(WaitUntil([&] { return polls.load() >= 2; }));
    // Leaving the scope destroys the running endpoint; the sanitizers check
    // that its thread never runs Tick on a half-destroyed object.
  }
}

}  // namespace
}  // namespace kavro_schema::transport
