// The entry-point locks: one per SCP function, made by the start-up at load, so that calls of one
// function are serialised while calls of different functions run concurrently.
#pragma once
#include <windows.h>

enum class EntryPoint { kOpen, kOpenW, kSend, kReceive, kClose, kSetHwnd, kSetHwndMsg, kGetErrno, kCount };
void CreateEntryMutexes();
void CloseEntryMutexes();

// Holds an entry point's lock for its scope, waiting without limit.
class EntryLock {
 public:
  explicit EntryLock(EntryPoint which);
  ~EntryLock();
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};
