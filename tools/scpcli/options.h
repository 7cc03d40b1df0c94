// scpcli's command line, its exit codes and the text forms of bytes it reads and prints.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/scpcli/language.h"
#include "tools/scpcli/requests.h"

namespace scpcli {

using Bytes = std::vector<uint8_t>;

enum class Command { kNone, kRegister, kStation, kRecord, kRead, kWrite, kWatch, kDoctor };

// The exit status names the kind of failure, so that scripts can tell them apart.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,      // anything not named below: no DLL, a missing export, a malformed answer
  kExitUsage = 2,        // bad command line
  kExitTimeout = 3,      // no answer from the driver within --timeout
  kExitUnreachable = 4,  // the module could not be reached, or the connection could not be set up
  kExitAborted = 5,      // the connection to the PLC was aborted
  kExitPlcError = 6,     // the PLC refused the request
};

struct Options {
  Command command = Command::kNone;
  std::string dll;  // empty: the build's own driver next to scpcli.exe, else from the system directory
  std::string device = "TalvoPD(MPI)";
  int timeout_ms = 20000;
  ConnectionParams params;
  uint16_t db = 0;
  bool has_db = false;
  uint32_t start = 0;
  uint16_t count = 0;
  Bytes data;        // write: --hex, or --text as given (the program turns it into the host's bytes)
  std::string text;  // --text
  int interval_ms = 1000;
  int iterations = 10;
  bool no_window = false;  // no notice window: each answer is awaited in SCP_receive
  bool verbose = false;
  bool help = false;
  bool version = false;
  // doctor
  bool json = false;
  bool no_search = false;
  bool fix = false;
  std::string lang;           // --lang: "zh", "en" or empty
  Lang language = Lang::kEn;  // what scpcli speaks: --lang, else the user's UI language
};

// argv without the program name. False with *error set, in `lang`, on a bad command line.
bool ParseOptions(const std::vector<std::string>& args, Lang lang, Options* options, std::string* error);
std::string Usage(const std::string& default_dll, Lang lang);

// "48 45 4C"
std::string HexBytes(const Bytes& bytes);
// Lines of 16 bytes: the address of the first byte, the bytes in hex and as text ('.' where the
// byte is not printable ASCII).
std::vector<std::string> HexDumpLines(const Bytes& bytes, uint32_t first_address);
// Hex digits, with or without blanks between bytes ("48454C" or "48 45 4C").
bool ParseHexBytes(const std::string& text, Bytes* bytes);

}  // namespace scpcli
