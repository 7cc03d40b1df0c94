// Several simulated gateway modules on one machine, answering the driver's maintenance datagrams.
// All modules share the discovery port, each with a receiver of its own that hears every
// broadcast; each has its own loopback address 127.0.0.N for the maintenance port, which it also
// reports as its IP address, so that unicast requests reach the right module. One thread serves
// all sockets. Natively any number of modules can run in one process; under Wine only one, since
// Wine binds a datagram socket bound to a loopback address to the whole loopback interface and
// sends from 127.0.0.1: the Windows tests run the native modsim and control it (remote_control.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/maintenance/module_responder.h"
#include "tools/gwsim/net.h"

namespace modsim {

// The simulators share one socket shim.
namespace net = ::gwsim::net;

struct SimulatorOptions {
  // Where the discovery receivers bind. The wildcard address, needed to hear broadcasts, is only
  // taken inside a private network namespace; elsewhere use "127.0.0.1" and send searches to it.
  std::string discovery_address = "0.0.0.0";
  std::uint16_t discovery_port = kDiscoveryPort;      // 0: a free port, shared by all modules
  std::uint16_t maintenance_port = kMaintenancePort;  // 0: a free port per module
};

// One datagram a module received.
struct Received {
  int module;
  bool discovery;  // false: the maintenance port
  std::string sender;
  std::uint16_t sender_port;
  Bytes bytes;
};

class MaintenanceSimulator {
 public:
  explicit MaintenanceSimulator(SimulatorOptions options = {});
  ~MaintenanceSimulator();
  MaintenanceSimulator(const MaintenanceSimulator&) = delete;
  MaintenanceSimulator& operator=(const MaintenanceSimulator&) = delete;

  // Before Start: a module; its index. Its address must be a loopback address (127.x.x.x).
  int AddModule(const ModuleIdentity& identity);
  bool Start(std::string* error = nullptr);
  // Ends the thread and closes the sockets; the log stays readable. Safe to call twice.
  void Stop();

  std::size_t module_count() const { return modules_.size(); }
  std::uint16_t discovery_port() const { return discovery_port_; }
  // Where module `index` listens for maintenance requests now.
  std::string maintenance_address(int index);
  std::uint16_t maintenance_port(int index);

  // Settings a test may change at any time.
  void SetSilence(int index, unsigned silence);
  void SetMalformedDiagnosis(int index, bool malformed);
  // Search replies of this module wait this long, to fix the order in which modules answer.
  void SetSearchDelay(int index, std::chrono::milliseconds delay);
  void SetFaultCode(int index, std::uint32_t code);
  // The stations the module's diagnosis record lists on the bus; every other address is absent.
  void SetBusStations(int index, const std::vector<int>& masters, const std::vector<int>& slaves);

  // Snapshots of a module's state.
  Bytes Parameters(int index);
  Bytes ModuleRecord(int index);
  // Every diagnosis record module `index` has sent, in order.
  std::vector<Bytes> DiagnosisRecordsSent(int index);

  std::vector<Received> Log();
  void ClearLog();
  // Waits until `done` holds for the log; false after timeout_ms.
  bool WaitForLog(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms);

  // Called with a line for every datagram received and sent (for the program's output).
  void SetObserver(std::function<void(const std::string&)> observer);

 private:
  struct Module;
  struct Pending;
  void Run();
  void Serve(Module& module, bool discovery);
  void Reply(Module& module, const Bytes& reply, std::uint32_t to, std::uint16_t port);
  void RebindIfMoved(Module& module);
  void FlushDue();
  void Notify(const std::string& line);

  SimulatorOptions options_;
  std::uint16_t discovery_port_ = 0;
  std::mutex mutex_;
  std::condition_variable log_changed_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<Pending> pending_;
  std::vector<Received> log_;
  std::function<void(const std::string&)> observer_;
  net::Socket wake_ = net::kNoSocket;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace modsim
