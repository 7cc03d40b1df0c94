// How our programs load the driver DLL: from the full path they were given, or by its bare name
// from the system directory, where the installer puts it. Never from the current directory or a
// folder on PATH: a DLL of the driver's name planted there (beside a project file, in a download
// folder) would otherwise run inside the program and see every request block, passwords included.
#pragma once
#include <windows.h>

#include <string>

namespace talvo_tools {

// A name without a folder ("TalvoPDN64.dll") is looked for in the system directory only. A path
// (with "\", "/" or a drive) is made absolute against the current directory, loaded from exactly
// there, and its own imports come from its folder or the system directory. `name` is UTF-8. Null
// on failure, with GetLastError() telling why.
HMODULE LoadDriverDll(const std::string& name);

}  // namespace talvo_tools
