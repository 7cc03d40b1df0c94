#include "tests/soak/process_meters.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

namespace soak {
namespace {

// The system handle table's layout; an entry's first 16 bits name the owning process.
struct HandleEntry {
  USHORT process;
  USHORT back_trace;
  UCHAR object_type;
  UCHAR attributes;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

long CountHandles() {
  static const QueryFn query =
      reinterpret_cast<QueryFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
  if (query == nullptr) return -1;
  static std::vector<unsigned char> buffer(1 << 20);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    const LONG status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(needed > buffer.size() ? needed + 65536 : buffer.size() * 2);
      continue;
    }
    if (status < 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    long mine = 0;
    for (ULONG i = 0; i < table->count; ++i) mine += table->entries[i].process == self ? 1 : 0;
    return mine;
  }
  return -1;
}

long long CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long long>(counters.PagefileUsage);
}

long CountThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  long mine = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    mine += entry.th32OwnerProcessID == self ? 1 : 0;
  }
  CloseHandle(snapshot);
  return mine;
}

DWORD WINAPI WaitFor(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() { return {CountHandles(), CommittedBytes(), CountThreads()}; }

bool CheckMeters(std::string* report) {
  bool ok = true;
  auto check = [&](const char* what, long long before, long long with, long long after, long long at_least) {
    const bool moved = before >= 0 && with - before >= at_least && with - after >= at_least;
    *report += std::string(what) + " " + std::to_string(before) + " -> " + std::to_string(with) + " -> " +
               std::to_string(after) + (moved ? " (moves)" : " (DOES NOT MOVE)") + "\n";
    ok = ok && moved;
  };
  const long handles = CountHandles();
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const long handles_with = CountHandles();
  CloseHandle(event);
  check("handles", handles, handles_with, CountHandles(), 1);

  constexpr SIZE_T kBlock = 8 << 20;
  const long long bytes = CommittedBytes();
  void* block = VirtualAlloc(nullptr, kBlock, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  const long long bytes_with = CommittedBytes();
  VirtualFree(block, 0, MEM_RELEASE);
  check("private bytes", bytes, bytes_with, CommittedBytes(), kBlock);

  const long threads = CountThreads();
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE thread = CreateThread(nullptr, 0, WaitFor, release, 0, nullptr);
  Sleep(50);
  const long threads_with = CountThreads();
  SetEvent(release);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(release);
  check("threads", threads, threads_with, CountThreads(), 1);
  return ok;
}

}  // namespace soak
