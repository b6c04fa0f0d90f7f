// Shared test fixtures: a capture of std::cerr that other threads may write
// to, the log routed to its queue for one test, a collector for messages an I/O thread delivers, bounded waits, message
// builders, and a peer that decodes what an endpoint writes with the
// project's own decoder.
#ifndef KAVRO_SCHEMA_TESTS_TEST_UTIL_H_
#define KAVRO_SCHEMA_TESTS_TEST_UTIL_H_

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <kavro_schema/codec/frame.h>
#include <kavro_schema/transport/framing.h>
#include <kavro_schema/transport/link.h>
#include <kavro_schema/transport/log.h>

namespace kavro_schema::testing_util {

// Generous: these bound waits for conditions that normally hold within
// milliseconds; they only decide how long a broken build takes to fail.
inline constexpr std::chrono::seconds kWaitLimit{10};

// Polls `condition` until it holds or the limit passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::yield();
    ::poll(nullptr, 0, 1);  // let the I/O thread run; not a synchronisation
  }
  return true;
}

// Whether thread `tid` of this process is asleep in the kernel (state S in
// /proc/self/task/<tid>/stat). A test uses it to know that a thread which
// can only block in one place has got there.
inline bool ThreadIsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the state follows the last ')'.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// std::cerr redirected into a string; safe while other threads write.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(&buf_)) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string str() const { return buf_.str(); }
  // Number of times `needle` occurs in what was captured.
  int Count(const std::string& needle) const {
    const std::string s = str();
    int n = 0;
    for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  class LockedBuf : public std::streambuf {
   public:
    std::string str() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   protected:
    int_type overflow(int_type ch) override {
      if (ch != traits_type::eof()) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.push_back(static_cast<char>(ch));
      }
      return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };

  LockedBuf buf_;
  std::streambuf* old_;
};

// Routes the library's lines to the queue for one test, and puts fd 2 back
// (with the queue emptied) after it.
class RoutedLog {
 public:
  RoutedLog() {
    (void)transport::TakeLogLines();
    transport::RouteLogToQueue(true);
  }
  ~RoutedLog() {
    transport::RouteLogToQueue(false);
    (void)transport::TakeLogLines();
  }
  // Every line queued so far (its text, then with its level), oldest first.
  std::vector<std::string> Lines() {
    std::vector<std::string> texts;
    for (const auto& entry : Entries()) texts.push_back(entry.text);
    return texts;
  }
  std::vector<transport::LogEntry> Entries() {
    for (auto& entry : transport::TakeLogLines().lines) entries_.push_back(std::move(entry));
    return entries_;
  }

 private:
  std::vector<transport::LogEntry> entries_;
};

// Messages delivered by an endpoint's I/O thread.
class Collector {
 public:
  void Add(wire::Message message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(message));
    }
    cv_.notify_all();
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }
  std::vector<wire::Message> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::Message> messages_;
};

inline wire::Message MakeMessage(uint32_t stream_id, uint32_t seq, std::string payload,
                                 uint8_t lane = 0) {
  wire::Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.ts_seconds = seq;
  m.ts_nanos = 7;
  m.payload = wire::Payload::Copy(payload);
  m.lane = lane;
  return m;
}

// Reads everything available on `fd` into `buf` and decodes complete frames
// into `out`. Returns false once the descriptor reports end of file.
inline bool ReadFrames(int fd, std::vector<uint8_t>* buf, std::vector<wire::Message>* out) {
  uint8_t chunk[65536];
  while (true) {
    const ssize_t n = transport::ReadSome(fd, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) break;
    buf->insert(buf->end(), chunk, chunk + n);
  }
  for (auto& m : transport::ExtractFrames(*buf)) out->push_back(std::move(m));
  return true;
}

// Writes all of `bytes` to a non-blocking descriptor, waiting for room.
inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t off = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (off < bytes.size()) {
    const ssize_t n = transport::WriteSome(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) return false;
    if (n == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kavro_schema::testing_util

#endif  // KAVRO_SCHEMA_TESTS_TEST_UTIL_H_
