// Registration through the driver's own DllRegisterServer, as regsvr32 calls it.
#pragma once
#include <string>

#include "tools/scpcli/language.h"

namespace scpcli {

// Loads the driver and calls DllRegisterServer. The driver tells the user by a message box; a
// helper thread reads it, prints it and presses OK, so that this also runs where nobody watches
// the screen. `path` is UTF-8; scpcli's own words are in `lang`. Returns an exit code.
int RegisterDriver(const std::string& path, Lang lang);

}  // namespace scpcli
