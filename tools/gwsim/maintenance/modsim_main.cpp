// modsim: simulated gateway modules answering the driver's maintenance datagrams (search, set IP,
// parameters, diagnosis). By hand it prints every datagram and runs until SIGINT or SIGTERM; with
// --control it takes one connection on that port of 127.0.0.1, is driven by a test over it
// (remote_control.h) and ends when it closes.
//
//   modsim [--module NAME,MAC,ADDRESS[,MODE]]... [--local] [--silent WHAT[,WHAT]]
//          [--bus-stations MASTERS:SLAVES] [--discovery-address A] [--discovery-port N]
//          [--maintenance-port N] [--control PORT]
//
// Without --module two modules answer: TalvoGW-A at 127.0.0.2 and TalvoGW-B at 127.0.0.3 (the
// Windows build, under Wine, runs one module at 127.0.0.1: see maintenance_simulator.h). The
// discovery receivers bind 0.0.0.0 to hear broadcasts, which modsim only does inside a private
// network namespace (unshare -n with the broadcast route on lo); --local binds them to 127.0.0.1,
// where searches must be sent to 127.0.0.1 directly. WHAT: search, setip, read, write, diagnosis.
// --bus-stations: the bus addresses every module's diagnosis lists as masters and as slaves, each a
// comma-separated list, either may be empty ("0:" lists station 0 as the only master).
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/maintenance/maintenance_simulator.h"
#include "tools/gwsim/maintenance/remote_control.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;
extern "C" void OnSignal(int) { g_signalled = 1; }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "3,4" (addresses 0..126); empty is an empty list.
bool ParseStations(const std::string& text, std::vector<int>& stations) {
  for (const std::string& part : Split(text, ',')) {
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const int a = std::stoi(part);
    if (a > 126) return false;
    stations.push_back(a);
  }
  return true;
}

bool ParseSilence(const std::string& text, unsigned& silence) {
  for (const std::string& what : Split(text, ',')) {
    if (what == "search")
      silence |= modsim::kSilentSearch;
    else if (what == "setip")
      silence |= modsim::kSilentSetIp;
    else if (what == "read")
      silence |= modsim::kSilentRead;
    else if (what == "write")
      silence |= modsim::kSilentWrite;
    else if (what == "diagnosis")
      silence |= modsim::kSilentDiagnosis;
    else
      return false;
  }
  return true;
}

int Usage(const std::string& error) {
  std::cerr << "modsim: " << error << "\n"
            << "usage: modsim [--module NAME,MAC,ADDRESS[,MODE]]... [--local] [--silent WHAT[,WHAT]]\n"
            << "              [--bus-stations MASTERS:SLAVES]\n"
            << "              [--discovery-address A] [--discovery-port N] [--maintenance-port N]\n"
            << "              [--control PORT]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  modsim::SimulatorOptions options;
  std::vector<modsim::ModuleIdentity> modules;
  unsigned silence = modsim::kAnswerAll;
  std::string control;
  bool bus_stations = false;
  std::vector<int> masters;
  std::vector<int> slaves;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--local") {
      options.discovery_address = "127.0.0.1";
    } else if (a == "--module" && has_value) {
      modsim::ModuleIdentity m;
      if (!modsim::ParseModuleArgument(args[++i], &m))
        return Usage(
            "--module wants NAME,MAC,ADDRESS[,MODE], e.g. TalvoGW-A,00:1A:2B:00:01:02,127.0.0.2,0x22");
      modules.push_back(m);
    } else if (a == "--silent" && has_value) {
      if (!ParseSilence(args[++i], silence))
        return Usage("--silent wants search, setip, read, write, diagnosis");
    } else if (a == "--bus-stations" && has_value) {
      const std::string& lists = args[++i];
      const std::size_t colon = lists.find(':');
      if (colon == std::string::npos || !ParseStations(lists.substr(0, colon), masters) ||
          !ParseStations(lists.substr(colon + 1), slaves))
        return Usage("--bus-stations wants MASTERS:SLAVES, e.g. 0,2:3,4");
      bus_stations = true;
    } else if (a == "--discovery-address" && has_value) {
      options.discovery_address = args[++i];
    } else if (a == "--discovery-port" && has_value) {
      if (!ParsePort(args[++i], options.discovery_port)) return Usage("bad port " + args[i]);
    } else if (a == "--maintenance-port" && has_value) {
      if (!ParsePort(args[++i], options.maintenance_port)) return Usage("bad port " + args[i]);
    } else if (a == "--control" && has_value) {
      control = args[++i];
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (modules.empty()) {
    modsim::ModuleIdentity a;
    a.name = "TalvoGW-A";
    a.mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, 0x02};
#ifdef _WIN32
    // Under Wine replies leave from 127.0.0.1 whatever address a socket binds: one module, there.
    a.address = {127, 0, 0, 1};
    modules = {a};
#else
    a.address = {127, 0, 0, 2};
    modsim::ModuleIdentity b;
    b.name = "TalvoGW-B";
    b.mode = 0x33;
    b.mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, 0x03};
    b.address = {127, 0, 0, 3};
    modules = {a, b};
#endif
  }

  modsim::MaintenanceSimulator simulator(options);
  for (const auto& m : modules) {
    const int index = simulator.AddModule(m);
    simulator.SetSilence(index, silence);
    if (bus_stations) simulator.SetBusStations(index, masters, slaves);
  }
  std::string error;
  const bool started = simulator.Start(&error);

  if (!control.empty()) {
    // Controlled by a test: one connection on a loopback port; the process ends with it.
    std::uint16_t port = 0;
    if (!ParsePort(control, port)) return Usage("--control wants a port");
    const gwsim::net::Socket listener = gwsim::net::Listen(gwsim::net::kLoopback, port, &error);
    const gwsim::net::Socket connection =
        listener == gwsim::net::kNoSocket ? gwsim::net::kNoSocket : gwsim::net::Accept(listener, 10000);
    gwsim::net::Close(listener);
    if (connection == gwsim::net::kNoSocket) {
      std::cerr << "modsim: no control connection on port " << control << "\n";
      return 1;
    }
    gwsim::net::SendAll(connection, started ? "ready\n" : "error " + error + "\n");
    if (started) modsim::ServeControl(simulator, connection);
    simulator.Stop();
    gwsim::net::Close(connection);
    return started ? 0 : 1;
  }

  if (!started) {
    std::cerr << "modsim: " << error << "\n";
    return 1;
  }
  std::mutex print;
  simulator.SetObserver([&print](const std::string& line) {
    std::lock_guard<std::mutex> lock(print);
    std::cout << line << std::endl;
  });
  for (std::size_t i = 0; i < modules.size(); ++i) {
    std::cout << modules[i].name << ": discovery port " << simulator.discovery_port() << " on "
              << options.discovery_address << ", maintenance "
              << simulator.maintenance_address(static_cast<int>(i)) << ":"
              << simulator.maintenance_port(static_cast<int>(i)) << std::endl;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_signalled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  simulator.Stop();
  return 0;
}
