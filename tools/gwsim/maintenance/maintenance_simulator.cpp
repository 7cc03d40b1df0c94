/*
 * Runs the simulated modules on one background thread. Start checks the discovery address, binds a
 * discovery receiver on the shared port and a unicast socket on its loopback address for each
 * module, then starts Run. Run waits on the wake socket and every module socket and hands a
 * readable one to Serve. Serve logs the datagram, asks the module's responder for a reply, and
 * sends it at once or, with a search delay, queues it in pending_ for FlushDue. mutex_ guards the
 * responders, log, pending_ and observer, and replies and observer calls happen outside it. Stop
 * sets stop_, wakes the thread with a datagram, joins it and closes the sockets.
 */
#include "tools/gwsim/maintenance/maintenance_simulator.h"

#include <algorithm>

namespace modsim {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t HostOrder(const Address& a) {
  return (std::uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
}

std::string Text(std::uint32_t address) {
  return FormatAddress({static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)});
}

bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

#ifdef _WIN32
// Wine binds a datagram socket bound to a loopback address to the whole loopback interface, so a
// second module cannot take the same port on another loopback address (and replies would come
// from 127.0.0.1 anyway).
constexpr const char* kSeveralModulesHint = "; under Wine, run several modules in the native modsim";
#else
constexpr const char* kSeveralModulesHint = "";
#endif

// Byte 6 of a datagram holds the command letter. A 'B' of exactly 8 bytes is an acknowledgement
// and a longer one carries parameters.
const char* CommandName(const Bytes& b) {
  if (b.size() < 7) return "short datagram";
  switch (b[6]) {
    case 'g':
      return "search";
    case 'P':
      return "set IP";
    case 'R':
      return "read parameters";
    case 'B':
      return b.size() == 8 ? "write acknowledgement" : "write parameters";
    case 'D':
      return "diagnosis";
    default:
      return "unknown command";
  }
}

}  // namespace

struct MaintenanceSimulator::Module {
  explicit Module(const ModuleIdentity& identity) : responder(identity), name(identity.name) {}
  ModuleResponder responder;
  std::string name;
  // kNoSocket until Start binds it and again after Stop closes it.
  net::Socket discovery = net::kNoSocket;
  net::Socket unicast = net::kNoSocket;
  // Host-order address the unicast socket is bound to now; RebindIfMoved updates it when the
  // responder's address changes.
  std::uint32_t bound_address = 0;
  std::uint16_t bound_port = 0;
  // Zero means search replies go out at once; a positive value queues them in pending_.
  std::chrono::milliseconds search_delay{0};
  std::vector<Bytes> diagnosis_sent;
};

// A reply held back until due, sent later by FlushDue from module `module`'s unicast socket.
struct MaintenanceSimulator::Pending {
  int module;
  Bytes bytes;
  std::uint32_t to;
  std::uint16_t port;
  Clock::time_point due;
};

MaintenanceSimulator::MaintenanceSimulator(SimulatorOptions options) : options_(std::move(options)) {}

MaintenanceSimulator::~MaintenanceSimulator() { Stop(); }

int MaintenanceSimulator::AddModule(const ModuleIdentity& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.push_back(std::make_unique<Module>(identity));
  // The index is the module's position in modules_, which the setters and Pending::module use.
  return static_cast<int>(modules_.size()) - 1;
}

bool MaintenanceSimulator::Start(std::string* error) {
  std::string ignored;
  // Lets every error path write to `why` whether or not the caller asked for the message.
  std::string& why = error != nullptr ? *error : ignored;
  const auto discovery_address = ParseAddress(options_.discovery_address);
  if (!discovery_address) {
    why = "not an IPv4 address: " + options_.discovery_address;
    return false;
  }
  const std::uint32_t discovery = HostOrder(*discovery_address);
  if (discovery == 0 && !net::InPrivateNetworkNamespace()) {
    why = "refusing to bind 0.0.0.0 outside a private network namespace (run inside unshare -n)";
    return false;
  }
  if (discovery != 0 && !IsLoopback(discovery)) {
    why = "the discovery receivers bind 0.0.0.0 or a loopback address only";
    return false;
  }
  // A loopback socket on a free port that only Stop writes to, so that WaitReadable returns when
  // the thread must end.
  wake_ = net::OpenUdp(0x7F000001, 0, false, &why);
  if (wake_ == net::kNoSocket) return false;
  discovery_port_ = options_.discovery_port;
  for (auto& m : modules_) {
    const std::uint32_t address = HostOrder(m->responder.address());
    if (!IsLoopback(address)) {
      why = "module " + m->name + ": its address must be a loopback address";
      Stop();
      return false;
    }
    m->discovery = net::OpenUdp(discovery, discovery_port_, true, &why);
    if (m->discovery == net::kNoSocket) {
      Stop();
      return false;
    }
    // With discovery_port 0 the first bind picks a free port, and storing it here makes every
    // later module bind that same port.
    discovery_port_ = net::LocalPort(m->discovery);
    m->unicast = net::OpenUdp(address, options_.maintenance_port, false, &why);
    if (m->unicast == net::kNoSocket) {
      // The bind error is wrapped with the module and address; on Windows it is given a hint about
      // Wine.
      why = "module " + m->name + " at " + Text(address) + ": " + why + kSeveralModulesHint;
      Stop();
      return false;
    }
    m->bound_address = address;
    m->bound_port = net::LocalPort(m->unicast);
  }
  stop_ = false;
  // stop_ is reset before the thread starts, so a simulator stopped earlier can run again.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MaintenanceSimulator::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    const std::uint8_t byte = 0;
    // Without this datagram to the wake socket, the thread could sit in WaitReadable for up to its
    // timeout before seeing stop_.
    net::SendTo(wake_, &byte, 1, 0x7F000001, net::LocalPort(wake_));
    thread_.join();
  }
  for (auto& m : modules_) {
    net::Close(m->discovery);
    net::Close(m->unicast);
    m->discovery = m->unicast = net::kNoSocket;
  }
  net::Close(wake_);
  wake_ = net::kNoSocket;
}

void MaintenanceSimulator::Run() {
  std::uint8_t scratch[16];
  for (;;) {
    // Socket order sets how ready is decoded: index 0 is wake_, then each module's discovery and
    // unicast sockets in turn.
    std::vector<net::Socket> sockets = {wake_};
    int timeout_ms = 1000;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      for (auto& m : modules_) {
        sockets.push_back(m->discovery);
        sockets.push_back(m->unicast);
      }
      for (const Pending& p : pending_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - Clock::now()).count();
        // The wait ends by the earliest pending due time, clamped at 0, or after 1000 ms if
        // nothing is pending.
        timeout_ms = std::min<int>(timeout_ms, static_cast<int>(std::max<long long>(left, 0)));
      }
    }
    const int ready = net::WaitReadable(sockets, timeout_ms);
    // Index 0 is the wake socket; its byte is drained so the next wait does not return at once.
    // Negative values fall through to FlushDue.
    if (ready == 0) {
      std::uint32_t from = 0;
      std::uint16_t port = 0;
      net::ReceiveFrom(wake_, scratch, sizeof scratch, &from, &port);
    } else if (ready > 0) {
      // For example, ready 3 gives module (3-1)/2 = 1 and an even remainder, so its discovery
      // socket.
      Module& m = *modules_[(ready - 1) / 2];
      Serve(m, (ready - 1) % 2 == 0);
    }
    // Runs after every wake-up, so due replies are sent whether the wait ended by data or by
    // timeout.
    FlushDue();
  }
}

void MaintenanceSimulator::Serve(Module& m, bool discovery) {
  Bytes buffer(2048);
  std::uint32_t from = 0;
  std::uint16_t port = 0;
  const long n =
      net::ReceiveFrom(discovery ? m.discovery : m.unicast, buffer.data(), buffer.size(), &from, &port);
  // A failed receive drops the datagram without logging it or replying.
  if (n < 0) return;
  buffer.resize(static_cast<std::size_t>(n));
  std::optional<Bytes> reply;
  const int index = static_cast<int>(
      std::find_if(modules_.begin(), modules_.end(), [&](const auto& p) { return p.get() == &m; }) -
      modules_.begin());
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every received datagram is logged, including ones the responder does not answer.
    log_.push_back({index, discovery, Text(from), port, buffer});
    reply = discovery ? m.responder.OnDiscovery(buffer.data(), buffer.size())
                      : m.responder.OnMaintenance(buffer.data(), buffer.size());
    // Only replies with command byte 'D' are kept in diagnosis_sent; only 'g' search replies take
    // the search delay.
    if (reply && reply->size() > 6 && (*reply)[6] == 'D') m.diagnosis_sent.push_back(*reply);
    if (reply && reply->size() > 6 && (*reply)[6] == 'g') delay = m.search_delay;
    if (reply && delay.count() > 0) pending_.push_back({index, *reply, from, port, Clock::now() + delay});
  }
  // Wakes WaitForLog callers so they can test their condition against the new entry.
  log_changed_.notify_all();
  Notify(m.name + " <- " + Text(from) + ":" + std::to_string(port) + " " + CommandName(buffer) + " (" +
         std::to_string(buffer.size()) + " bytes)" + (reply ? "" : ", no answer"));
  // Immediate replies are sent outside the lock; delayed ones are already in pending_.
  if (reply && delay.count() == 0) Reply(m, *reply, from, port);
  // A set-IP request may have changed the responder's address, so this check follows every
  // datagram.
  RebindIfMoved(m);
}

void MaintenanceSimulator::Reply(Module& m, const Bytes& reply, std::uint32_t to, std::uint16_t port) {
  net::SendTo(m.unicast, reply.data(), reply.size(), to, port);
  Notify(m.name + " -> " + Text(to) + ":" + std::to_string(port) + " " + std::to_string(reply.size()) +
         " bytes");
}

void MaintenanceSimulator::FlushDue() {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // stable_partition keeps not-yet-due entries first and in order, so due replies stay in queue
    // order when sent.
    auto it = std::stable_partition(pending_.begin(), pending_.end(),
                                    [&](const Pending& p) { return p.due > now; });
    due.assign(it, pending_.end());
    pending_.erase(it, pending_.end());
  }
  // Sent after the lock is released, since Reply calls Notify, which takes the lock itself.
  for (const Pending& p : due) Reply(*modules_[p.module], p.bytes, p.to, p.port);
}

void MaintenanceSimulator::RebindIfMoved(Module& m) {
  std::uint32_t wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = HostOrder(m.responder.address());
  }
  // A module given an address outside loopback reports it but stays where it is: nothing here
  // may ever bind or reach such an address.
  if (wanted == m.bound_address || !IsLoopback(wanted)) return;
  std::string error;
  // The new socket keeps the old port and is opened before the old one is closed, so a failure
  // leaves the module answering where it was.
  const net::Socket moved = net::OpenUdp(wanted, m.bound_port, false, &error);
  if (moved == net::kNoSocket) {
    Notify(m.name + " stays at " + Text(m.bound_address) + ": " + error);
    return;
  }
  net::Close(m.unicast);
  std::lock_guard<std::mutex> lock(mutex_);
  m.unicast = moved;
  m.bound_address = wanted;
}

void MaintenanceSimulator::Notify(const std::string& line) {
  // The observer is copied under the lock and called outside it, so it may call back into the
  // simulator.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(line);
}

std::string MaintenanceSimulator::maintenance_address(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Text(modules_.at(index)->bound_address);
}

std::uint16_t MaintenanceSimulator::maintenance_port(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.at(index)->bound_port;
}

void MaintenanceSimulator::SetSilence(int index, unsigned silence) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.at(index)->responder.set_silence(silence);
}

void MaintenanceSimulator::SetMalformedDiagnosis(int index, bool malformed) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.at(index)->responder.set_malformed_diagnosis(malformed);
}

void MaintenanceSimulator::SetSearchDelay(int index, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.at(index)->search_delay = delay;
}

void MaintenanceSimulator::SetFaultCode(int index, std::uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  modules_.at(index)->responder.diagnosis().fault_code = code;
}

void MaintenanceSimulator::SetBusStations(int index, const std::vector<int>& masters,
                                          const std::vector<int>& slaves) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& stations = modules_.at(index)->responder.diagnosis().stations;
  // 0xFF marks an address absent, 0x30 a master and 0x00 a slave; slaves are applied last, so an
  // address in both lists ends up a slave. Out-of-range addresses are skipped.
  stations.fill(0xFF);
  for (int a : masters) {
    if (a >= 0 && a < kStationCount) stations[a] = 0x30;
  }
  for (int a : slaves) {
    if (a >= 0 && a < kStationCount) stations[a] = 0x00;
  }
}

Bytes MaintenanceSimulator::Parameters(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.at(index)->responder.parameters();
}

Bytes MaintenanceSimulator::ModuleRecord(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.at(index)->responder.ModuleRecord();
}

std::vector<Bytes> MaintenanceSimulator::DiagnosisRecordsSent(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return modules_.at(index)->diagnosis_sent;
}

std::vector<Received> MaintenanceSimulator::Log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void MaintenanceSimulator::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

bool MaintenanceSimulator::WaitForLog(const std::function<bool(const std::vector<Received>&)>& done,
                                      int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested at once and after each notify, so a condition already true returns
  // without waiting.
  return log_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done(log_); });
}

void MaintenanceSimulator::SetObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace modsim
