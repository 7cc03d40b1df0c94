// scpcli: a console client of the driver DLL. It loads the driver and calls it the way the host
// does, so that a person or a script can query the gateway module and read and write a PLC's
// data blocks through it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "talvo_version.h"
#include "tools/scpcli/client.h"
#include "tools/scpcli/doctor/doctor.h"
#include "tools/scpcli/driver_link.h"
#include "tools/scpcli/options.h"
#include "tools/scpcli/registration.h"

namespace {

// The build's own driver next to this program (a build folder); else its bare name, which is
// looked for in the system directory only, where the installer put it.
std::string DefaultDll() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string exe(path, n);
  size_t slash = exe.find_last_of("\\/");
  std::string beside =
      (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + SCPCLI_DEFAULT_DLL;
  return GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES ? beside : SCPCLI_DEFAULT_DLL;
}

// Where the driver was found, once it is loaded.
std::string LoadedPath(HMODULE dll) {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(dll, path, MAX_PATH);
  return std::string(path, n);
}

int Complain(int code, const std::string& message) {
  std::fputs(("scpcli: " + message + "\n").c_str(), stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace scpcli;
  Options options;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fputs(Usage(SCPCLI_DEFAULT_DLL).c_str(), stderr);
    return Complain(kExitUsage, error);
  }
  if (options.help) {
    std::fputs(Usage(SCPCLI_DEFAULT_DLL).c_str(), stdout);
    return kExitOk;
  }
  if (options.version) {
    std::printf("scpcli %s (driver %s)\n", TALVO_VERSION, SCPCLI_DEFAULT_DLL);
    return kExitOk;
  }
  std::string dll = options.dll.empty() ? DefaultDll() : options.dll;
  if (options.command == Command::kRegister) return RegisterDriver(dll);
  if (options.command == Command::kDoctor) return doctor::RunDoctor(options, dll, TALVO_VERSION);
  DriverLink link;
  const DriverLink::Notices notices =
      options.no_window ? DriverLink::Notices::kNone : DriverLink::Notices::kWindow;
  if (!link.Load(dll, &error)) return Complain(kExitFailure, error);
  if (options.verbose) std::printf("driver: %s\n", LoadedPath(link.module()).c_str());
  if (!link.Open(options.device, notices, &error)) return Complain(kExitFailure, error);

  Client client(link, options);
  switch (options.command) {
    case Command::kStation:
      return client.Station();
    case Command::kRecord:
      return client.Record();
    case Command::kRead:
      return client.Read();
    case Command::kWrite:
      return client.Write();
    case Command::kWatch:
      return client.Watch();
    case Command::kRegister:
    case Command::kDoctor:
    case Command::kNone:
      break;
  }
  return kExitUsage;
}
