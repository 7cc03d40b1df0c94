// The program's command line and its commands on standard input.
#pragma once

#include <string>
#include <vector>

#include "tools/gwsim/simulator.h"

namespace gwsim {

// Everything the program runs. Each responder has its own part, so that another one (the UDP
// maintenance responder, say) adds a part and its options without touching the gateway's.
struct ProgramOptions {
  SimulatorConfig gateway;
  bool read_stdin = true;  // commands from standard input; its end stops the program
  bool verbose = false;    // print every frame and connection event
  bool help = false;
};

// argv without the program name. False with *error set on a bad option.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options, std::string* error);
std::string Usage();

// Runs one command line read from standard input against a running simulator and returns the text
// to print. Sets *quit for "quit".
std::string RunCommand(GatewaySimulator& sim, const std::string& line, bool* quit);

}  // namespace gwsim
