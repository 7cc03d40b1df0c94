#include "tools/scpcli/options.h"

#include <cctype>
#include <cstdio>

#include "tools/scpcli/s7_pdu.h"

namespace scpcli {
namespace {

// Decimal, or hexadecimal after 0x.
bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      d = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + d;
  }
  if (v > max) return false;
  *value = static_cast<unsigned long>(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
  bool has_count = false;
  bool has_data = false;
  bool has_doctor_device = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inline_value = false;
    size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    auto take = [&]() {
      if (inline_value) return true;
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    auto bad = [&](const char* what) {
      *error = name + " wants " + what + ", not '" + value + "'";
      return false;
    };
    unsigned long n = 0;
    if (name == "--help" || name == "-h") {
      o->help = true;
    } else if (name == "--no-window") {
      o->no_window = true;
    } else if (name == "--version") {
      o->version = true;
    } else if (name == "--verbose" || name == "-v") {
      o->verbose = true;
    } else if (name == "--dll") {
      if (!take()) return false;
      o->dll = value;
    } else if (name == "--device") {
      if (!take()) return false;
      o->device = value;
    } else if (name == "--timeout") {
      if (!take()) return false;
      if (!ParseNumber(value, 3600000, &n) || n == 0) return bad("milliseconds 1..3600000");
      o->timeout_ms = static_cast<int>(n);
    } else if (name == "--json") {
      o->json = true;
    } else if (name == "--no-search") {
      o->no_search = true;
    } else if (name == "--fix") {
      o->fix = true;
    } else if (name == "--lang") {
      if (!take()) return false;
      if (value != "zh" && value != "en") return bad("zh or en");
      o->lang = value;
    } else if (name == "--plc-address" || name == "--mpi" || name == "--rack" || name == "--slot") {
      if (!take()) return false;
      if (!ParseNumber(value, 255, &n)) return bad("a number 0..255");
      uint8_t byte = static_cast<uint8_t>(n);
      (name == "--plc-address" || name == "--mpi" ? o->params.plc_address
       : name == "--rack"                         ? o->params.rack
                                                  : o->params.slot) = byte;
    } else if (name == "--db") {
      if (!take()) return false;
      if (!ParseNumber(value, 65535, &n) || n == 0) return bad("a data block number 1..65535");
      o->db = static_cast<uint16_t>(n);
      o->has_db = true;
    } else if (name == "--start") {
      if (!take()) return false;
      if (!ParseNumber(value, s7::kMaxStart, &n)) return bad("a byte address 0..2097151");
      o->start = static_cast<uint32_t>(n);
    } else if (name == "--count") {
      if (!take()) return false;
      if (!ParseNumber(value, 65535, &n) || n == 0) return bad("a byte count 1..65535");
      o->count = static_cast<uint16_t>(n);
      has_count = true;
    } else if (name == "--hex") {
      if (!take()) return false;
      if (!ParseHexBytes(value, &o->data) || o->data.empty()) return bad("hex bytes such as '01 02 FF'");
      has_data = true;
    } else if (name == "--text") {
      if (!take()) return false;
      if (value.empty()) return bad("some text");
      o->data.assign(value.begin(), value.end());
      has_data = true;
    } else if (name == "--interval") {
      if (!take()) return false;
      if (!ParseNumber(value, 3600000, &n)) return bad("milliseconds 0..3600000");
      o->interval_ms = static_cast<int>(n);
    } else if (name == "--iterations") {
      if (!take()) return false;
      if (!ParseNumber(value, 1000000, &n) || n == 0) return bad("a count 1..1000000");
      o->iterations = static_cast<int>(n);
    } else if (!name.empty() && name[0] == '-') {
      *error = "unknown option " + name;
      return false;
    } else if (o->command == Command::kDoctor && !has_doctor_device) {
      o->device = name;  // doctor [DEVICE]
      has_doctor_device = true;
    } else if (o->command != Command::kNone) {
      *error = "one command at a time, not also '" + name + "'";
      return false;
    } else if (name == "register") {
      o->command = Command::kRegister;
    } else if (name == "station") {
      o->command = Command::kStation;
    } else if (name == "record") {
      o->command = Command::kRecord;
    } else if (name == "read") {
      o->command = Command::kRead;
    } else if (name == "write") {
      o->command = Command::kWrite;
    } else if (name == "watch") {
      o->command = Command::kWatch;
    } else if (name == "doctor") {
      o->command = Command::kDoctor;
    } else {
      *error = "unknown command '" + name + "'";
      return false;
    }
  }
  if (o->help || o->version) return true;
  switch (o->command) {
    case Command::kNone:
      *error = "no command given";
      return false;
    case Command::kRead:
    case Command::kWatch:
      if (!o->has_db || !has_count) {
        *error = "read and watch need --db and --count";
        return false;
      }
      break;
    case Command::kWrite:
      if (!o->has_db || !has_data) {
        *error = "write needs --db and --hex or --text";
        return false;
      }
      break;
    default:
      break;
  }
  return true;
}

std::string Usage(const std::string& default_dll) {
  return "usage: scpcli [options] COMMAND [command options]\n"
         "Talks to a PLC through the driver DLL, the way the host does: opens a logical device,\n"
         "hands request blocks to SCP_send and collects the answers with SCP_receive on each notice.\n"
         "\n"
         "commands:\n"
         "  register                register the driver and its logical devices (DllRegisterServer);\n"
         "                          the driver's message box is read, printed and closed\n"
         "  station                 the gateway module's station byte (module query, service 11)\n"
         "  record                  the module's 127-byte record in hex (module query, service 26)\n"
         "  read  --db N --start S --count C\n"
         "                          read C bytes of data block N from byte S\n"
         "  write --db N --start S (--hex 'BYTES' | --text STRING)\n"
         "                          write bytes into data block N from byte S\n"
         "  watch --db N --start S --count C [--interval MS] [--iterations N]\n"
         "                          read again and again on one connection; latency and rate\n"
         "                          (defaults: every 1000 ms, 10 times)\n"
         "  doctor [DEVICE] [--mpi N] [--rack R] [--slot S] [--json] [--no-search] [--fix]\n"
         "         [--lang zh|en]\n"
         "                          walk the chain from the driver to the PLC in ten steps and say\n"
         "                          which link broke, why, and what to do (DEVICE default\n"
         "                          TalvoPD(MPI)); --json: the findings as one JSON object;\n"
         "                          --no-search: no UDP search; --fix: write the address of the one\n"
         "                          module the search found into the device's settings;\n"
         "                          --lang: Chinese or English (default: the user's UI language)\n"
         "\n"
         "options:\n"
         "  --dll PATH              the driver (default: " +
         default_dll +
         " next to scpcli.exe,\n"
         "                          else by that name from the system directory, as the host loads it);\n"
         "                          a bare name is looked for in the system directory only, never in\n"
         "                          the current folder or on PATH: write .\\NAME for the current folder\n"
         "  --device NAME           logical device (default TalvoPD(MPI))\n"
         "  --timeout MS            longest wait for each answer of the driver (default 20000)\n"
         "  --no-window             register no notice window: each answer is awaited by one\n"
         "                          SCP_receive with the time-out, as S7 libraries do\n"
         "  --plc-address N, --mpi N  bus address of the PLC (default 2)\n"
         "  --rack N, --slot N      rack and slot of the CPU (default 0 and 2)\n"
         "  -v, --verbose           show every request block and answer\n"
         "  --version               show the version of scpcli\n"
         "\n"
         "The connect request carries 20 connection parameter bytes for the module: PLC address,\n"
         "own address (0), rack, slot, connection type 1 (programming device), then zeros.\n"
         "\n"
         "exit status: 0 ok, 1 other failure, 2 bad command line, 3 time-out, 4 module or PLC\n"
         "unreachable, 5 connection aborted, 6 the PLC refused the request\n"
         "doctor's exit status: the number of the first failed step, 0 when none failed (warnings\n"
         "or not): 1 driver, 2 registration, 3 settings, 4 PC network, 5 search, 6 TCP, 7 module,\n"
         "8 bus, 9 PLC, 10 timing; a bad command line also gives 2, with a message on stderr\n";
}

std::string HexBytes(const Bytes& bytes) {
  std::string text;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += two;
  }
  return text;
}

std::vector<std::string> HexDumpLines(const Bytes& bytes, uint32_t first_address) {
  std::vector<std::string> lines;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    char head[16];
    std::snprintf(head, sizeof head, "%6lu  ", static_cast<unsigned long>(first_address + row));
    std::string hex;
    std::string text;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        hex += two;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        hex += "   ";
      }
    }
    lines.push_back(head + hex + " " + text);
  }
  return lines;
}

bool ParseHexBytes(const std::string& text, Bytes* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      if (high >= 0) return false;  // a lone digit
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return high < 0;
}

}  // namespace scpcli
