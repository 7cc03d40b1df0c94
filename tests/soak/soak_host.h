// The busy host the soak test plays: several host threads, each holding its share of the driver's
// handles, each handle a session of several connections doing data exchanges, data without reply,
// local requests and disconnects, opened and closed in cycles. Every answer is checked against what
// the chaos simulator logged it did (the invariants below); timings are only bounds.
//
// Invariants:
// - every request is answered exactly once with the blocks prescribed for what the simulator did:
//   a confirmation and its indications, or a confirmation and one abort; a connection the
//   simulator broke gives exactly one abort; an abort without a fault only where the listener
//   refused connects while the request ran;
// - every block arrives on the handle and connection number of its request (each request carries
//   its own tag, which every answer built from it keeps), and no block arrives twice;
// - an open confirmation never hands out a connection number still in use in its session;
// - SCP_open hands out no handle that is open, and refuses none while the host holds fewer than
//   the table's handles;
// - SCP_close returns within the time-out + 1 s.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/soak/chaos_feed.h"
#include "tests/wine/harness.h"

namespace soak {

struct SoakSettings {
  int timeout_ms = 500;  // TCP_TIMEOUT of the settings keys
  int after_ms = 30;     // the simulator's pause before a frame sent a while after a reply
  int threads = 4;
  std::uint32_t seed = 1;
};

// The request tag: 4 bytes at block offset 62 (copied into every answer built from the request),
// at payload bytes 4..7 of a data request and at the first 4 connection parameters of a connect.
std::uint32_t TagOfFrame(const std::vector<std::uint8_t>& frame);

class Violations {
 public:
  void Add(const std::string& text);
  std::uint64_t count() const { return count_; }
  std::vector<std::string> First() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> count_{0};
  std::vector<std::string> first_;
};

// Which handles the host holds, to catch a handle handed out twice or an open refused needlessly.
class HandleRegistry {
 public:
  // After SCP_open returned `handle`: false (with `why`) when that breaks an invariant.
  bool Opened(int handle, std::string* why);
  void Closing(int handle);
  void Closed(int handle);
  int held() const;

 private:
  enum State : std::uint8_t { kFree, kOpen, kClosing };
  mutable std::mutex mutex_;
  std::map<int, State> state_;
};

struct Figures {
  std::uint64_t cycles = 0;             // sessions opened, used and closed
  std::uint64_t requests = 0;           // SCP_send calls
  std::uint64_t answers = 0;            // blocks received
  std::uint64_t aborts = 0;             // abort indications received
  std::uint64_t aborts_for_faults = 0;  // of them, for a fault the simulator logged on the request
  std::uint64_t aborts_for_refusals = 0;
  std::uint64_t faulted_requests = 0;  // requests the simulator logged a fault for
  std::uint64_t unasked_delivered = 0;
  std::uint64_t unasked_cut_off = 0;     // the connection ended before an unasked frame could come
  std::uint64_t in_flight_at_close = 0;  // requests cut off by a close during an exchange
  std::uint64_t early_closes = 0;
  std::uint64_t closes = 0;
  std::uint64_t hangs = 0;  // a request unanswered past its bound, or a slow close
  double longest_close_ms = 0;
  std::map<std::string, std::uint64_t> faults_matched;  // faults seen through their requests

  void Add(const Figures& other);
};

struct Shared {
  harness::Driver* driver = nullptr;
  ChaosFeed* feed = nullptr;
  const SoakSettings* settings = nullptr;
  Violations* violations = nullptr;
  HandleRegistry* registry = nullptr;
  std::atomic<std::uint64_t>* cycles = nullptr;
  std::atomic<std::uint32_t> next_tag{1};
};

// One host thread. Run it on a thread of its own; Pause, Resume and Stop from another.
class HostThread {
 public:
  HostThread(Shared& shared, int index, int quota);
  ~HostThread();
  void Run();

  // Winds down: no new sessions or requests; sessions finish and close. Paused() once all did.
  void Pause();
  bool Paused() const { return paused_; }
  void Resume();
  void Stop();  // winds down and ends Run
  // The figures since the last call; only while Paused() or after Run ended.
  Figures TakeFigures();

 private:
  class Session;
  friend class Session;
  bool OpenSession();
  void CloseSession(Session& s, bool early);
  void Wait();

  Shared& shared_;
  int index_;
  int quota_;
  std::mt19937 random_;
  HANDLE sync_event_;
  std::atomic<bool> winding_down_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  HANDLE resume_event_;
  Figures figures_;
  std::vector<std::unique_ptr<Session>> sessions_;
  harness::NoticeWindow* window_ = nullptr;
};

}  // namespace soak
