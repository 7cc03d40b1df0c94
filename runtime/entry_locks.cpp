#include "runtime/entry_locks.h"

namespace {
// In-process locks: the serialisation of a kernel mutex without a system call on every entry
// (three per data exchange under Wine, each a round trip to the wineserver). Like the kernel
// mutex they let the thread that holds one take it again.
CRITICAL_SECTION g_entry_locks[static_cast<int>(EntryPoint::kCount)];
bool g_entry_locks_made = false;
}  // namespace

void CreateEntryMutexes() {
  if (g_entry_locks_made) return;
  for (CRITICAL_SECTION& cs : g_entry_locks) InitializeCriticalSection(&cs);
  g_entry_locks_made = true;
}

void CloseEntryMutexes() {
  if (!g_entry_locks_made) return;
  g_entry_locks_made = false;
  for (CRITICAL_SECTION& cs : g_entry_locks) DeleteCriticalSection(&cs);
}

EntryLock::EntryLock(EntryPoint which)
    : lock_(g_entry_locks_made ? &g_entry_locks[static_cast<int>(which)] : nullptr) {
  if (lock_ != nullptr) EnterCriticalSection(lock_);
}

EntryLock::~EntryLock() {
  if (lock_ != nullptr) LeaveCriticalSection(lock_);
}
