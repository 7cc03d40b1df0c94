/*
 * Reads this process's own meters: its handles (optionally by object type), private committed
 * bytes, threads, and busy heap bytes. Handles come from the system-wide handle table, filtered by
 * process id; threads come from a toolhelp snapshot; heap bytes come from walking every heap.
 * ReadProcessFigures takes one reading. CheckMeters proves that each meter responds: it creates a
 * known object, reads the meter, frees the object and reads it again.
 */
#include "tests/soak/process_meters.h"

#include <psapi.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace soak {
namespace {

// The system handle table's layout; an entry's first 16 bits name the owning process.
struct HandleEntry {
  // Only 16 bits of the owner's process id are kept, so CountHandles compares them against the
  // current id cut to 16 bits.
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
// This status means the buffer was too small; needed then gives the size the call wants.
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kObjectTypeInformation = 2;

// The object type's name, from one of the process's own handles of that type.
std::string TypeName(USHORT handle_value) {
  static const QueryObjectFn query =
      reinterpret_cast<QueryObjectFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject"));
  alignas(8) unsigned char info[1024] = {};
  // The value from the table is used directly as a handle, which works because only this process's
  // own entries are passed in.
  if (query == nullptr || query(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle_value)),
                                kObjectTypeInformation, info, sizeof info, nullptr) < 0) {
    return "?";
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
  std::string text;
  for (USHORT i = 0; name->Buffer != nullptr && i < name->Length / 2; ++i)
    text += static_cast<char>(name->Buffer[i]);
  return text;
}

long CountHandles(std::map<std::string, long>* types = nullptr) {
  static const QueryFn query =
      reinterpret_cast<QueryFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
  if (query == nullptr) return -1;
  // The buffer is static, so its grown size is kept for later calls. It starts at 1 MiB.
  static std::vector<unsigned char> buffer(1 << 20);
  for (int tries = 0; tries < 8; ++tries) {
    ULONG needed = 0;
    const LONG status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      // It grows to needed plus 64 KiB when a size was reported, and doubles otherwise. After 8
      // mismatches the count is -1.
      buffer.resize(needed > buffer.size() ? needed + 65536 : buffer.size() * 2);
      continue;
    }
    if (status < 0) return -1;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const USHORT self = static_cast<USHORT>(GetCurrentProcessId());
    long mine = 0;
    for (ULONG i = 0; i < table->count; ++i) {
      if (table->entries[i].process != self) continue;
      ++mine;
      if (types) {
        // Type names are cached by type number for the life of the process, with labels such as
        // "Event (12)", so NtQueryObject runs once per type.
        static std::map<int, std::string> names;
        const int type = table->entries[i].object_type;
        if (!names.count(type))
          names[type] = TypeName(table->entries[i].value) + " (" + std::to_string(type) + ")";
        ++(*types)[names[type]];
      }
    }
    return mine;
  }
  return -1;
}

long long CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  // PagefileUsage is the process's private committed memory, so a committed block raises it even
  // before it is touched.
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

long long HeapBytesInUse() {
  std::vector<HANDLE> heaps(64);
  DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  // When there are more than 64 heaps, the count is the number needed, so the handles are read
  // again with room for all of them.
  if (n > heaps.size()) {
    heaps.resize(n);
    n = GetProcessHeaps(n, heaps.data());
  }
  long long used = 0;
  for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return used;
}

DWORD WINAPI WaitFor(LPVOID event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

}  // namespace

ProcessFigures ReadProcessFigures(bool details) {
  ProcessFigures f;
  f.handles = CountHandles(details ? &f.handle_types : nullptr);
  f.bytes = CommittedBytes();
  f.threads = CountThreads();
  if (details) f.heap_in_use = HeapBytesInUse();
  return f;
}

bool CheckMeters(std::string* report, bool heap) {
  bool ok = true;
  auto check = [&](const char* what, long long before, long long with, long long after, long long at_least) {
    // Up by the thing made, and mostly down again once it is gone (other threads may allocate meanwhile).
    const bool moved = before >= 0 && with - before >= at_least && with - after >= at_least / 2;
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
  auto* block =
      static_cast<volatile char*>(VirtualAlloc(nullptr, kBlock, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (SIZE_T at = 0; block != nullptr && at < kBlock; at += 4096) block[at] = 1;  // as a leak would
  const long long bytes_with = CommittedBytes();
  VirtualFree(const_cast<char*>(block), 0, MEM_RELEASE);
  check("private bytes", bytes, bytes_with, CommittedBytes(), kBlock);

  if (heap) {
    const long long in_use = HeapBytesInUse();
    std::vector<std::unique_ptr<char[]>> blocks;
    // 1024 blocks of 1 KiB make 1 MiB in use, checked against at least 512 KiB up and 256 KiB
    // down, which leaves room for heap overhead and other threads.
    for (int i = 0; i < 1024; ++i) blocks.emplace_back(new char[1024]);
    const long long in_use_with = HeapBytesInUse();
    blocks.clear();
    check("heap in use", in_use, in_use_with, HeapBytesInUse(), 1 << 19);
  }

  const long threads = CountThreads();
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE thread = CreateThread(nullptr, 0, WaitFor, release, 0, nullptr);
  // The 50 ms give the new thread time to start. It then blocks on the event, so it is still
  // counted in threads_with.
  Sleep(50);
  const long threads_with = CountThreads();
  SetEvent(release);
  // The thread is waited out before the last count, so that the after-reading no longer includes
  // it.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(release);
  check("threads", threads, threads_with, CountThreads(), 1);
  return ok;
}

}  // namespace soak
