// gwsim: the gateway module simulator as a program. Starts the responders named by the options, then
// runs commands from standard input until it ends, "quit", SIGINT or SIGTERM.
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

// Lines from standard input, read on a thread of their own so that a signal is seen while it blocks.
struct InputLines {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool ended = false;
};

std::mutex g_print_mutex;

void Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_print_mutex);
  std::cout << text << std::endl;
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

  gwsim::GatewaySimulator gateway(options.gateway);
  if (options.verbose) {
    gateway.SetObserver([](int connection, const std::string& line) {
      Print("[" + std::to_string(connection) + "] " + line);
    });
  }
  if (!gateway.Start(&error)) {
    std::cerr << "gwsim: " << error << "\n";
    return 1;
  }
  std::string banner =
      "gwsim: listening on " + options.gateway.address + ":" + std::to_string(gateway.Port());
  if (options.gateway.bridge) {
    banner +=
        ", bridge to " + options.gateway.bridge->host + ":" + std::to_string(options.gateway.bridge->port);
  }
  Print(banner);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  auto input = std::make_shared<InputLines>();
  if (options.read_stdin) {
    // Detached: a blocked read of standard input must not hold up the exit.
    std::thread([input] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> lock(input->mutex);
        input->lines.push_back(line);
        input->ready.notify_one();
      }
      std::lock_guard<std::mutex> lock(input->mutex);
      input->ended = true;
      input->ready.notify_one();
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
  return 0;
}
