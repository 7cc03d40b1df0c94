// gwsim: the gateway module simulator as a program. Starts the responders named by the options, then
// runs commands from standard input (or from its control connection) until it ends, "quit", SIGINT
// or SIGTERM.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/options.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

extern "C" void OnSignal(int) { g_signalled = 1; }

// Lines from standard input or the control connection, read on a thread of their own so that a
// signal is seen while it blocks.
struct InputLines {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool ended = false;

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    ready.notify_one();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    ready.notify_one();
  }
};

// Where the program's lines go: standard output, or the control connection once there is one.
std::mutex g_print_mutex;
gwsim::net::Socket g_control = gwsim::net::kNoSocket;

void Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  if (g_control != gwsim::net::kNoSocket) {
    gwsim::net::SendAll(g_control, text + "\n");
  } else {
    std::cout << text << std::endl;
  }
}

// A controlling test connects within 10 s; none: kNoSocket.
gwsim::net::Socket AcceptControl(std::uint16_t port, std::string* error) {
  const gwsim::net::Socket listener = gwsim::net::Listen(gwsim::net::kLoopback, port, error);
  if (listener == gwsim::net::kNoSocket) return listener;
  const gwsim::net::Socket connection = gwsim::net::Accept(listener, 10000);
  gwsim::net::Close(listener);
  if (connection == gwsim::net::kNoSocket) *error = "no control connection on port " + std::to_string(port);
  return connection;
}

}  // namespace

int main(int argc, char** argv) {
  gwsim::ProgramOptions options;
  std::string error;
  if (!gwsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::cerr << "gwsim: " << error << "\n" << gwsim::Usage();
    return 2;
  }
  if (options.help) {
    std::cout << gwsim::Usage();
    return 0;
  }

  // The program may run for hours: it keeps counts, not every frame.
  options.gateway.long_run = true;
  gwsim::GatewaySimulator gateway(options.gateway);
  if (options.verbose) {
    gateway.SetObserver([](int connection, const std::string& line) {
      Print("[" + std::to_string(connection) + "] " + line);
    });
  }
  gateway.SetFaultLog([](const gwsim::FaultRecord& record) { Print(gwsim::FaultLine(record)); });

  if (options.control_port) {
    g_control = AcceptControl(*options.control_port, &error);
    if (g_control == gwsim::net::kNoSocket) {
      std::cerr << "gwsim: " << error << "\n";
      return 1;
    }
  }
  if (!gateway.Start(&error)) {
    Print("error " + error);
    if (g_control == gwsim::net::kNoSocket) std::cerr << "gwsim: " << error << "\n";
    gwsim::net::Close(g_control);
    return 1;
  }
  std::string banner =
      "gwsim: listening on " + options.gateway.address + ":" + std::to_string(gateway.Port());
  if (options.gateway.bridge) {
    banner +=
        ", bridge to " + options.gateway.bridge->host + ":" + std::to_string(options.gateway.bridge->port);
  }
  if (options.gateway.chaos) banner += ", chaos seed " + std::to_string(options.gateway.chaos->seed);
  Print(banner);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  auto input = std::make_shared<InputLines>();
  if (g_control != gwsim::net::kNoSocket) {
    // Detached like the reader of standard input; the shutdown at the end ends its read.
    std::thread([input] {
      gwsim::net::LineReader reader(g_control);
      for (std::string line; reader.ReadLine(&line);) input->Add(line);
      input->End();
    }).detach();
  } else if (options.read_stdin) {
    // Detached: a blocked read of standard input must not hold up the exit.
    std::thread([input] {
      for (std::string line; std::getline(std::cin, line);) input->Add(line);
      input->End();
    }).detach();
  }

  bool quit = false;
  while (!quit && !g_signalled) {
    std::unique_lock<std::mutex> lock(input->mutex);
    input->ready.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return !input->lines.empty() || input->ended; });
    while (!input->lines.empty() && !quit) {
      std::string line = input->lines.front();
      input->lines.pop_front();
      lock.unlock();
      std::string reply = gwsim::RunCommand(gateway, line, &quit);
      if (!reply.empty()) Print(reply);
      lock.lock();
    }
    if (input->ended) quit = true;
  }
  gateway.Stop();
  Print("gwsim: stopped");
  if (g_control != gwsim::net::kNoSocket) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    gwsim::net::ShutdownBoth(g_control);
  }
  return 0;
}
