/*
 * Drives a maintenance simulator that runs in another process, over a line-based TCP connection.
 * In the simulator's process, ServeControl reads command lines and RunCommand turns each one into
 * calls on a MaintenanceSimulator; it answers with result lines followed by "ok", or with one
 * "error" line. In the controlling process, RemoteSimulator passes its modules on the command line
 * through ModuleArgument, starts the program and waits for "ready". It then sends each question
 * through Ask and parses the lines that come back. Byte strings travel as lowercase hex, and no
 * question is answered before Start succeeds.
 */
#include "tools/gwsim/maintenance/remote_control.h"

#include <cstdio>
#include <sstream>
#include <thread>

namespace modsim {
namespace {

constexpr int kAnswerTimeoutMs = 5000;

// Splits on any run of whitespace, so repeated spaces and a trailing line end yield no empty
// words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Allowing at most 19 digits keeps std::stoull from overflowing, since 19 nines stay below 2^64;
// signs, spaces and empty text are refused rather than partly parsed.
bool ToNumber(const std::string& text, unsigned long long* value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return true;
}

// Both RunCommand and SilenceWords use this one table, so the words a controller sends are exactly
// the words the simulator accepts.
const struct {
  const char* word;
  unsigned bit;
} kSilenceWords[] = {{"search", kSilentSearch},
                     {"setip", kSilentSetIp},
                     {"read", kSilentRead},
                     {"write", kSilentWrite},
                     {"diagnosis", kSilentDiagnosis}};

// Each word gets a leading space so the result can follow the index directly: read plus write
// gives " read write", and no bits give an empty string.
std::string SilenceWords(unsigned silence) {
  std::string words;
  for (const auto& s : kSilenceWords) {
    if (silence & s.bit) words += std::string(" ") + s.word;
  }
  return words;
}

}  // namespace

std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// An odd length fails before the output is touched; a bad pair returns false and leaves the pairs
// already read in place.
bool FromHex(const std::string& text, Bytes* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
    bytes->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

std::string ModuleArgument(const ModuleIdentity& m) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m.mac[0], m.mac[1], m.mac[2], m.mac[3],
                m.mac[4], m.mac[5]);
  char mode[8];
  std::snprintf(mode, sizeof mode, "0x%02X", m.mode);
  return m.name + "," + mac + "," + FormatAddress(m.address) + "," + mode;
}

bool ParseModuleArgument(const std::string& text, ModuleIdentity* module) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  if (parts.size() != 3 && parts.size() != 4) return false;
  if (parts[0].empty() || parts[0].size() > 16) return false;
  // The parts are parsed into a copy, so *module changes only once all of them have parsed; every
  // field the text does not carry keeps the caller's value.
  ModuleIdentity m = *module;
  m.name = parts[0];
  unsigned mac[6];
  char end = 0;
  // Seventeen characters hold exactly six two-digit groups and five colons; any extra character
  // would be read by %c, which makes the count 7 and fails the parse.
  if (parts[1].size() != 17 || std::sscanf(parts[1].c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &mac[0], &mac[1],
                                           &mac[2], &mac[3], &mac[4], &mac[5], &end) != 6)
    return false;
  for (int i = 0; i < 6; ++i) m.mac[i] = static_cast<std::uint8_t>(mac[i]);
  const auto address = ParseAddress(parts[2]);
  if (!address) return false;
  m.address = *address;
  if (parts.size() == 4) {
    unsigned mode = 0;
    // The same trailing-character check applies here, and a mode without the "0x" prefix is
    // refused.
    if (std::sscanf(parts[3].c_str(), "0x%2x%c", &mode, &end) != 1) return false;
    m.mode = static_cast<std::uint8_t>(mode);
  }
  *module = m;
  return true;
}

std::vector<std::string> RunCommand(MaintenanceSimulator& simulator, const std::string& command, bool* ok) {
  const std::vector<std::string> w = Words(command);
  *ok = false;
  if (w.empty()) return {"error empty command"};
  unsigned long long index = 0;
  const bool has_index = w.size() >= 2 && ToNumber(w[1], &index);
  const int module = static_cast<int>(index);
  // This check runs for every command with a numeric second word: with two modules, "parameters 2"
  // answers "error no module 2".
  if (has_index && index >= simulator.module_count()) return {"error no module " + w[1]};
  unsigned long long value = 0;
  std::vector<std::string> answer;
  // "silence I" with nothing after it sets kAnswerAll and so clears the silence; a single unknown
  // word rejects the whole command before anything changes.
  if (w[0] == "silence" && has_index) {
    unsigned silence = kAnswerAll;
    for (std::size_t i = 2; i < w.size(); ++i) {
      bool known = false;
      for (const auto& s : kSilenceWords) {
        if (w[i] == s.word) silence |= s.bit, known = true;
      }
      if (!known) return {"error unknown " + w[i]};
    }
    simulator.SetSilence(module, silence);
  } else if (w[0] == "delay" && has_index && w.size() == 3 && ToNumber(w[2], &value)) {
    simulator.SetSearchDelay(module, std::chrono::milliseconds(value));
  } else if (w[0] == "malformed" && has_index && w.size() == 3 && (w[2] == "0" || w[2] == "1")) {
    simulator.SetMalformedDiagnosis(module, w[2] == "1");
  } else if (w[0] == "fault" && has_index && w.size() == 3 && ToNumber(w[2], &value)) {
    simulator.SetFaultCode(module, static_cast<std::uint32_t>(value));
  } else if (w[0] == "address" && has_index && w.size() == 2) {
    answer.push_back(simulator.maintenance_address(module) + " " +
                     std::to_string(simulator.maintenance_port(module)));
  } else if (w[0] == "discovery" && w.size() == 1) {
    answer.push_back(std::to_string(simulator.discovery_port()));
  } else if (w[0] == "parameters" && has_index && w.size() == 2) {
    answer.push_back(ToHex(simulator.Parameters(module)));
  } else if (w[0] == "records" && has_index && w.size() == 2) {
    for (const Bytes& r : simulator.DiagnosisRecordsSent(module)) answer.push_back(ToHex(r));
  } else if (w[0] == "log" && w.size() == 1) {
    for (const Received& r : simulator.Log()) {
      answer.push_back(std::to_string(r.module) + (r.discovery ? " d " : " m ") + r.sender + " " +
                       std::to_string(r.sender_port) + " " + ToHex(r.bytes));
    }
  } else if (w[0] == "clear" && w.size() == 1) {
    simulator.ClearLog();
  } else if (w[0] == "send" && w.size() == 5) {
    const auto from = ParseAddress(w[1]);
    unsigned long long port = 0, to = 0;
    Bytes bytes;
    if (!from || (*from)[0] != 127 || !ToNumber(w[2], &port) || port > 65535 || !ToNumber(w[3], &to) ||
        to > 65535 || !FromHex(w[4], &bytes))
      return {"error cannot do: " + command};
    std::string error;
    const std::uint32_t address =
        (std::uint32_t{(*from)[0]} << 24) | ((*from)[1] << 16) | ((*from)[2] << 8) | (*from)[3];
    const net::Socket s = net::OpenUdp(address, static_cast<std::uint16_t>(port), false, &error);
    if (s == net::kNoSocket) return {"error " + error};
    const bool sent =
        net::SendTo(s, bytes.data(), bytes.size(), net::kLoopback, static_cast<std::uint16_t>(to));
    net::Close(s);
    if (!sent) return {"error send failed"};
  } else {
    return {"error cannot do: " + command};
  }
  *ok = true;
  return answer;
}

// "ok" is appended only on success, which is what Ask waits for. "quit" stops the simulator before
// its "ok" is sent, so that reply means the modules are already shut down. The loop also ends when
// the peer closes, a read fails or a send fails.
void ServeControl(MaintenanceSimulator& simulator, net::Socket connection) {
  net::LineReader reader(connection);
  std::string line;
  while (reader.ReadLine(&line)) {
    if (line == "quit") {
      simulator.Stop();
      net::SendAll(connection, "ok\n");
      return;
    }
    bool ok = false;
    std::string reply;
    for (const std::string& l : RunCommand(simulator, line, &ok)) reply += l + "\n";
    if (ok) reply += "ok\n";
    if (!net::SendAll(connection, reply)) return;
  }
}

RemoteSimulator::RemoteSimulator(std::string program, SimulatorOptions options)
    : program_(std::move(program)), options_(std::move(options)) {}

RemoteSimulator::~RemoteSimulator() { Stop(); }

int RemoteSimulator::AddModule(const ModuleIdentity& identity) {
  modules_.push_back(identity);
  return static_cast<int>(modules_.size()) - 1;
}

bool RemoteSimulator::Start(std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  // A free port for modsim to listen on: a loopback port is only taken by this test run's namespace.
  const net::Socket probe = net::Listen(net::kLoopback, 0, &why);
  if (probe == net::kNoSocket) return false;
  const std::uint16_t control_port = net::LocalPort(probe);
  net::Close(probe);
  std::vector<std::string> argv = {program_,
                                   "--control",
                                   std::to_string(control_port),
                                   "--discovery-address",
                                   options_.discovery_address,
                                   "--discovery-port",
                                   std::to_string(options_.discovery_port),
                                   "--maintenance-port",
                                   std::to_string(options_.maintenance_port)};
  for (const ModuleIdentity& m : modules_) {
    argv.push_back("--module");
    argv.push_back(ModuleArgument(m));
  }
  if (!net::StartProgram(argv, &why)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  // The child needs time before it listens, so connection attempts repeat every 20 ms until 5
  // seconds have passed.
  while ((connection_ = net::Connect(net::kLoopback, control_port, &why)) == net::kNoSocket) {
    if (std::chrono::steady_clock::now() >= deadline) {
      why = program_ + " does not answer on port " + std::to_string(control_port) + ": " + why;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader_ = std::make_unique<net::LineReader>(connection_);
  std::string line;
  // The first line must be "ready"; any other line, or none within 5 seconds, becomes the error
  // text, and the process is told to quit.
  if (!reader_->ReadLine(&line, kAnswerTimeoutMs) || line != "ready") {
    why = "modsim: " + (line.empty() ? std::string("no answer") : line);
    Stop();
    return false;
  }
  return true;
}

void RemoteSimulator::Stop() {
  // Resetting connection_ to kNoSocket makes a second call, or the destructor after a failed
  // Start, return here.
  if (connection_ == net::kNoSocket) return;
  // "ok" comes once the simulator's sockets are closed; then the process ends the connection.
  if (net::SendAll(connection_, "quit\n")) {
    std::string line;
    // Lines are read and dropped until the peer closes the connection or 5 seconds pass without a
    // line.
    while (reader_->ReadLine(&line, kAnswerTimeoutMs)) {
    }
  }
  net::Close(connection_);
  connection_ = net::kNoSocket;
  reader_.reset();
}

// Lines are collected until "ok". An "error " line or a timeout marks the answer as failed, and
// then the caller gets no lines at all, so a partial answer is never parsed.
std::vector<std::string> RemoteSimulator::Ask(const std::string& command, bool* ok) {
  std::vector<std::string> lines;
  bool done = false;
  if (connection_ != net::kNoSocket && net::SendAll(connection_, command + "\n")) {
    for (std::string line; reader_->ReadLine(&line, kAnswerTimeoutMs);) {
      if (line == "ok") {
        done = true;
        break;
      }
      if (line.compare(0, 6, "error ") == 0) break;
      lines.push_back(line);
    }
  }
  if (ok != nullptr) *ok = done;
  return done ? lines : std::vector<std::string>{};
}

std::uint16_t RemoteSimulator::discovery_port() {
  const auto lines = Ask("discovery");
  return lines.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(lines[0]));
}

std::string RemoteSimulator::maintenance_address(int index) {
  const auto lines = Ask("address " + std::to_string(index));
  return lines.empty() ? std::string() : Words(lines[0])[0];
}

// The same question as maintenance_address, but this takes the second word; the result is 0 unless
// exactly two words came back.
std::uint16_t RemoteSimulator::maintenance_port(int index) {
  const auto lines = Ask("address " + std::to_string(index));
  const auto w = lines.empty() ? std::vector<std::string>{} : Words(lines[0]);
  return w.size() == 2 ? static_cast<std::uint16_t>(std::stoul(w[1])) : 0;
}

// Sends, for example, "silence 1 read write"; with no bits set it sends "silence 1", which clears
// the silence.
void RemoteSimulator::SetSilence(int index, unsigned silence) {
  Ask("silence " + std::to_string(index) + SilenceWords(silence));
}

void RemoteSimulator::SetSearchDelay(int index, std::chrono::milliseconds delay) {
  Ask("delay " + std::to_string(index) + " " + std::to_string(delay.count()));
}

void RemoteSimulator::SetMalformedDiagnosis(int index, bool malformed) {
  Ask("malformed " + std::to_string(index) + (malformed ? " 1" : " 0"));
}

void RemoteSimulator::SetFault(int index, std::uint32_t code) {
  Ask("fault " + std::to_string(index) + " " + std::to_string(code));
}

Bytes RemoteSimulator::Parameters(int index) {
  const auto lines = Ask("parameters " + std::to_string(index));
  Bytes bytes;
  if (!lines.empty()) FromHex(lines[0], &bytes);
  return bytes;
}

std::vector<Bytes> RemoteSimulator::DiagnosisRecordsSent(int index) {
  std::vector<Bytes> records;
  for (const std::string& line : Ask("records " + std::to_string(index))) {
    Bytes b;
    if (FromHex(line, &b)) records.push_back(b);
  }
  return records;
}

// A line that does not split into five words with a numeric module and port and valid hex is
// skipped, so one bad line does not lose the rest of the log.
std::vector<Received> RemoteSimulator::Log() {
  std::vector<Received> log;
  for (const std::string& line : Ask("log")) {
    const auto w = Words(line);
    Received r{};
    unsigned long long module = 0, port = 0;
    if (w.size() != 5 || !ToNumber(w[0], &module) || !ToNumber(w[3], &port) || !FromHex(w[4], &r.bytes))
      continue;
    r.module = static_cast<int>(module);
    r.discovery = w[1] == "d";
    r.sender = w[2];
    r.sender_port = static_cast<std::uint16_t>(port);
    log.push_back(r);
  }
  return log;
}

void RemoteSimulator::ClearLog() { Ask("clear"); }

// The result is whether the simulator answered "ok", that is, whether its socket opened and the
// datagram was sent.
bool RemoteSimulator::SendFrom(const std::string& address, std::uint16_t port, std::uint16_t to_port,
                               const Bytes& bytes) {
  bool ok = false;
  Ask("send " + address + " " + std::to_string(port) + " " + std::to_string(to_port) + " " + ToHex(bytes),
      &ok);
  return ok;
}

// `done` is tested before the deadline, so even a timeout of 0 polls once; each poll is a full
// "log" round trip to the process.
bool RemoteSimulator::WaitForLog(const std::function<bool(const std::vector<Received>&)>& done,
                                 int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done(Log())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace modsim
