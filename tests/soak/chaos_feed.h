// The chaos simulator as the soak test runs it: the native gwsim in a process of its own beside the
// Wine process (so that the figures the soak measures are the driver's and the host's alone), and
// the log of every fault it injected, read from its control connection as it happens.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/net.h"

namespace soak {

// Seconds since 1970 on the system clock: the clock the simulator stamps its faults with.
double WallClock();

struct FaultEvent {
  double time = 0;
  int connection = 0;
  std::string name;
  std::map<std::string, std::string> detail;  // key=value words of the line
  std::vector<std::uint8_t> frame;            // the driver's frame the fault answered
};

// The tag a request carries in the frame the driver sent for it; 0 when it carries none.
using TagOf = std::function<std::uint32_t(const std::vector<std::uint8_t>& frame)>;

class ChaosFeed {
 public:
  explicit ChaosFeed(TagOf tag_of) : tag_of_(std::move(tag_of)) {}
  ~ChaosFeed() { Stop(); }
  ChaosFeed(const ChaosFeed&) = delete;
  ChaosFeed& operator=(const ChaosFeed&) = delete;

  // Starts `program` (a Unix path) with `args` and its control connection.
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string* error);
  // Ends the simulator (it ends with its control connection) and the reader.
  void Stop();
  std::uint16_t port() const { return port_; }

  // Asks the simulator to answer behind every fault logged so far; `done` is set when the answer
  // is in, and Synced() has then reached the number returned.
  std::uint64_t RequestSync(HANDLE done);
  std::uint64_t Synced() const;

  // The faults logged for a tag, taken out of the feed.
  std::vector<FaultEvent> Take(std::uint32_t tag);
  // Whether the listener was closed at some moment of [from, to].
  bool RefusedDuring(double from, double to) const;
  // Whether a fault without a tag (a mute connection of a module query) fell in [from, to].
  bool UntaggedDuring(double from, double to) const;
  // Faults logged so far, by name.
  std::map<std::string, std::uint64_t> Counts() const;
  // Forgets faults logged before `time` that nobody took (requests cut off by an early close).
  void Forget(double time);
  // Whether the control connection is still up.
  bool Alive() const;

 private:
  void Read();
  void Parse(const std::string& line);

  TagOf tag_of_;
  gwsim::net::Socket control_ = gwsim::net::kNoSocket;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex send_mutex_;

  mutable std::mutex mutex_;
  bool alive_ = false;
  std::uint64_t next_sync_ = 0;
  std::uint64_t synced_ = 0;
  std::map<std::uint64_t, HANDLE> waiting_;
  std::multimap<std::uint32_t, FaultEvent> tagged_;
  std::vector<FaultEvent> untagged_;
  struct Window {
    double from;
    double to;
  };
  std::vector<Window> refusals_;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace soak
