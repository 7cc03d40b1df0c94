// Interface handles: the per-handle records, the local answer lists, the process-wide error
// number and the entry-point mutexes that the SCP functions share.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/build_traits.h"
#include "runtime/msg_list.h"

// Error numbers reported through SCP_get_errno.
enum : uint32_t {
  kErrnoNone = 0,
  kErrnoModuleUnreachable = 207,
  kErrnoWrongReply = 219,
  kErrnoBadHandle = 225,
  kErrnoNoRecord = 233,
  // A request block longer than a block can be (600 bytes) was refused unanswered.
  kErrnoBlockTooLong = 236,
  // The next block does not fit the caller's buffer; it stays queued.
  kErrnoBufferTooSmall = 237,
  kErrnoInvalidDevice = 4865,
};

inline constexpr int kSlotCount = 64;

class CScpTask {
 public:
  CScpTask();
  virtual ~CScpTask();
  CScpTask(const CScpTask&) = delete;
  CScpTask& operator=(const CScpTask&) = delete;

  // Lowest free connection number, marked in use; 0 when all are taken.
  uint8_t TakeConnectionNumber();
  void ResetSlots();

  // An open request: when no session runs, begins a new one (running 1, stop 0, notify 0, a new
  // session number) and returns true; false while one runs. Atomic with respect to RequestStop,
  // so that a close and an open from two host threads never leave a session nobody stops.
  bool BeginSession();
  // SCP_close: asks the live session to stop and returns its number. The session asked has ended
  // when running is no longer 1 or the number has moved on (a later open began a new one).
  unsigned RequestStop();

  int handle = 0;
  struct Slot {
    int32_t number;
    bool in_use;
  } slots[kSlotCount];
  // Without a slot table: how many further opens the live session has seen.
  int further_opens = 0;

  std::atomic<HWND> window{nullptr};
  std::atomic<UINT> message{0};

  // Settings copied at the session's first open.
  std::string module_address = "192.168.1.188";
  int timeout_ms = 4000;
  bool fast_ack = true;

  std::atomic<int> stop{0};
  std::atomic<int> running{0};
  std::atomic<int> notify{0};
  // Counts the sessions this record has served.
  std::atomic<unsigned> session{0};

  CMsgList requests;
  CMsgList completions;
  // Set by a queued request and by SCP_close, so the session worker sleeps until there is work.
  HANDLE wake_event;

 private:
  // Guards only the flag changes of BeginSession and RequestStop; nothing else is done under it.
  std::mutex session_lock_;
};

// The record of a handle, or null for a handle outside the table.
CScpTask* TaskFor(int handle);
// The local answer list of a handle, or null for a handle outside the table.
CMsgList* LocalAnswersFor(int handle);
void ClearAllLocalAnswers();

// The next handle; handles are never reused.
int TakeNextHandle();

void SetScpErrno(uint32_t value);
uint32_t ScpErrno();
// 0 when the error number is 0, else -1.
int ResultFromErrno();

// Entry-point mutexes, one per SCP function, created at load.
enum class EntryPoint {
  kOpen, kOpenW, kSend, kReceive, kClose, kSetHwnd, kSetHwndMsg, kGetErrno, kCount
};
void CreateEntryMutexes();
void CloseEntryMutexes();

// Holds an entry point's mutex for the whole call, waiting without limit.
class EntryLock {
 public:
  explicit EntryLock(EntryPoint which);
  ~EntryLock();
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  HANDLE mutex_;
};
