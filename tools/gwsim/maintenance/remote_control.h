// Control of a simulator that runs in another process. The Windows tests need one: under Wine a
// datagram socket cannot bind a single loopback address, so they start the native modsim, whose
// modules bind 127.0.0.N exactly, and ask it over a loopback TCP connection that also ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/gwsim/maintenance/maintenance_simulator.h"

namespace modsim {

// The commands, one line each. The answer is zero or more lines, then "ok" or "error WHY".
//   silence I [search] [setip] [read] [write] [diagnosis]   what module I leaves unanswered
//   delay I MS                                              search replies of module I wait MS
//   malformed I 0|1                                         diagnosis records with a wrong length
//   fault I CODE                                            the fault code of the diagnosis record
//   address I           -> "A.B.C.D PORT": where module I takes maintenance requests now
//   discovery           -> the discovery port
//   parameters I        -> the parameter block in hexadecimal
//   records I           -> every diagnosis record module I sent, one per line, in hexadecimal
//   log                 -> every datagram received: "I d|m SENDER PORT HEX" (d: discovery port)
//   clear               empties the log
//   send A.B.C.D PORT TO HEX   sends the bytes from a socket bound to A.B.C.D:PORT (loopback; PORT 0:
//                       any) to 127.0.0.1:TO, as a datagram from somewhere else than a module
//   quit                stops the simulator and ends the connection
std::vector<std::string> RunCommand(MaintenanceSimulator& simulator, const std::string& command, bool* ok);
// Answers commands from `connection` until it closes or says "quit".
void ServeControl(MaintenanceSimulator& simulator, net::Socket connection);

std::string ToHex(const Bytes& bytes);
bool FromHex(const std::string& text, Bytes* bytes);

// The command-line form of a module for modsim's --module: NAME,MAC,ADDRESS,MODE.
std::string ModuleArgument(const ModuleIdentity& module);
bool ParseModuleArgument(const std::string& text, ModuleIdentity* module);

// A modsim process with the modules given, asked through its control connection; the process
// ends when the connection does. The same questions as MaintenanceSimulator answers in-process.
class RemoteSimulator {
 public:
  // `program`: the native modsim; `options`: where it binds (see SimulatorOptions).
  explicit RemoteSimulator(std::string program, SimulatorOptions options = {});
  ~RemoteSimulator();
  RemoteSimulator(const RemoteSimulator&) = delete;
  RemoteSimulator& operator=(const RemoteSimulator&) = delete;

  int AddModule(const ModuleIdentity& identity);
  bool Start(std::string* error = nullptr);
  // Ends the process and waits until its sockets are closed. Safe to call twice.
  void Stop();

  std::uint16_t discovery_port();
  std::string maintenance_address(int index);
  std::uint16_t maintenance_port(int index);
  void SetSilence(int index, unsigned silence);
  void SetSearchDelay(int index, std::chrono::milliseconds delay);
  void SetMalformedDiagnosis(int index, bool malformed);
  void SetFault(int index, std::uint32_t code);
  Bytes Parameters(int index);
  std::vector<Bytes> DiagnosisRecordsSent(int index);
  std::vector<Received> Log();
  void ClearLog();
  // A datagram to 127.0.0.1:to_port from `address`:`port` (port 0: any), sent by the modsim process,
  // whose sockets bind single loopback addresses.
  bool SendFrom(const std::string& address, std::uint16_t port, std::uint16_t to_port, const Bytes& bytes);
  // Asks for the log every 20 ms until `done` holds; false after timeout_ms.
  bool WaitForLog(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms);

 private:
  // Sends one command; its answer lines, or nothing when it failed.
  std::vector<std::string> Ask(const std::string& command, bool* ok = nullptr);

  std::string program_;
  SimulatorOptions options_;
  std::vector<ModuleIdentity> modules_;
  net::Socket connection_ = net::kNoSocket;
  std::unique_ptr<net::LineReader> reader_;
};

}  // namespace modsim
