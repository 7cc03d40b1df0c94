// What the soak test reads of its own process to see leaks: the handles it holds, the private
// memory it committed and its threads. Under Wine 8 GetProcessHandleCount and PrivateUsage read 0;
// these three read what the process really holds.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

namespace soak {

struct ProcessFigures {
  long handles = -1;     // the process's entries in the system's handle table
  long long bytes = -1;  // PagefileUsage: private committed memory
  long threads = -1;     // the process's threads in a Toolhelp snapshot
  // For telling a leak from the heap's own growth: the bytes of every heap block in use, and the
  // handles by object type.
  long long heap_in_use = -1;
  std::map<std::string, long> handle_types;
};

// `details`: also the heap walk and the handle types (slower).
ProcessFigures ReadProcessFigures(bool details = false);

// Shows that each meter moves when one of its things is made on purpose (an event, 8 MB committed
// and touched, 1 MB in small heap blocks, a waiting thread) and comes back when it is gone. False with
// `report` saying which did not.
bool CheckMeters(std::string* report, bool heap = true);

}  // namespace soak
