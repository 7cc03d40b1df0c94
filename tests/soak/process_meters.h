// What the soak test reads of its own process to see leaks: the handles it holds, the private
// memory it committed and its threads. Under Wine 8 GetProcessHandleCount and PrivateUsage read 0;
// these three read what the process really holds.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace soak {

struct ProcessFigures {
  long handles = -1;     // the process's entries in the system's handle table
  long long bytes = -1;  // PagefileUsage: private committed memory
  long threads = -1;     // the process's threads in a Toolhelp snapshot
};

ProcessFigures ReadProcessFigures();

// Shows that each meter moves when one of its things is made on purpose (an event, 8 MB committed,
// a waiting thread) and comes back when it is gone. False with `report` saying which did not.
bool CheckMeters(std::string* report);

}  // namespace soak
