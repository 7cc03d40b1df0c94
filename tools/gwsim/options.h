// The program's command line and its commands on standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/gwsim/simulator.h"

namespace gwsim {

// Everything the program runs. Each responder has its own part, so that another one (the UDP
// maintenance responder, say) adds a part and its options without touching the gateway's.
struct ProgramOptions {
  SimulatorConfig gateway;
  bool read_stdin = true;  // commands from standard input; its end stops the program
  // Set: commands come from one connection accepted on 127.0.0.1:control_port instead, and
  // everything the program prints goes there; the program ends with that connection.
  std::optional<std::uint16_t> control_port;
  bool verbose = false;  // print every frame and connection event
  bool help = false;
};

// argv without the program name. False with *error set on a bad option.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options, std::string* error);
std::string Usage();

// Runs one command line read from standard input against a running simulator and returns the text
// to print. Sets *quit for "quit".
std::string RunCommand(GatewaySimulator& sim, const std::string& line, bool* quit);

}  // namespace gwsim
