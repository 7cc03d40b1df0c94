// Measures the driver against the simulated module, through the exports as the host calls them:
// round trips of data-with-reply exchanges (1 and 16 connections) against a direct TCP client,
// with notices and, as clients without a window do, with a waiting receive,
// the CPU an idle session costs, and how fast an unasked frame reaches the host's window.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scp/core/request_block.h"
#include "tests/wine/harness.h"
#include "tests/wine/scp_host.h"
#include "tools/gwsim/net.h"
#include "tools/gwsim/simulator.h"

namespace {

using scptest::Connection;

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto s = [](FILETIME t) { return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7; };
  return s(kernel) + s(user);
}

struct Host {
  harness::Driver& d;
  harness::NoticeWindow window;
  int handle = -1;

  explicit Host(harness::Driver& driver) : d(driver) {
    handle = d.open("TalvoPD(MPI)");
    d.set_hwnd_msg(handle, window.hwnd(), harness::NoticeWindow::kMessage);
  }
  ~Host() { d.close(handle); }
  void Send(const CMsgNode& n) {
    CMsgNode c = n;
    d.send(handle, c.length, reinterpret_cast<char*>(c.block));
  }
  // Waits for `count` blocks and returns those with response 3 (data indications).
  int Take(size_t count, std::vector<CMsgNode>* got = nullptr) {
    size_t seen = 0;
    int indications = 0;
    const DWORD t0 = GetTickCount();
    while (seen < count && GetTickCount() - t0 < 10000) {
      for (;;) {
        CMsgNode n;
        unsigned short len = 0;
        d.receive(handle, 0, &len, kBlockSize, reinterpret_cast<char*>(n.block));
        if (len == 0) break;
        n.length = len;
        ++seen;
        if (scptest::Response(n) == 3) ++indications;
        if (got) got->push_back(n);
      }
      if (seen < count) window.WaitNotices(window.notices() + 1, 5);
    }
    return indications;
  }
  std::vector<uint8_t> Open(int connections) {
    std::vector<uint8_t> numbers;
    for (int i = 0; i < connections; ++i) {
      Send(scptest::OpenRequest());
      std::vector<CMsgNode> got;
      Take(1, &got);
      numbers.push_back(Connection(got.at(0)));
      Send(scptest::ConnectRequest(numbers.back()));
      Take(1);
    }
    return numbers;
  }
};

const std::vector<uint8_t> kPdu = {0x32, 0x01, 0x00, 0x00, 0x12, 0x34, 0x00, 0x0E, 0x00, 0x00,
                                   0x04, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x10, 0x00, 0x01};

double DriverRoundTrips(harness::Driver& d, int connections, double seconds) {
  Host host(d);
  const std::vector<uint8_t> numbers = host.Open(connections);
  long done = 0;
  const double t0 = Now();
  while (Now() - t0 < seconds) {
    for (uint8_t c : numbers) host.Send(scptest::DataRequest(c, kPdu));
    host.Take(2 * numbers.size());  // send confirmation + indication per connection
    done += static_cast<long>(numbers.size());
  }
  return done / (Now() - t0);
}

// A client of its own on the same frames. Pipelined: all connections' requests go out before the
// replies are read; otherwise one exchange at a time, as the driver's session worker does.
double DirectRoundTrips(uint16_t port, int connections, double seconds, bool pipelined) {
  std::vector<gwsim::net::Socket> sockets;
  for (int i = 0; i < connections; ++i) {
    std::string error;
    sockets.push_back(gwsim::net::Connect(gwsim::net::kLoopback, port, &error));
  }
  const gwsim::Bytes frame = gwsim::DataFrame(gwsim::Bytes(kPdu.begin(), kPdu.end()));
  uint8_t buffer[1024];
  long done = 0;
  const double t0 = Now();
  while (Now() - t0 < seconds) {
    if (pipelined) {
      for (auto s : sockets) gwsim::net::SendAll(s, frame.data(), frame.size());
    }
    for (auto s : sockets) {
      if (!pipelined) gwsim::net::SendAll(s, frame.data(), frame.size());
      size_t got = 0;
      while (got < frame.size()) {
        const long n = gwsim::net::Receive(s, buffer, sizeof buffer);
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
      }
    }
    done += static_cast<long>(sockets.size());
  }
  const double rate = done / (Now() - t0);
  for (auto s : sockets) gwsim::net::Close(s);
  return rate;
}

double IdleCpuPercent(harness::Driver& d, int polled, double seconds) {
  Host host(d);
  std::vector<uint8_t> numbers;
  if (polled >= 0) {
    host.Send(scptest::OpenRequest());
    std::vector<CMsgNode> got;
    host.Take(1, &got);
  }
  if (polled > 0) {
    numbers = host.Open(polled);
    for (uint8_t c : numbers) host.Send(scptest::DataRequest(c, kPdu));
    host.Take(2 * numbers.size());
  }
  Sleep(300);
  const double cpu0 = CpuSeconds(), t0 = Now();
  Sleep(static_cast<DWORD>(seconds * 1000));
  return 100.0 * (CpuSeconds() - cpu0) / (Now() - t0);
}

std::vector<double> UnaskedLatencyMs(harness::Driver& d, gwsim::GatewaySimulator& sim, int samples) {
  Host host(d);
  const std::vector<uint8_t> numbers = host.Open(1);
  host.Send(scptest::DataRequest(numbers[0], kPdu));
  host.Take(2);
  const int connection = sim.ConnectionCount();
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    const int before = host.window.notices();
    const double t0 = Now();
    sim.SendUnasked(connection, {{0x32, 0x07, static_cast<uint8_t>(i)}});
    host.window.WaitNotices(before + 1, 2000);
    ms.push_back((Now() - t0) * 1000.0);
    host.Take(1);
    Sleep(20);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// The path of clients without a notice window: no SetSinecHWndMsg, and every block awaited by one
// SCP_receive with a time-out, which waits in the driver until the block is queued. 0 when a
// block did not come or was not the one due.
double WaitingRoundTrips(harness::Driver& d, int connections, double seconds) {
  const int handle = d.open("TalvoPD(MPI)");
  auto send = [&](const CMsgNode& n) {
    CMsgNode c = n;
    d.send(handle, c.length, reinterpret_cast<char*>(c.block));
  };
  auto next = [&]() {
    CMsgNode n;
    unsigned short len = 0;
    d.receive(handle, 2000, &len, kBlockSize, reinterpret_cast<char*>(n.block));
    n.length = len;
    return n;
  };
  std::vector<uint8_t> numbers;
  bool ok = true;
  for (int i = 0; i < connections && ok; ++i) {
    send(scptest::OpenRequest());
    numbers.push_back(Connection(next()));
    send(scptest::ConnectRequest(numbers.back()));
    ok = scptest::Response(next()) == 1;
  }
  long done = 0;
  const double t0 = Now();
  while (ok && Now() - t0 < seconds) {
    for (uint8_t c : numbers) send(scptest::DataRequest(c, kPdu));
    size_t indications = 0;
    for (size_t i = 0; i < 2 * numbers.size() && ok; ++i) {
      const CMsgNode n = next();
      ok = n.length > 0;
      if (scptest::Response(n) == 3) ++indications;
    }
    ok = ok && indications == numbers.size();
    done += static_cast<long>(numbers.size());
  }
  const double rate = ok ? done / (Now() - t0) : 0;
  d.close(handle);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  const double idle_seconds = argc > 2 ? atof(argv[2]) : 10.0;
  gwsim::SimulatorConfig config;
  config.port = 0;
  gwsim::GatewaySimulator sim(config);
  std::string error;
  if (!sim.Start(&error)) {
    std::printf("simulator: %s\n", error.c_str());
    return 1;
  }
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_ADDR", "127.0.0.1"}, {"TCP_TIMEOUT", "4000"},
                                          {"TCP_PORT", std::to_string(sim.Port())}, {"FastAck", "0"}});
  harness::Driver driver;
  if (driver.module == nullptr) {
    std::printf("cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  std::printf("driver %s, %.0f s per throughput run, %.0f s per idle run\n", TALVO_DLL_FILE, seconds, idle_seconds);
  for (int connections : {1, 16}) {
    const double via = DriverRoundTrips(driver, connections, seconds);
    const double direct = DirectRoundTrips(sim.Port(), connections, seconds, false);
    std::printf("round trips/s, %2d connection(s): driver %6.0f  direct, one at a time %6.0f  ratio %.2f\n",
                connections, via, direct, direct > 0 ? via / direct : 0.0);
    if (connections > 1) {
      const double pipelined = DirectRoundTrips(sim.Port(), connections, seconds, true);
      std::printf("                                  direct, pipelined %6.0f  ratio %.2f\n", pipelined,
                  pipelined > 0 ? via / pipelined : 0.0);
    }
  }
  for (int connections : {1, 16}) {
    // Twelve short turns of each path, one after the other, and the medians: both paths share
    // whatever else the machine does, and a burst of it spoils a turn, not the figure.
    std::vector<double> notices, waiting, ratios;
    for (int turn = 0; turn < 12; ++turn) {
      notices.push_back(DriverRoundTrips(driver, connections, seconds / 12));
      waiting.push_back(WaitingRoundTrips(driver, connections, seconds / 12));
      ratios.push_back(notices.back() > 0 ? waiting.back() / notices.back() : 0.0);
    }
    for (auto* v : {&notices, &waiting, &ratios}) std::sort(v->begin(), v->end());
    std::printf(
        "round trips/s, %2d connection(s), in turns (medians): notices %6.0f  no window, waiting"
        " receive %6.0f  ratio %.2f\n",
        connections, notices[6], waiting[6], ratios[6]);
  }
  std::printf("idle CPU, open session, no connection:  %.2f %% of one core\n", IdleCpuPercent(driver, 0, idle_seconds));
  std::printf("idle CPU, open session, 16 polled:      %.2f %% of one core\n", IdleCpuPercent(driver, 16, idle_seconds));
  const std::vector<double> ms = UnaskedLatencyMs(driver, sim, 200);
  std::printf("unasked frame to notice: median %.2f ms, 90th %.2f ms, max %.2f ms (%zu samples)\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
  sim.Stop();
  return 0;
}
