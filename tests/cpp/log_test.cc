#include <kavro_schema/transport/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace kavro_schema::transport {
namespace {

using testing_util::WaitUntil;

// File descriptor 2 itself redirected into a pipe, so that the test sees
// what reaches the descriptor and not only what passes through std::cerr.
class Fd2Capture {
 public:
  Fd2Capture() {
    std::cerr.flush();
    if (pipe(fds_) != 0) return;
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~Fd2Capture() { Finish(); }
  // Restores fd 2 and returns everything written to it meanwhile.
  std::string Finish() {
    if (saved_ >= 0) {
      std::cerr.flush();
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      close(fds_[1]);
      fcntl(fds_[0], F_SETFL, O_NONBLOCK);
      char buf[4096];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// Each test leaves the process as it found it: lines to fd 2, queue empty.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)TakeLogLines(); }
  void TearDown() override {
    RouteLogToQueue(false);
    (void)TakeLogLines();
  }
};

TEST_F(LogTest, DefaultWritesEachLineToFd2AndNothingElse) {
  ASSERT_FALSE(LogRoutedToQueue());
  Fd2Capture fd2;
  LogLine(LogLevel::kWarning, "kavro-schema: COBS decode failed (7 bytes)\n");
  LogLineIfRouted(LogLevel::kInfo, "kavro-schema: link lost (peer closed)\n");
  LogLine(LogLevel::kInfo, "kavro-schema: link recovered (0 frames door-dropped while stalled)\n");
  LogLineIfRouted(LogLevel::kInfo, "kavro-schema: link reopened\n");
  EXPECT_EQ(fd2.Finish(),
            "kavro-schema: COBS decode failed (7 bytes)\n"
            "kavro-schema: link recovered (0 frames door-dropped while stalled)\n");
  const LogTake take = TakeLogLines();
  EXPECT_TRUE(take.lines.empty());
  EXPECT_EQ(take.lost, 0u);
}

TEST_F(LogTest, RoutedLinesAreQueuedWithTheirLevelAndNothingReachesFd2) {
  Fd2Capture fd2;
  RouteLogToQueue(true);
  EXPECT_TRUE(LogRoutedToQueue());
  LogLine(LogLevel::kWarning, "kavro-schema: frame decode dropped: crc_mismatch\n");
  LogLineIfRouted(LogLevel::kInfo, "kavro-schema: link lost (read failed)\n");
  LogLine(LogLevel::kError, "no line feed at the end");
  RouteLogToQueue(false);
  LogLine(LogLevel::kWarning, "back on fd 2\n");
  EXPECT_EQ(fd2.Finish(), "back on fd 2\n");

  // Lines queued before the switch back are still there for the consumer.
  const LogTake take = TakeLogLines();
  ASSERT_EQ(take.lines.size(), 3u);
  EXPECT_EQ(take.lines[0].level, LogLevel::kWarning);
  EXPECT_EQ(take.lines[0].text, "kavro-schema: frame decode dropped: crc_mismatch");
  EXPECT_EQ(take.lines[1].level, LogLevel::kInfo);
  EXPECT_EQ(take.lines[1].text, "kavro-schema: link lost (read failed)");
  EXPECT_EQ(take.lines[2].level, LogLevel::kError);
  EXPECT_EQ(take.lines[2].text, "no line feed at the end");
  EXPECT_EQ(take.lost, 0u);
  EXPECT_TRUE(TakeLogLines().lines.empty());
}

// A flood beyond the bound keeps the oldest lines, counts the rest once
// (per take) and in the running total.
TEST_F(LogTest, QueueIsBoundedAndCountsWhatDidNotFit) {
  RouteLogToQueue(true);
  const uint64_t lost_before = LogLinesLost();
  constexpr std::size_t kExtra = 37;
  for (std::size_t i = 0; i < kLogQueueLines + kExtra; ++i) {
    LogLine(LogLevel::kWarning, "line " + std::to_string(i) + "\n");
  }
  const LogTake take = TakeLogLines();
  ASSERT_EQ(take.lines.size(), kLogQueueLines);
  EXPECT_EQ(take.lines.front().text, "line 0");
  EXPECT_EQ(take.lines.back().text, "line " + std::to_string(kLogQueueLines - 1));
  EXPECT_EQ(take.lost, kExtra);
  EXPECT_EQ(LogLinesLost(), lost_before + kExtra);

  // Room again after the take; the loss was reported once.
  LogLine(LogLevel::kInfo, "after\n");
  const LogTake next = TakeLogLines();
  ASSERT_EQ(next.lines.size(), 1u);
  EXPECT_EQ(next.lost, 0u);
  EXPECT_EQ(LogLinesLost(), lost_before + kExtra);
}

TEST_F(LogTest, WaitReturnsForLinesAndForAWakeUp) {
  // Nothing pending: no wait at all with 0, a bounded one otherwise.
  EXPECT_FALSE(WaitForLogLines(0));
  EXPECT_FALSE(WaitForLogLines(1));

  RouteLogToQueue(true);
  LogLine(LogLevel::kInfo, "ready\n");
  EXPECT_TRUE(WaitForLogLines(0));
  EXPECT_EQ(TakeLogLines().lines.size(), 1u);

  // A line from another thread ends a wait that would otherwise last a
  // minute.
  {
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
      result.store(WaitForLogLines(60000));
      returned.store(true);
    });
    std::thread producer([] { LogLine(LogLevel::kWarning, "from another thread\n"); });
    producer.join();
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(result.load());
    EXPECT_EQ(TakeLogLines().lines.size(), 1u);
  }

  // WakeLogWaiters ends a wait with nothing pending; it is repeated because
  // a wake-up that comes before the wait begins is not remembered.
  {
    std::atomic<bool> returned{false};
    std::atomic<bool> result{true};
    std::thread waiter([&] {
      result.store(WaitForLogLines(60000));
      returned.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] {
      WakeLogWaiters();
      return returned.load();
    }));
    waiter.join();
    EXPECT_FALSE(result.load());
  }
}

TEST_F(LogTest, AWakeBetweenLookingAndWaitingIsNotMissed) {
  // A delivery thread reads the count, finds no reason to stop, and is
  // about to wait when it is told to stop: the wait that follows returns at
  // once instead of lasting its minute.
  const uint64_t seen = LogWakeGeneration();
  WakeLogWaiters();
  EXPECT_FALSE(WaitForLogLines(60000, seen));
  EXPECT_EQ(LogWakeGeneration(), seen + 1);
}

}  // namespace
}  // namespace kavro_schema::transport
