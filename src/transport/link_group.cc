#include <kavro_schema/transport/link_group.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <chrono>
#include <system_error>

namespace kavro_schema::transport {
namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kTickIntervalNs = int64_t{FramedFdEndpoint::kPollTimeoutMs} * 1000000;

// Event data: the member's id, shifted, with the low bit telling its wake
// descriptor from its link. Id 0 is the group's own wake pipe.
constexpr uint64_t kWakeBit = 1;
// Event data of the wake descriptors' own epoll set inside the links' one.
constexpr uint64_t kControlSet = ~uint64_t{0};

// epoll_pwait2 where the kernel has it (a wait in nanoseconds, so that a
// coalescing interval of 250 us is not stretched to a millisecond), else
// epoll_wait with the wait rounded up to whole milliseconds. Without the
// fallback a kernel before 5.11 (or a tool that does not know the call)
// fails every wait at once, and the thread spins. The call is made as a
// system call, not through the C library's wrapper: the wrapper is from
// glibc 2.35, and the wheel keeps to what glibc 2.34 has (RHEL 9).
int WaitEvents(int epoll_fd, epoll_event* events, int max_events, int64_t timeout_ns) {
#if defined(SYS_epoll_pwait2)
  static std::atomic<bool> no_pwait2{false};
  if (!no_pwait2.load(std::memory_order_relaxed)) {
    // The kernel's timespec: 64-bit seconds and nanoseconds on every ABI.
    struct {
      int64_t tv_sec;
      long long tv_nsec;
    } timeout{timeout_ns / 1000000000, static_cast<long long>(timeout_ns % 1000000000)};
    const long n = syscall(SYS_epoll_pwait2, epoll_fd, events, max_events, &timeout, nullptr,
                           std::size_t{0});
    if (n >= 0 || errno != ENOSYS) return static_cast<int>(n);
    no_pwait2.store(true, std::memory_order_relaxed);
  }
#endif
  const int64_t ms = (timeout_ns + 999999) / 1000000;
  return epoll_wait(epoll_fd, events, max_events,
                    static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
}

}  // namespace

class LinkGroup::HandOverGate final : public ColumnReceiver {
 public:
  HandOverGate(LinkGroup* group, Member* member, ColumnReceiver* inner)
      : group_(*group), member_(member), inner_(inner) {}
  void Receive(Columns&& block) override { inner_->Receive(std::move(block)); }
  void HandOver() override;
  ColumnReceiver* inner() const { return inner_; }

 private:
  LinkGroup& group_;
  Member* member_;
  ColumnReceiver* inner_;
};

struct LinkGroup::Member {
  FramedFdEndpoint* endpoint = nullptr;
  uint64_t id = 0;
  std::unique_ptr<HandOverGate> gate;  // null without a column receiver
  int reg_fd = -1;                     // the link descriptor in the epoll set
  bool reg_out = false;                // registered for writing too
  uint64_t reg_generation = 0;         // LinkGeneration at registration
  bool wake_registered = false;
  bool always_ready = false;  // reg_fd is a file epoll cannot watch
  bool finished = false;      // its loop is over: link gone, no opener
  bool owed = false;          // a hand-over waits in owed_
  int64_t due_ns = 0;         // its next Tick at the latest
  int64_t ticked_ns = 0;      // when its last pass (and so its Tick) ran
  uint64_t served_round = 0;  // the round that last served it
};

void LinkGroup::HandOverGate::HandOver() {
  if (member_->owed) return;
  member_->owed = true;
  group_.owed_.push_back(member_);
}

LinkGroup::LinkGroup() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  ctl_epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (ctl_epoll_fd_ < 0) {
    const int error = errno;
    close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "epoll_create1");
  }
  if (!wake_.Open()) {
    const int error = errno;
    close(ctl_epoll_fd_);
    close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_event ctl{};
  ctl.events = EPOLLIN;
  ctl.data.u64 = kControlSet;
  if (epoll_ctl(ctl_epoll_fd_, EPOLL_CTL_ADD, wake_.read_fd, &ev) != 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, ctl_epoll_fd_, &ctl) != 0) {
    const int error = errno;
    close(ctl_epoll_fd_);
    close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

LinkGroup::~LinkGroup() {
  Stop();
  for (auto& [id, m] : active_) Release(*m);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& m : adds_) {
    if (m->gate) m->endpoint->SetColumnReceiver(m->gate->inner());
  }
  close(ctl_epoll_fd_);
  close(epoll_fd_);
}

void LinkGroup::Start() {
  if (running_) return;
  stop_.store(false);
  thread_ = std::thread([this] { Loop(); });
  running_ = true;
}

void LinkGroup::Stop() {
  if (!running_) return;
  stop_.store(true);
  wake_.Signal();
  thread_.join();
  running_ = false;
  // The thread is gone: what it owned is the owner's now.
  for (auto& [id, m] : active_) {
    if (!m->finished) m->endpoint->FlushHandOver();
  }
  FlushHandOvers(SteadyNowNs(), /*force=*/true);
}

void LinkGroup::Add(FramedFdEndpoint* endpoint,
                    std::function<void(wire::Message, Endpoint*)> on_message,
                    std::function<void(Endpoint*)> on_closed) {
  auto m = std::make_unique<Member>();
  m->endpoint = endpoint;
  if (ColumnReceiver* inner = endpoint->column_receiver()) {
    m->gate = std::make_unique<HandOverGate>(this, m.get(), inner);
    endpoint->SetColumnReceiver(m->gate.get());
  }
  endpoint->SetHandOverOnShortRead(true);
  endpoint->Prepare(std::move(on_message), std::move(on_closed));
  {
    std::lock_guard<std::mutex> lock(mu_);
    m->id = next_id_++;
    members_.insert(endpoint);
    adds_.push_back(std::move(m));
  }
  wake_.Signal();
}

void LinkGroup::Remove(FramedFdEndpoint* endpoint) {
  std::unique_lock<std::mutex> lock(mu_);
  if (members_.count(endpoint) == 0) return;
  if (running_) {
    removes_.push_back(endpoint);
    lock.unlock();
    wake_.Signal();
    lock.lock();
    // A wait without a deadline would be libstdc++ 12's own symbol
    // (GLIBCXX_3.4.30), which the wheel must not need: it keeps to the
    // runtime of glibc 2.34's systems. A deadline far off waits the same.
    while (members_.count(endpoint) != 0) {
      removed_cv_.wait_for(lock, std::chrono::hours(1));
    }
    return;
  }
  // No thread runs: the owner takes it out itself.
  members_.erase(endpoint);
  for (auto it = adds_.begin(); it != adds_.end(); ++it) {
    if ((*it)->endpoint == endpoint) {
      if ((*it)->gate) endpoint->SetColumnReceiver((*it)->gate->inner());
      endpoint->SetHandOverOnShortRead(false);
      adds_.erase(it);
      return;
    }
  }
  lock.unlock();
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->second->endpoint == endpoint) {
      Release(*it->second);
      active_.erase(it);
      return;
    }
  }
}

std::size_t LinkGroup::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return members_.size();
}

void LinkGroup::Release(Member& m) {
  Unregister(m);
  if (!m.finished) m.endpoint->FlushHandOver();
  if (m.owed) {
    owed_.erase(std::find(owed_.begin(), owed_.end(), &m));
    m.owed = false;
    m.gate->inner()->HandOver();
  }
  always_ready_.erase(std::remove(always_ready_.begin(), always_ready_.end(), &m),
                      always_ready_.end());
  if (m.gate) m.endpoint->SetColumnReceiver(m.gate->inner());
  m.endpoint->SetHandOverOnShortRead(false);
}

void LinkGroup::TakeChanges() {
  std::vector<std::unique_ptr<Member>> adds;
  std::vector<FramedFdEndpoint*> removes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    adds.swap(adds_);
    removes.swap(removes_);
  }
  const int64_t now = SteadyNowNs();
  for (auto& m : adds) {
    Member& member = *m;
    active_.emplace(member.id, std::move(m));
    Register(member);
    // Its first pass right away, as an endpoint's own thread makes one at
    // once: a device to open, output queued before Add.
    Serve(member, false, now);
  }
  if (removes.empty()) return;
  for (FramedFdEndpoint* endpoint : removes) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->second->endpoint == endpoint) {
        Release(*it->second);
        active_.erase(it);
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (FramedFdEndpoint* endpoint : removes) members_.erase(endpoint);
  }
  removed_cv_.notify_all();
}

void LinkGroup::Register(Member& m) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = (m.id << 1) | kWakeBit;
  if (m.endpoint->wake_fd() >= 0 &&
      epoll_ctl(ctl_epoll_fd_, EPOLL_CTL_ADD, m.endpoint->wake_fd(), &ev) == 0) {
    m.wake_registered = true;
  }
  Sync(m);
}

void LinkGroup::Sync(Member& m) {
  const int fd = m.finished ? -1 : m.endpoint->link_fd();
  const bool out = fd >= 0 && m.endpoint->WantsWrite();
  const uint64_t generation = m.endpoint->LinkGeneration();
  if (fd != m.reg_fd || generation != m.reg_generation) {
    // The registered link is no more: the endpoint closed it, which took it
    // out of the epoll set. Its number may already belong to another
    // member's new link, so it is never named to epoll again.
    if (m.always_ready) {
      m.always_ready = false;
      always_ready_.erase(std::remove(always_ready_.begin(), always_ready_.end(), &m),
                          always_ready_.end());
    }
    m.reg_fd = -1;
    m.reg_generation = generation;
    if (fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
      ev.data.u64 = m.id << 1;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EPERM) {
        // A regular file: always ready, as poll() reports it to a lone
        // endpoint's thread.
        m.always_ready = true;
        always_ready_.push_back(&m);
      }
      m.reg_fd = fd;
      m.reg_out = out;
    }
    return;
  }
  if (fd >= 0 && out != m.reg_out && !m.always_ready) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    ev.data.u64 = m.id << 1;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    m.reg_out = out;
  }
}

void LinkGroup::Unregister(Member& m) {
  // Both descriptors are still the endpoint's and open: safe to name.
  if (m.reg_fd >= 0 && !m.always_ready &&
      m.endpoint->LinkGeneration() == m.reg_generation && m.endpoint->link_fd() == m.reg_fd) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, m.reg_fd, nullptr);
  }
  m.reg_fd = -1;
  if (m.wake_registered) {
    epoll_ctl(ctl_epoll_fd_, EPOLL_CTL_DEL, m.endpoint->wake_fd(), nullptr);
    m.wake_registered = false;
  }
}

void LinkGroup::Serve(Member& m, bool link_ready, int64_t now_ns) {
  if (m.finished) return;
  m.served_round = round_;
  if (link_ready || m.always_ready) {
    reads_.store(reads_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (m.endpoint->ServePass(m.reg_fd, link_ready || m.always_ready)) {
    // Its link is gone for good (no opener); on_closed has run.
    m.finished = true;
    m.endpoint->FlushHandOver();
    Unregister(m);
    return;
  }
  read_full_ = read_full_ || m.endpoint->ReadFull();
  Sync(m);
  m.ticked_ns = now_ns;
  if (m.due_ns <= now_ns) {
    m.due_ns = now_ns + kTickIntervalNs;
    deadlines_.emplace(m.due_ns, m.id);
  }
}

void LinkGroup::FlushHandOvers(int64_t now_ns, bool force) {
  if (owed_.empty()) return;
  if (!force && handover_interval_ns_ > 0 && now_ns - last_flush_ns_ < handover_interval_ns_) {
    return;
  }
  last_flush_ns_ = now_ns;
  // In place, keeping the list's room: a swap for a fresh list cost the
  // thread an allocation and a free in every round that handed over. Nothing
  // below adds to the list (only a member's pass does, through its gate).
  for (Member* m : owed_) {
    m->owed = false;
    m->gate->inner()->HandOver();
  }
  owed_.clear();
}

bool LinkGroup::TickedSince(Member& m, int64_t due_ns) {
  // A pass since the deadline was set ran the member's Tick: its next one
  // is due a whole interval after that pass, as a lone endpoint's poll times
  // out only after so long without a pass. Without this a member that its
  // device keeps busy would still cost a timer wake-up of its own every
  // interval.
  if (m.finished || m.ticked_ns + kTickIntervalNs <= due_ns) return false;
  m.due_ns = m.ticked_ns + kTickIntervalNs;
  deadlines_.emplace(m.due_ns, m.id);
  return true;
}

void LinkGroup::PostponeDeadlines(int64_t now_ns) {
  // Only the deadlines that may bound this wait: the later ones are looked
  // at when they come near, so a busy member is moved about once per half
  // interval rather than in every round.
  while (!deadlines_.empty() && deadlines_.top().first <= now_ns + kTickIntervalNs / 2) {
    const Deadline top = deadlines_.top();
    auto it = active_.find(top.second);
    const bool live = it != active_.end() && it->second->due_ns == top.first;
    // Due, and not served since: this deadline stands. A moved one is later
    // than the one it replaces, which is still the top.
    if (live && !TickedSince(*it->second, top.first)) return;
    deadlines_.pop();
  }
}

int64_t LinkGroup::NextTimeoutNs(int64_t now_ns) const {
  if (!always_ready_.empty()) return 0;
  for (const auto& [id, m] : active_) {
    if (!m->finished && m->endpoint->HandOverDue()) return 0;
  }
  int64_t until = now_ns + kTickIntervalNs;
  if (!deadlines_.empty()) until = std::min(until, deadlines_.top().first);
  if (!owed_.empty()) until = std::min(until, last_flush_ns_ + handover_interval_ns_);
  return std::max<int64_t>(0, until - now_ns);
}

void LinkGroup::Loop() {
  SetCurrentThreadName("ks_group_io");
  (void)setpriority(PRIO_PROCESS, 0, FramedFdEndpoint::kIoNiceness);
  // Room for one batch from the links' set and one from the wake set.
  std::vector<epoll_event> events(2 * kMaxEvents);
  std::vector<std::pair<Member*, bool>> ready;  // served this round, link ready
  while (!stop_.load()) {
    TakeChanges();
    int64_t now = SteadyNowNs();
    PostponeDeadlines(now);
    int64_t timeout_ns = NextTimeoutNs(now);
    int wait_fd = epoll_fd_;
    if (now < links_resume_ns_ && !read_full_) {
      // Coalescing: the links wait for the end of the interval; a wake
      // descriptor is still answered at once. So also when this round is
      // owed at once (a member's timer already due because the thread ran
      // late): its pass reads no link, and a wait on every descriptor would
      // read the links inside the interval.
      wait_fd = ctl_epoll_fd_;
      timeout_ns = std::min(timeout_ns, links_resume_ns_ - now);
    }
    int n = WaitEvents(wait_fd, events.data(), kMaxEvents, timeout_ns);
    if (stop_.load()) break;
    ++round_;
    rounds_.fetch_add(1, std::memory_order_relaxed);
    if (n > 0) wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) n = 0;
    for (int i = 0, count = n; i < count; ++i) {
      if (events[i].data.u64 != kControlSet) continue;
      // The wake set is ready: take its events beside the links'.
      const int more = epoll_wait(ctl_epoll_fd_, events.data() + n, kMaxEvents, 0);
      if (more > 0) n += more;
      break;
    }
    ready.clear();
    read_full_ = false;
    bool read_links = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == kControlSet) continue;
      if (data == 0) {
        wake_.Drain();
        continue;
      }
      auto it = active_.find(data >> 1);
      if (it == active_.end()) continue;
      Member& m = *it->second;
      const bool link_ready =
          (data & kWakeBit) == 0 && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP));
      if (data & kWakeBit) m.endpoint->DrainWake();
      read_links = read_links || link_ready;
      // One pass per member and round, whatever woke it.
      if (m.served_round != round_) {
        m.served_round = round_;
        ready.emplace_back(&m, link_ready);
      } else if (link_ready) {
        for (auto& r : ready) {
          if (r.first == &m) r.second = true;
        }
      }
    }
    now = SteadyNowNs();
    if (read_links && handover_interval_ns_ > 0) links_resume_ns_ = now + handover_interval_ns_;
    for (auto& [m, link_ready] : ready) Serve(*m, link_ready, now);
    // One member woke the thread (a message after a pause): its hand-over
    // goes through now rather than after the scan of every member and the
    // timers below, which would only keep its consumer waiting. A hand-over
    // that the rest of the round makes still goes at its end.
    if (ready.size() == 1 && handover_interval_ns_ == 0) FlushHandOvers(now, false);
    // Members with blocks to hand over that found nothing new this round:
    // the pass that reads nothing hands them over, as on their own thread.
    // Links epoll cannot watch are read every round.
    for (auto& [id, m] : active_) {
      if (m->served_round != round_ && !m->finished &&
          (m->endpoint->HandOverDue() || m->always_ready)) {
        Serve(*m, false, now);
      }
    }
    now = SteadyNowNs();
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
      const Deadline due = deadlines_.top();
      deadlines_.pop();
      auto it = active_.find(due.second);
      if (it == active_.end() || it->second->due_ns != due.first) continue;  // stale
      Member& m = *it->second;
      if (TickedSince(m, due.first)) continue;
      if (m.served_round != round_) {
        Serve(m, false, now);
      }
      if (m.due_ns <= now && !m.finished) {
        m.due_ns = now + kTickIntervalNs;
        deadlines_.emplace(m.due_ns, m.id);
      }
    }
    FlushHandOvers(now, false);
  }
}

}  // namespace kavro_schema::transport
