// scpcli: a console client of the driver DLL. It loads the driver and calls it the way the host
// does, so that a person or a script can query the gateway module and read and write a PLC's
// data blocks through it.
#include <windows.h>

#include <string>
#include <vector>

#include "talvo_version.h"
#include "tools/scpcli/client.h"
#include "tools/scpcli/console.h"
#include "tools/scpcli/doctor/doctor.h"
#include "tools/scpcli/driver_link.h"
#include "tools/scpcli/options.h"
#include "tools/scpcli/registration.h"

namespace {

// The build's own driver next to this program (a build folder); else its bare name, which is
// looked for in the system directory only, where the installer put it. UTF-8.
std::string DefaultDll() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring exe(path, n);
  size_t slash = exe.find_last_of(L"\\/");
  std::wstring beside =
      (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + TEXT(SCPCLI_DEFAULT_DLL);
  return GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES ? scpcli::Utf8(beside)
                                                                       : SCPCLI_DEFAULT_DLL;
}

// Where the driver was found, once it is loaded.
std::string LoadedPath(HMODULE dll) {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(dll, path, MAX_PATH);
  return scpcli::Utf8(std::wstring(path, n));
}

int Complain(int code, const std::string& message) {
  scpcli::Complain(message);
  return code;
}

}  // namespace

int main() {
  using namespace scpcli;
  const std::vector<std::string> args = Arguments();
  const Lang lang = UserLang(LangArgument(args));
  Options options;
  std::string error;
  if (!ParseOptions(args, lang, &options, &error)) {
    Err().Write(Usage(SCPCLI_DEFAULT_DLL, lang));
    return Complain(kExitUsage, error);
  }
  if (options.help) {
    Out().Write(Usage(SCPCLI_DEFAULT_DLL, lang));
    return kExitOk;
  }
  if (options.version) {
    Say(Fmt(L(lang, "scpcli {0} (driver {1})", "scpcli {0}（驱动 {1}）"),
            {TALVO_VERSION, SCPCLI_DEFAULT_DLL}));
    return kExitOk;
  }
  if (!options.text.empty()) {
    // The text as the host would pass it: in the ANSI code page.
    const std::string bytes = Ansi(options.text);
    options.data.assign(bytes.begin(), bytes.end());
  }
  std::string dll = options.dll.empty() ? DefaultDll() : options.dll;
  if (options.command == Command::kRegister) return RegisterDriver(dll, lang);
  if (options.command == Command::kDoctor) return doctor::RunDoctor(options, dll, TALVO_VERSION);
  DriverLink link(lang);
  const DriverLink::Notices notices =
      options.no_window ? DriverLink::Notices::kNone : DriverLink::Notices::kWindow;
  if (!link.Load(dll, &error)) return Complain(kExitFailure, error);
  if (options.verbose) Say(L(lang, "driver: ", "驱动：") + LoadedPath(link.module()));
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
