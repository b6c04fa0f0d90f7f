// Many links served by one I/O thread.
//
// A FramedFdEndpoint started on its own runs a thread that waits on the
// link and on its wake pipe, and wakes for each small read. A rack of tens
// of devices on one small computer pays for that thread per device: each
// one wakes, reads a few hundred bytes and hands them over, and the wake-ups
// cost more than the decoding. A LinkGroup serves any number of endpoints
// from one thread instead ("ks_group_io"): one epoll over every member's
// link and wake descriptor, one min-heap of the members' periodic deadlines
// (the USB poll, the watchdog's spacing and back-off, the timed reopen all
// run from the member's Tick at most kPollTimeoutMs apart, as on its own
// thread), and per member per round one FramedFdEndpoint::ServePass, the
// same pass the endpoint's own thread makes: at most one read of kReadChunk
// bytes and a bounded number of writes. A saturated member therefore gets
// one read per round like every other ready member, and cannot starve them.
//
// Column hand-overs can be coalesced: with SetHandOverInterval(d) > 0 the
// members' column receivers are told to wake their consumer at most once
// per d, all of them at once, instead of whenever a member has read what
// its device had; a program reading every member from one queue then wakes
// at most once per d however many devices send. The group's thread batches
// its reads the same way: after a round that read, it waits only on the
// wake descriptors (a Send, an Add or Remove, Stop) until d has passed, then
// reads every link that became ready meanwhile in one round. A message thus
// waits up to d before it is read, and a link still full after its read
// (one kReadChunk) is read again at once, so a fast device is not held to
// one chunk per d. Off (0) by default: every link is read as soon as it is
// ready and each hand-over goes through at the end of the round that made
// it.
//
// Members hand over in the pass whose read came back short (see
// FramedFdEndpoint::SetHandOverOnShortRead), so a batch costs the group one
// round, not two.
//
// Thread rules. Owner's thread: constructor, destructor, SetHandOverInterval
// (before Start), Start, Stop, Add, Remove; none of them from a callback.
// The group's thread: everything a member's own I/O thread would do,
// callbacks included. A member is driven by the group from Add until Remove
// returns: meanwhile the owner must not Start or Stop it (Send, Counters and
// the other any-thread operations of the endpoint stay as they are), and
// after Remove it may Stop or destroy it. Wakeups and Rounds: any thread.
#ifndef KAVRO_SCHEMA_TRANSPORT_LINK_GROUP_H_
#define KAVRO_SCHEMA_TRANSPORT_LINK_GROUP_H_

#include <kavro_schema/export.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <kavro_schema/transport/framed_fd.h>
#include <kavro_schema/transport/link.h>

namespace kavro_schema::transport {

class KAVRO_SCHEMA_API LinkGroup {
 public:
  // Most readiness events taken from one epoll_wait; the rest stay ready for
  // the next round (a level-triggered epoll reports them again, after those
  // it has just reported).
  static constexpr int kMaxEvents = 256;

  // Makes the epoll set and the group's wake pipe. Throws std::system_error
  // when either cannot be made.
  LinkGroup();
  // Stops the thread. The members stay prepared and are left to their owners.
  ~LinkGroup();

  LinkGroup(const LinkGroup&) = delete;
  LinkGroup& operator=(const LinkGroup&) = delete;

  // Bounds how often column receivers are told to hand over: at most once
  // per `interval_ns` (0, the default: at the end of every round that has a
  // hand-over). Before Start only.
  void SetHandOverInterval(int64_t interval_ns) { handover_interval_ns_ = interval_ns; }

  // Starts the thread, which serves every member added before and after.
  // Does nothing when running. Throws std::system_error when the thread
  // cannot be made.
  void Start();

  // Stops and joins the thread, then hands over every member's pending
  // column blocks. Members stay in the group and are served again by the
  // next Start. Any number of times.
  void Stop();

  // Adds `endpoint` (not started, in no other group) with its callbacks:
  // Prepare now, served from the group thread's next round. The endpoint
  // must stay alive until Remove returns. Its column receiver, if any, is
  // the one set before Add.
  void Add(FramedFdEndpoint* endpoint, std::function<void(wire::Message, Endpoint*)> on_message,
           std::function<void(Endpoint*)> on_closed);

  // Ends the membership of `endpoint`: returns once the group's thread no
  // longer touches it, its pending column blocks handed over and its column
  // receiver given back. Waits for the thread's next round (it is woken for
  // it). A non-member is ignored.
  void Remove(FramedFdEndpoint* endpoint);

  // Members now (added and not removed).
  std::size_t size() const;

  // Returns from epoll_wait that found something to do, and rounds made;
  // for benchmarks and tests. Any thread.
  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }
  // Passes that read a link (one read each), for the same purpose.
  uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  struct Member;
  // Stands in for a member's column receiver, so that the group decides when
  // its hand-over reaches the consumer.
  class HandOverGate;

  void Loop();
  // Moves in the members added and takes out those removed. Group thread.
  void TakeChanges();
  void Register(Member& m);
  // Brings the member's registration in step with its link: the descriptor,
  // whether it waits for writing. Group thread.
  void Sync(Member& m);
  void Unregister(Member& m);
  void Serve(Member& m, bool link_ready, int64_t now_ns);
  // Passes the owed hand-overs on when the interval allows. Group thread.
  void FlushHandOvers(int64_t now_ns, bool force);
  // When `m` has been served since its deadline `due_ns` was set: sets the
  // next one a whole interval after that pass and returns true. Group thread.
  bool TickedSince(Member& m, int64_t due_ns);
  // Moves the deadlines near enough to bound the next wait of members
  // served since they were set. Group thread.
  void PostponeDeadlines(int64_t now_ns);
  // The wait of the next epoll_pwait2, in nanoseconds (the members'
  // deadlines bound it).
  int64_t NextTimeoutNs(int64_t now_ns) const;
  // Takes `m` out for good: hands over, gives the receiver back. The thread
  // that drives the group (or the owner while none runs).
  void Release(Member& m);

  int epoll_fd_ = -1;  // every link, and ctl_epoll_fd_
  // The wake descriptors (the group's and every member's): what the thread
  // waits on alone while coalescing holds the links back.
  int ctl_epoll_fd_ = -1;
  // With an interval: the links are not waited on before this (steady ns).
  int64_t links_resume_ns_ = 0;
  bool read_full_ = false;  // a member's read this round filled its chunk
  WakeFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool running_ = false;  // owner's thread
  int64_t handover_interval_ns_ = 0;

  mutable std::mutex mu_;
  std::condition_variable removed_cv_;
  std::vector<std::unique_ptr<Member>> adds_;      // guarded by mu_: not yet taken in
  std::vector<FramedFdEndpoint*> removes_;         // guarded by mu_: asked for, not yet done
  std::unordered_set<FramedFdEndpoint*> members_;  // guarded by mu_: every membership

  // The group thread's, or the owner's while none runs.
  std::unordered_map<uint64_t, std::unique_ptr<Member>> active_;
  uint64_t next_id_ = 1;  // guarded by mu_
  using Deadline = std::pair<int64_t, uint64_t>;  // (steady ns, member id)
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
  std::vector<Member*> owed_;     // hand-overs not yet passed on
  // When owed hand-overs were last passed on; long ago at first.
  int64_t last_flush_ns_ = std::numeric_limits<int64_t>::min() / 2;
  uint64_t round_ = 0;
  std::vector<Member*> always_ready_;  // links epoll cannot watch (regular files)

  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> reads_{0};
};

}  // namespace kavro_schema::transport

#endif  // KAVRO_SCHEMA_TRANSPORT_LINK_GROUP_H_
