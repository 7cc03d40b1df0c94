// The lock of the driver's own small records: Windows' slim reader/writer lock, taken exclusively
// only. It needs no kernel object, so however often host threads meet on it, it adds no handle to
// the host's process (a mutex of the C++ runtime makes an event at its first contention and keeps
// it). Not recursive. Works with std::lock_guard.
#pragma once
#include <windows.h>

class SlimLock {
 public:
  SlimLock() = default;
  SlimLock(const SlimLock&) = delete;
  SlimLock& operator=(const SlimLock&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
