// Measures the driver against the simulated module, through the exports as the host calls them:
// round trips of data-with-reply exchanges (1 and 16 connections) against a direct TCP client and
// against the floor client (the driver's thread hand-offs without its logic), with notices and, as
// clients without a window do, with a waiting receive, the CPU an idle session costs, and how fast
// an unasked frame reaches the host's window.
//
//   scp_bench.exe [SECONDS_PER_CLIENT] [SECONDS_PER_IDLE_RUN]
//   scp_bench.exe --calls EXCHANGES PORT
// The second form runs a fixed number of exchanges of each client against a module simulator of
// another process at 127.0.0.1:PORT, each run between two named-event look-ups that mark it in a
// wineserver trace (scripts/wineserver-calls.sh counts the requests in between).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scp/core/request_block.h"
#include "tests/bench/floor_client.h"
#include "tests/wine/harness.h"
#include "tests/wine/scp_host.h"
#include "tools/gwsim/net.h"
#include "tools/gwsim/simulator.h"

namespace {

using scptest::Connection;

constexpr int kTimeoutMs = 4000;

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto s = [](FILETIME t) {
    return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
  };
  return s(kernel) + s(user);
}

const std::vector<uint8_t> kPdu = {0x32, 0x01, 0x00, 0x00, 0x12, 0x34, 0x00, 0x0E, 0x00, 0x00,
                                   0x04, 0x01, 0x12, 0x0A, 0x10, 0x02, 0x00, 0x10, 0x00, 0x01};

// The host's window: its procedure takes one block per notice, the way the host collects what a
// notice announces. The floor and the driver are driven through the same window and loop.
class HostWindow {
 public:
  static constexpr UINT kMessage = WM_APP + 78;
  using Take = std::function<bool(CMsgNode*)>;

  HostWindow() {
    static const ATOM registered = [] {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TalvoBenchHost";
      return RegisterClassW(&wc);
    }();
    hwnd_ = CreateWindowExW(0, MAKEINTATOM(registered), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~HostWindow() { DestroyWindow(hwnd_); }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void SetTake(Take take) { take_ = std::move(take); }
  long notices() const { return notices_; }
  // Pumps the thread's queue until `count` more blocks were taken or the time is up; the blocks
  // taken go to `got` when given.
  size_t Pump(size_t count, DWORD timeout_ms, std::vector<CMsgNode>* got = nullptr) {
    got_ = got;
    const size_t target = taken_ + count;
    const DWORD t0 = GetTickCount();
    MSG msg;
    while (taken_ < target) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        continue;
      }
      const DWORD spent = GetTickCount() - t0;
      if (spent >= timeout_ms) break;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout_ms - spent, QS_ALLINPUT);
    }
    got_ = nullptr;
    return count - (target - std::min(target, taken_));
  }
  // Pumps until `count` more notices came or the time is up.
  void WaitNotices(long count, DWORD timeout_ms) {
    const long target = notices_ + count;
    const DWORD t0 = GetTickCount();
    MSG msg;
    while (notices_ < target && GetTickCount() - t0 < timeout_ms) {
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
        continue;
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != kMessage) return DefWindowProcW(h, msg, wp, lp);
    auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self == nullptr) return 0;
    ++self->notices_;
    CMsgNode block;
    if (self->take_ && self->take_(&block)) {
      ++self->taken_;
      if (self->got_ != nullptr) self->got_->push_back(block);
    }
    return 0;
  }

  HWND hwnd_ = nullptr;
  Take take_;
  long notices_ = 0;
  size_t taken_ = 0;
  std::vector<CMsgNode>* got_ = nullptr;
};

// The host of the driver: one handle, notices to the host window, one SCP_receive per notice.
struct DriverHost {
  harness::Driver& d;
  HostWindow window;
  int handle = -1;
  std::vector<uint8_t> numbers;
  long unexpected = 0;  // blocks other than confirmations and indications

  explicit DriverHost(harness::Driver& driver) : d(driver) {
    handle = d.open("TalvoPD(MPI)");
    d.set_hwnd_msg(handle, window.hwnd(), HostWindow::kMessage);
    window.SetTake([this](CMsgNode* out) {
      unsigned short len = 0;
      d.receive(handle, 0, &len, kBlockSize, reinterpret_cast<char*>(out->block));
      out->length = len;
      // Confirmations and data indications only: an abort means a run measured nothing.
      if (len > 0 && scptest::Response(*out) != 1 && scptest::Response(*out) != 3) ++unexpected;
      return len > 0;
    });
  }
  ~DriverHost() { d.close(handle); }
  void SendBlock(const CMsgNode& n) {
    CMsgNode c = n;
    d.send(handle, c.length, reinterpret_cast<char*>(c.block));
  }
  bool OpenSession() {
    SendBlock(scptest::OpenRequest());
    return window.Pump(1, 5000) == 1;
  }
  // Opens and connects `count` connections.
  bool Connect(int count) {
    for (int i = 0; i < count; ++i) {
      SendBlock(scptest::OpenRequest());
      std::vector<CMsgNode> got;
      if (window.Pump(1, 5000, &got) != 1) return false;
      numbers.push_back(Connection(got.at(0)));
      SendBlock(scptest::ConnectRequest(numbers.back()));
      if (window.Pump(1, 5000) != 1) return false;
    }
    return true;
  }
  int connections() const { return static_cast<int>(numbers.size()); }
  void Send(int index) { SendBlock(scptest::DataRequest(numbers[index], kPdu)); }
};

// The floor client with its own host window.
struct FloorHost {
  HostWindow window;
  int count;
  FloorClient client;

  FloorHost(uint16_t port, int connections)
      : count(connections), client(port, connections, kTimeoutMs, window.hwnd(), HostWindow::kMessage) {
    window.SetTake([this](CMsgNode* out) { return client.TakeOne(out); });
  }
  bool Connect(int) { return client.Ready(); }
  int connections() const { return count; }
  void Send(int index) { client.Send(index, kPdu); }
};

// One round: a request on every connection, then the two completions of each (the send
// confirmation and the reply). False when the completions did not all come.
template <class Host>
bool Round(Host& host) {
  for (int i = 0; i < host.connections(); ++i) host.Send(i);
  const size_t expected = 2 * static_cast<size_t>(host.connections());
  return host.window.Pump(expected, 10000) == expected;
}

// A client of its own on the same frames. Pipelined: all connections' requests go out before the
// replies are read; otherwise one exchange at a time, as the driver's session worker does.
class DirectClient {
 public:
  DirectClient(uint16_t port, int connections) {
    for (int i = 0; i < connections; ++i) {
      std::string error;
      sockets_.push_back(gwsim::net::Connect(gwsim::net::kLoopback, port, &error));
    }
  }
  ~DirectClient() {
    for (auto s : sockets_) gwsim::net::Close(s);
  }
  bool Round(bool pipelined) {
    if (pipelined) {
      for (auto s : sockets_) gwsim::net::SendAll(s, frame_.data(), frame_.size());
    }
    for (auto s : sockets_) {
      if (!pipelined) gwsim::net::SendAll(s, frame_.data(), frame_.size());
      size_t got = 0;
      while (got < frame_.size()) {
        const long n = gwsim::net::Receive(s, buffer_, sizeof buffer_);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
    }
    return true;
  }
  int connections() const { return static_cast<int>(sockets_.size()); }

 private:
  std::vector<gwsim::net::Socket> sockets_;
  const gwsim::Bytes frame_ = gwsim::DataFrame(gwsim::Bytes(kPdu.begin(), kPdu.end()));
  uint8_t buffer_[1024];
};

// Exchanges done and time spent by one client, summed over its slices.
struct Rate {
  long done = 0;
  double seconds = 0;
  bool failed = false;
  double PerSecond() const { return failed || seconds <= 0 ? 0 : done / seconds; }
};

// Runs whole rounds of `round` for about `seconds`, adding to `rate`.
template <class RoundFn>
void Slice(Rate* rate, int connections, double seconds, RoundFn round) {
  if (rate->failed) return;
  const double t0 = Now();
  do {
    if (!round()) {
      rate->failed = true;
      return;
    }
    rate->done += connections;
  } while (Now() - t0 < seconds);
  rate->seconds += Now() - t0;
}

// The driver, the floor and the direct client (one exchange at a time, and pipelined) on the same
// connections count, in turns of a tenth of a second each, so that whatever else the machine does
// falls on all of them alike.
void CompareRoundTrips(harness::Driver& d, uint16_t port, int connections, double seconds) {
  DriverHost driver(d);
  FloorHost floor(port, connections);
  DirectClient direct(port, connections);
  Rate via, base, plain, pipelined;
  if (!driver.Connect(connections)) via.failed = true;
  if (!floor.Connect(connections)) base.failed = true;
  constexpr double kSlice = 0.1;
  for (double spent = 0; spent < seconds; spent += kSlice) {
    Slice(&via, connections, kSlice, [&] { return Round(driver); });
    Slice(&base, connections, kSlice, [&] { return Round(floor); });
    Slice(&plain, connections, kSlice, [&] { return direct.Round(false); });
    if (connections > 1) Slice(&pipelined, connections, kSlice, [&] { return direct.Round(true); });
  }
  if (driver.unexpected > 0) via.failed = true;
  auto ratio = [](const Rate& a, const Rate& b) {
    return b.PerSecond() > 0 ? a.PerSecond() / b.PerSecond() : 0.0;
  };
  std::printf(
      "round trips/s, %2d connection(s): driver %6.0f  floor %6.0f  direct %6.0f  "
      "driver/floor %.2f  driver/direct %.2f  floor/direct %.2f\n",
      connections, via.PerSecond(), base.PerSecond(), plain.PerSecond(), ratio(via, base), ratio(via, plain),
      ratio(base, plain));
  if (connections > 1) {
    std::printf("                                  direct, pipelined %6.0f  driver/pipelined %.2f\n",
                pipelined.PerSecond(), ratio(via, pipelined));
  }
}

// The notice path alone, on a handle of its own: round trips per second over `seconds`.
double DriverRoundTrips(harness::Driver& d, int connections, double seconds) {
  DriverHost host(d);
  if (!host.Connect(connections)) return 0;
  Rate rate;
  Slice(&rate, connections, seconds, [&] { return Round(host); });
  return host.unexpected > 0 ? 0 : rate.PerSecond();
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

double IdleCpuPercent(harness::Driver& d, int polled, double seconds) {
  DriverHost host(d);
  if (polled >= 0) host.OpenSession();
  if (polled > 0) {
    host.Connect(polled);
    Round(host);
  }
  Sleep(300);
  const double cpu0 = CpuSeconds(), t0 = Now();
  Sleep(static_cast<DWORD>(seconds * 1000));
  return std::max(0.0, 100.0 * (CpuSeconds() - cpu0) / (Now() - t0));
}

std::vector<double> UnaskedLatencyMs(harness::Driver& d, gwsim::GatewaySimulator& sim, int samples) {
  DriverHost host(d);
  host.Connect(1);
  Round(host);
  const int connection = sim.ConnectionCount();
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    const long before = host.window.notices();
    const double t0 = Now();
    sim.SendUnasked(connection, {{0x32, 0x07, static_cast<uint8_t>(i)}});
    host.window.WaitNotices(1, 2000);
    if (host.window.notices() > before) ms.push_back((Now() - t0) * 1000.0);
    Sleep(20);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) ms.push_back(0);
  return ms;
}

void WriteSettings(uint16_t port) {
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_ADDR", "127.0.0.1"},
                                          {"TCP_TIMEOUT", std::to_string(kTimeoutMs)},
                                          {"TCP_PORT", std::to_string(port)},
                                          {"FastAck", "0"}});
}

// Marks a point in a wineserver trace: the look-up of a named event that does not exist.
void Mark(const std::string& text) {
  const std::wstring name = harness::Wide("talvo-calls:" + text);
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (h != nullptr) CloseHandle(h);
}

// Runs `exchanges` exchanges (rounded up to whole rounds) after a warm-up, between two marks.
template <class Round>
bool CountedRun(const std::string& label, long exchanges, int connections, Round round) {
  for (int i = 0; i < 20; ++i) {
    if (!round()) return false;
  }
  const long rounds = (exchanges + connections - 1) / connections;
  Mark("begin:" + label);
  for (long i = 0; i < rounds; ++i) {
    if (!round()) return false;
  }
  Mark("end:" + label + ":" + std::to_string(rounds * connections));
  return true;
}

int CountCalls(long exchanges, uint16_t port) {
  WriteSettings(port);
  harness::Driver driver;
  if (driver.module == nullptr) {
    std::printf("cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  bool ok = true;
  for (int connections : {1, 16}) {
    const std::string suffix = ":" + std::to_string(connections) + ":" + TALVO_DLL_FILE;
    {
      DirectClient direct(port, connections);
      ok &= CountedRun("direct" + suffix, exchanges, connections, [&] { return direct.Round(false); });
    }
    {
      FloorHost floor(port, connections);
      ok &= floor.Connect(connections) &&
            CountedRun("floor" + suffix, exchanges, connections, [&] { return Round(floor); });
    }
    {
      DriverHost host(driver);
      ok &= host.Connect(connections) &&
            CountedRun("driver" + suffix, exchanges, connections, [&] { return Round(host); }) &&
            host.unexpected == 0;
    }
  }
  std::printf("%s: %s\n", TALVO_DLL_FILE, ok ? "counted runs done" : "a counted run failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--calls") {
    return CountCalls(atol(argv[2]), static_cast<uint16_t>(atoi(argv[3])));
  }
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
  WriteSettings(sim.Port());
  harness::Driver driver;
  if (driver.module == nullptr) {
    std::printf("cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  std::printf("driver %s, %.0f s of round trips per client, %.0f s per idle run\n", TALVO_DLL_FILE, seconds,
              idle_seconds);
  for (int connections : {1, 16}) CompareRoundTrips(driver, sim.Port(), connections, seconds);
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
  std::printf("idle CPU, open session, no connection:  %.2f %% of one core\n",
              IdleCpuPercent(driver, 0, idle_seconds));
  std::printf("idle CPU, open session, 16 polled:      %.2f %% of one core\n",
              IdleCpuPercent(driver, 16, idle_seconds));
  const std::vector<double> ms = UnaskedLatencyMs(driver, sim, 200);
  std::printf("unasked frame to notice: median %.2f ms, 90th %.2f ms, max %.2f ms (%zu samples)\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), ms.size());
  sim.Stop();
  return 0;
}
