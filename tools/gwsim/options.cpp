#include "tools/gwsim/options.h"

#include <sstream>

namespace gwsim {
namespace {

// Decimal, or hexadecimal with 0x.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* value) {
  // A prefix followed by at least one digit is needed to mean hex. Because a bare "0x" has size 2,
  // it is read as decimal and rejected at the x. Signs and spaces are rejected everywhere.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  // At most 0xFFFFFFFF or 4294967295: the digits are counted before anything can overflow.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
  // unsigned long long holds any 10 decimal digits, up to 9999999999, without overflow, so the
  // range check after the loop is exact. For example, with max 65535, "0x10000" parses to 65536
  // and is refused there.
  unsigned long long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + static_cast<unsigned long long>(d);
  }
  if (v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

bool ParseBridge(const std::string& text, BridgeConfig* bridge, std::string* error) {
  std::size_t colon = text.rfind(':');
  unsigned long port = 0;
  std::uint32_t ip = 0;
  if (colon == std::string::npos || !ParseUnsigned(text.substr(colon + 1), 65535, &port) || port == 0 ||
      !net::ParseIPv4(text.substr(0, colon), &ip)) {
    *error = "--bridge wants HOST:PORT with a numeric IPv4 host, not '" + text + "'";
    return false;
  }
  if (!net::IsLoopback(ip)) {
    *error = "--bridge: the peer must be on loopback (127.x.x.x), not '" + text + "'";
    return false;
  }
  bridge->host = text.substr(0, colon);
  bridge->port = static_cast<std::uint16_t>(port);
  return true;
}

// Each side must decode to exactly two bytes, combined high byte first: 0100:0102 gives calling
// 0x0100 and called 0x0102.
bool ParseTsaps(const std::string& text, BridgeConfig* bridge) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto calling = ParseHex(text.substr(0, colon));
  auto called = ParseHex(text.substr(colon + 1));
  if (!calling || !called || calling->size() != 2 || called->size() != 2) return false;
  bridge->calling_tsap = static_cast<std::uint16_t>((*calling)[0] << 8 | (*calling)[1]);
  bridge->called_tsap = static_cast<std::uint16_t>((*called)[0] << 8 | (*called)[1]);
  return true;
}

// "all" is 0, otherwise a connection number from 1.
bool ParseTarget(const std::string& text, int* connection) {
  unsigned long n = 0;
  if (text == "all") {
    *connection = 0;
    return true;
  }
  // The cap of 1000000 keeps the cast to int from overflowing, and 0 is refused because it stands
  // for all.
  if (!ParseUnsigned(text, 1000000, &n) || n == 0) return false;
  *connection = static_cast<int>(n);
  return true;
}

// Takes the rest of the line after what was already extracted, with only leading blanks removed,
// so a REPLY or sync text keeps its inner spacing.
std::string Rest(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  std::size_t start = rest.find_first_not_of(" \t");
  return start == std::string::npos ? "" : rest.substr(start);
}

}  // namespace

// Only fields named by an argument are changed, so options must arrive holding the defaults. A
// repeated option overwrites the earlier value.
bool ParseOptions(const std::vector<std::string>& args, ProgramOptions* options, std::string* error) {
  std::optional<BridgeConfig> tsaps;
  ChaosSettings chaos;
  bool chaos_asked = false;
  bool chaos_tuned = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    std::size_t eq = name.find('=');
    // Only arguments starting with -- split at '=', so -v=1 counts as unknown. The split is at the
    // first '=', so a value may itself contain '='.
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Uses the inline value if there was one. Otherwise it consumes the next argument by advancing
    // i, so the outer loop skips that argument.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    // Returns false so a branch can simply return bad(...) with the option name and the offending
    // value in the message.
    auto bad = [&](const std::string& what) {
      *error = name + ": " + what + ", not '" + value + "'";
      return false;
    };
    unsigned long n = 0;
    SimulatorConfig& g = options->gateway;
    if (name == "--help" || name == "-h") {
      options->help = true;
    } else if (name == "--no-stdin") {
      options->read_stdin = false;
    } else if (name == "--verbose" || name == "-v") {
      options->verbose = true;
    } else if (name == "--address") {
      std::uint32_t ip = 0;
      if (!take()) return false;
      if (!net::ParseIPv4(value, &ip)) return bad("an IPv4 address");
      g.address = value;
    } else if (name == "--port") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 65535, &n)) return bad("a port 0..65535");
      g.port = static_cast<std::uint16_t>(n);
    } else if (name == "--station") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 255, &n)) return bad("a byte 0..255");
      g.station = static_cast<std::uint8_t>(n);
    } else if (name == "--record") {
      if (!take()) return false;
      auto bytes = ParseHex(value);
      // A shorter record is padded with zeros because the whole array is cleared before copying.
      if (!bytes || bytes->size() > kRecordSize) return bad("at most 127 hex bytes");
      g.record.fill(0);
      std::copy(bytes->begin(), bytes->end(), g.record.begin());
    } else if (name == "--record-length") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 1024, &n) || n < 8) return bad("a length 8..1024");
      g.record_reply_length = n;
    } else if (name == "--behaviour" || name == "--behavior") {
      if (!take()) return false;
      std::string why;
      auto b = ParseBehaviour(value, &why);
      if (!b) return bad(why);
      g.data = *b;
    } else if (name == "--chaos") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 0xFFFFFFFFul, &n)) return bad("a seed 0..4294967295");
      chaos.seed = n;
      chaos_asked = true;
    } else if (name == "--chaos-rates") {
      if (!take()) return false;
      std::string why;
      if (!ParseRates(value, &chaos, &why)) return bad(why);
      chaos_tuned = true;
    } else if (name == "--chaos-late" || name == "--chaos-pause" || name == "--chaos-after" ||
               name == "--chaos-refuse") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 600000, &n) || n == 0) return bad("milliseconds 1..600000");
      // Binds a reference to the chosen ChaosSettings field, so one range check serves all four
      // options.
      int& ms = name == "--chaos-late"    ? chaos.late_ms
                : name == "--chaos-pause" ? chaos.pause_ms
                : name == "--chaos-after" ? chaos.after_ms
                                          : chaos.refuse_ms;
      ms = static_cast<int>(n);
      chaos_tuned = true;
    } else if (name == "--control") {
      if (!take()) return false;
      if (!ParseUnsigned(value, 65535, &n) || n == 0) return bad("a port 1..65535");
      options->control_port = static_cast<std::uint16_t>(n);
    } else if (name == "--bridge") {
      if (!take()) return false;
      BridgeConfig bridge;
      // ParseBridge writes its own message into error, so bad is not used here.
      if (!ParseBridge(value, &bridge, error)) return false;
      g.bridge = bridge;
    } else if (name == "--bridge-tsap") {
      if (!take()) return false;
      // Kept aside because --bridge may come after --bridge-tsap; the TSAPs are applied once the
      // loop ends.
      tsaps.emplace();
      if (!ParseTsaps(value, &*tsaps)) return bad("CALLING:CALLED as 4 hex digits each, e.g. 0100:0102");
    } else {
      *error = "unknown option '" + args[i] + "' (see --help)";
      return false;
    }
  }
  // These checks need every argument to have been seen: any chaos tuning requires --chaos, and
  // chaos settings reach the gateway only when a seed was given.
  if (chaos_tuned && !chaos_asked) {
    *error = "--chaos-rates, --chaos-late, --chaos-pause, --chaos-after and --chaos-refuse need --chaos";
    return false;
  }
  if (chaos_asked) {
    if (options->gateway.bridge) {
      *error = "--chaos and --bridge exclude each other";
      return false;
    }
    options->gateway.chaos = chaos;
  }
  if (tsaps) {
    if (!options->gateway.bridge) {
      *error = "--bridge-tsap needs --bridge";
      return false;
    }
    options->gateway.bridge->calling_tsap = tsaps->calling_tsap;
    options->gateway.bridge->called_tsap = tsaps->called_tsap;
  }
  return true;
}

std::string Usage() {
  return "usage: gwsim [options]\n"
         "Plays the gateway module's side of the TCP protocol.\n"
         "  --address A            listen on this IPv4 address only (default 127.0.0.1)\n"
         "  --port N               listen port (default 102; 0 picks a free port, printed at start)\n"
         "  --station N            station byte of the 0x0B reply (default 2)\n"
         "  --record HEX           the 127-byte record of the 0x1A reply (shorter: padded with 00)\n"
         "  --record-length N      bytes in the 0x1A reply (default 135; 134 or 136 test the driver)\n"
         "  --behaviour REPLY      the reply to data frames (default echo), see below\n"
         "  --bridge HOST:PORT     carry connections to an ISO-on-TCP peer on loopback\n"
         "  --bridge-tsap C:D      calling and called TSAP for the peer (default 0100:0102)\n"
         "  --chaos SEED           inject faults at random, reproducibly from SEED; each is printed as\n"
         "                         \"fault TIME CONNECTION NAME [DETAIL] frame=HEX\" (see behaviour.h)\n"
         "  --chaos-rates R        NAME=P,...: chance per frame or connection (0..1) of split, late,\n"
         "                         unasked, empty-alone, empty-among, empty-unasked, bad-length, close,\n"
         "                         reset, mute, refuse\n"
         "  --chaos-late MS        how long a late reply waits (default 1500: past the driver's time-out)\n"
         "  --chaos-pause MS       longest pause between the pieces of a split reply (default 20)\n"
         "  --chaos-after MS       pause before a frame sent a while after a reply (default 30)\n"
         "  --chaos-refuse MS      how long a refusal keeps the listener closed (default 200)\n"
         "  --control PORT         take commands from one connection on 127.0.0.1:PORT and print there;\n"
         "                         the program ends with that connection\n"
         "  --no-stdin             ignore standard input; run until SIGINT or SIGTERM\n"
         "  -v, --verbose          print every frame received and every connection event\n"
         "REPLY: MODE [HEX ...] [merged] [split=N,..] [delay=MS] [wait=MS] [length=N] [close] [reset]\n"
         "  MODE echo | reply (a HEX payload per frame) | raw (HEX bytes as they are) | silence | close\n"
         "Commands on standard input (its end stops the program):\n"
         "  behaviour REPLY | next REPLY | send CONN|all REPLY | close CONN|all\n"
         "  station N | record-length N | status | sync TEXT (answers \"sync TEXT\") | quit\n";
}

// A blank line gives an empty reply. Only quit and exit set *quit; otherwise it is left as it was.
std::string RunCommand(GatewaySimulator& sim, const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command)) return "";
  std::string error;
  unsigned long n = 0;
  if (command == "quit" || command == "exit") {
    *quit = true;
    return "bye";
  }
  if (command == "behaviour" || command == "behavior" || command == "next") {
    auto b = ParseBehaviour(Rest(in), &error);
    if (!b) return "error: " + error;
    // next hands the behaviour to QueueDataBehaviour, while behaviour and behavior replace the
    // current one through SetDataBehaviour.
    if (command == "next") {
      sim.QueueDataBehaviour(*b);
    } else {
      sim.SetDataBehaviour(*b);
    }
    return "ok";
  }
  if (command == "send" || command == "close") {
    std::string target;
    int connection = 0;
    // The target is a connection number from 1 or all, passed on as 0, and the number
    // CloseConnection or SendUnasked returns is echoed in the reply.
    if (!(in >> target) || !ParseTarget(target, &connection))
      return "error: name a connection number or 'all'";
    if (command == "close") return "closed " + std::to_string(sim.CloseConnection(connection));
    auto b = ParseBehaviour(Rest(in), &error);
    if (!b) return "error: " + error;
    return "sent to " + std::to_string(sim.SendUnasked(connection, *b));
  }
  if (command == "station" || command == "record-length") {
    std::string value;
    in >> value;
    if (command == "station") {
      if (!ParseUnsigned(value, 255, &n)) return "error: a byte 0..255";
      sim.SetStation(static_cast<std::uint8_t>(n));
    } else {
      if (!ParseUnsigned(value, 1024, &n) || n < 8) return "error: a length 8..1024";
      sim.SetRecordReplyLength(n);
    }
    return "ok";
  }
  if (command == "sync") return "sync " + Rest(in);
  if (command == "status") {
    std::ostringstream out;
    out << "port " << sim.Port() << ", connections " << sim.ConnectionCount() << " (" << sim.OpenConnections()
        << " open)";
    // Every frame kind is listed with its count, including zeros.
    for (FrameKind k :
         {FrameKind::kKeepAlive, FrameKind::kStationQuery, FrameKind::kRecordQuery,
          FrameKind::kConnectionParameters, FrameKind::kConnectionRequest, FrameKind::kData,
          FrameKind::kFastAck, FrameKind::kOtherCommand, FrameKind::kOtherIso, FrameKind::kGarbage}) {
      out << ", " << KindName(k) << " " << sim.Count(k);
    }
    // A fault appears only once it has happened. Faults are walked by casting the indexes
    // 0..kFaultCount-1 to Fault, which relies on that enum's values running contiguously from 0.
    for (std::size_t f = 0; f < kFaultCount; ++f) {
      const std::size_t n = sim.FaultCount(static_cast<Fault>(f));
      if (n > 0) out << ", fault " << FaultName(static_cast<Fault>(f)) << " " << n;
    }
    return out.str();
  }
  return "error: unknown command '" + command +
         "' (behaviour, next, send, close, station, record-length, status, sync, quit)";
}

}  // namespace gwsim
