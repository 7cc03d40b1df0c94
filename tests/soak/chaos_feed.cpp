/*
 * Runs the simulator as a child program and keeps a log of the faults it reports over a loopback
 * control connection. Start launches it, connects, reads the banner for the simulator's own port,
 * then hands the socket to a reader thread. That thread parses each line into per-tag faults,
 * untagged faults, refusal windows and counts, all under mutex_. Callers use RequestSync to wait
 * until everything logged before it has been read, then query or Take under the same mutex; Stop
 * ends the connection, which also ends the simulator.
 */
#include "tests/soak/chaos_feed.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>

#include "tools/gwsim/frames.h"

namespace soak {
namespace net = gwsim::net;

double WallClock() {
  FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // 116444736000000000 is the span from 1601 to 1970 in 100-ns ticks; removing it and dividing by
  // 1e7 gives Unix seconds, the same clock as the simulator's fault times.
  return static_cast<double>(ticks - 116444736000000000ull) / 1e7;  // 100-ns ticks since 1601
}

bool ChaosFeed::Start(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  // A free loopback port for the control connection: only this namespace's processes take ports.
  const net::Socket probe = net::Listen(net::kLoopback, 0, error);
  if (probe == net::kNoSocket) return false;
  const std::uint16_t control_port = net::LocalPort(probe);
  net::Close(probe);
  std::vector<std::string> argv = {program, "--no-stdin", "--control", std::to_string(control_port)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!net::StartProgram(argv, error)) return false;
  // Retries for up to 500 × 20 ms, about 10 s, while the new program starts listening.
  for (int i = 0; i < 500 && control_ == net::kNoSocket; ++i) {
    control_ = net::Connect(net::kLoopback, control_port, error);
    if (control_ == net::kNoSocket) Sleep(20);
  }
  if (control_ == net::kNoSocket) return false;
  // The first line names the port the simulator listens on.
  net::LineReader banner(control_);
  std::string line;
  if (!banner.ReadLine(&line, 10000) || line.rfind("gwsim: listening on ", 0) != 0) {
    *error = "gwsim: " + (line.empty() ? std::string("no answer") : line);
    net::Close(control_);
    control_ = net::kNoSocket;
    return false;
  }
  // The prefix is 20 characters long, so the search starts after its own colon and finds the one
  // that comes before the port number.
  const std::size_t colon = line.find(':', 20);
  port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
  alive_ = true;
  // The reader thread only starts after port_ and alive_ are set, and from then on it is the only
  // reader of control_.
  reader_ = std::thread([this] { Read(); });
  return port_ != 0;
}

void ChaosFeed::Stop() {
  if (control_ == net::kNoSocket) return;
  // Shutting down both directions makes the reader's ReadLine fail, so Read returns. The join
  // comes before Close so that the thread never reads from a closed socket.
  net::ShutdownBoth(control_);
  if (reader_.joinable()) reader_.join();
  net::Close(control_);
  control_ = net::kNoSocket;
}

std::uint64_t ChaosFeed::RequestSync(HANDLE done) {
  std::uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++next_sync_;
    // The waiter is registered before the request is sent, so an answer that arrives at once still
    // finds its event.
    waiting_[n] = done;
  }
  // Sends use their own mutex, so that sending never holds mutex_ while the reader thread needs
  // it.
  std::lock_guard<std::mutex> lock(send_mutex_);
  net::SendAll(control_, "sync " + std::to_string(n) + "\n");
  return n;
}

std::uint64_t ChaosFeed::Synced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return synced_;
}

bool ChaosFeed::Alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

std::vector<FaultEvent> ChaosFeed::Take(std::uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FaultEvent> events;
  auto range = tagged_.equal_range(tag);
  for (auto it = range.first; it != range.second; ++it) events.push_back(it->second);
  tagged_.erase(range.first, range.second);
  return events;
}

bool ChaosFeed::RefusedDuring(double from, double to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Window& w : refusals_) {
    // Intervals overlap when each one starts before the other ends. A window that is still open
    // (to is infinity) overlaps every range that ends after its start.
    if (w.from <= to && w.to >= from) return true;
  }
  return false;
}

bool ChaosFeed::UntaggedDuring(double from, double to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FaultEvent& e : untagged_) {
    if (e.time >= from && e.time <= to) return true;
  }
  return false;
}

std::map<std::string, std::uint64_t> ChaosFeed::Counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void ChaosFeed::Forget(double time) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = tagged_.begin(); it != tagged_.end();)
    it = it->second.time < time ? tagged_.erase(it) : ++it;
  untagged_.erase(
      std::remove_if(untagged_.begin(), untagged_.end(), [&](const FaultEvent& e) { return e.time < time; }),
      untagged_.end());
  refusals_.erase(
      std::remove_if(refusals_.begin(), refusals_.end(), [&](const Window& w) { return w.to < time; }),
      refusals_.end());
}

void ChaosFeed::Read() {
  net::LineReader reader(control_);
  for (std::string line; reader.ReadLine(&line);) Parse(line);
  std::lock_guard<std::mutex> lock(mutex_);
  alive_ = false;
  // Once the connection ends, every pending waiter is released so none of them blocks forever;
  // Synced() then stays below their numbers.
  for (auto& [n, event] : waiting_) SetEvent(event);
  waiting_.clear();
}

void ChaosFeed::Parse(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "sync") {
    std::uint64_t n = 0;
    in >> n;
    std::lock_guard<std::mutex> lock(mutex_);
    // synced_ never goes back, and because waiting_ is ordered, answering sync 5 also releases
    // waiters on 3 and 4.
    synced_ = n > synced_ ? n : synced_;
    for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= synced_;) {
      SetEvent(it->second);
      it = waiting_.erase(it);
    }
    return;
  }
  // Fault lines read "fault TIME CONNECTION NAME key=value…"; any word without '=' is skipped.
  if (word != "fault") return;  // the banner, replies to other commands
  FaultEvent e;
  in >> e.time >> e.connection >> e.name;
  while (in >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    e.detail[word.substr(0, eq)] = word.substr(eq + 1);
  }
  // A missing or unreadable frame becomes an empty frame. tag_of_ runs outside the lock, so it can
  // be slow without stalling callers.
  e.frame = gwsim::ParseHex(e.detail["frame"]).value_or(gwsim::Bytes());
  const std::uint32_t tag = tag_of_(e.frame);
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[e.name];
  // Every name is counted, refuse and listening included. Those two only open and close refusal
  // windows and are never stored as events.
  if (e.name == "refuse") {
    refusals_.push_back({e.time, std::numeric_limits<double>::infinity()});
  } else if (e.name == "listening") {
    if (!refusals_.empty()) refusals_.back().to = e.time;
  } else if (tag == 0) {
    untagged_.push_back(e);
  } else {
    tagged_.emplace(tag, e);
  }
}

}  // namespace soak
