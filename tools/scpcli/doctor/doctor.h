// scpcli doctor: walks the chain from the driver DLL to the PLC, link by link, and tells which link
// broke, why, and what to do, in the user's language. Its exit code is the number of the first
// failed step (0 when none failed).
#pragma once
#include <string>

#include "tools/scpcli/options.h"

namespace doctor {

int RunDoctor(const scpcli::Options& options, const std::string& dll, const std::string& version);

}  // namespace doctor
