// Interface handles: the per-handle records, the local answer lists, the process-wide error
// number and the entry-point mutexes that the SCP functions share.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/build_traits.h"
#include "runtime/entry_locks.h"
#include "runtime/msg_list.h"
#include "runtime/slim_lock.h"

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
  // The driver got no memory or no thread for a request: its answer could not be queued, or its
  // session could not start. Nothing half-done stays behind; the same request may be sent again.
  kErrnoNoResources = 238,
  kErrnoInvalidDevice = 4865,
};

inline constexpr int kSlotCount = 64;

class CScpTask {
 public:
  CScpTask();
  virtual ~CScpTask();
  CScpTask(const CScpTask&) = delete;
  CScpTask& operator=(const CScpTask&) = delete;

  // The connection number for an open request: fresh numbers in order while any remain, then
  // the lowest number whose connection was disconnected; when none is left, 0 (slot table) or
  // the count goes on past the connection records (numbering from the open count).
  uint8_t TakeConnectionNumber(bool first_open);
  // The worker answered a disconnect of this number: it may be handed out again once the fresh
  // numbers have run out.
  void ReleaseConnectionNumber(int number);
  void ResetSlots();

  // An open request: when no session runs, begins a new one (running 1, stop 0, notify 0, a new
  // session number) and returns true; false while one runs. Atomic with respect to RequestStop,
  // so that a close and an open from two host threads never leave a session nobody stops.
  bool BeginSession();
  // SCP_close: asks the live session to stop, wakes its worker and returns the session's number.
  // The session asked has ended when running is no longer 1 or the number has moved on (a later
  // open began a new one).
  unsigned RequestStop();
  // Waits until the session `asked` has ended: at most the worker's step in progress, one
  // exchange bounded by the session time-out, since the worker checks the stop flag between steps.
  void AwaitSessionEnd(unsigned asked);
  // Asks the live session to stop and waits until it has ended.
  void StopSession();
  // A handle reused by an open starts as a fresh one: no session, no window, nothing queued, the
  // factory settings. Fields the worker reads are reset only while no session runs.
  void MakeFresh(int number);
  // Starts a thread of the handle (its session worker or a completion thread) whose end a close
  // waits for. False when no thread could be started.
  bool StartThread(LPTHREAD_START_ROUTINE procedure);
  // SCP_close: waits, at most `bound_ms`, until every thread started for the handle up to session
  // `session` has ended, not just done its work, so that a host that closes and then exits leaves
  // none of the driver's threads still on its way out. Threads of a later session (the handle was
  // opened again meanwhile) are not waited for.
  void WaitForThreads(unsigned session, DWORD bound_ms);

  int handle = 0;
  struct Slot {
    int32_t number;
    bool in_use;
  } slots[kSlotCount];

  std::atomic<HWND> window{nullptr};
  std::atomic<UINT> message{0};

  // Settings copied at the session's first open.
  std::string module_address = "192.168.1.188";
  int timeout_ms = 4000;
  bool fast_ack = true;

  std::atomic<int> stop{0};
  std::atomic<int> running{0};
  std::atomic<int> notify{0};
  // Notices whose post the window's queue refused; posted again once it takes them.
  std::atomic<int> owed_notices{0};
  // Counts the sessions this record has served.
  std::atomic<unsigned> session{0};

  CMsgList requests;
  CMsgList completions;
  // Set by a queued request and by SCP_close, so the session worker sleeps until there is work.
  HANDLE wake_event;
  // Raised while the session worker may be asleep: only then does a queued request set wake_event.
  std::atomic<int> worker_waits{0};
  // Set when a block is queued for the handle (a local answer or a completion) and when the
  // handle is closed, so that a waiting SCP_receive wakes.
  HANDLE receive_event;
  // Counts the closes of the handle: a waiting receive ends when it moves.
  std::atomic<unsigned> closes{0};
  // Notices announced with no block to receive (a module query that failed with a wrong reply): a
  // waiting receive ends on one, empty, as the host's receive after that notice finds nothing.
  std::atomic<int> empty_notices{0};
  // Receives of the handle that may wait; queued blocks set receive_event only while there are any.
  std::atomic<int> receive_waiters{0};

 private:
  // Guards only the flag changes of BeginSession and RequestStop; nothing else is done under it.
  SlimLock session_lock_;
  // Guards the slot table and the numbering, shared by SCP_send and the session worker.
  SlimLock slot_lock_;
  int fresh_taken_ = 0;  // fresh numbers handed out in this session
  int count_ = 0;        // without a slot table: the number the last further open carried
  // The threads started for the handle that may not have ended yet, with the session each was
  // started in.
  struct Started {
    HANDLE thread;
    unsigned session;
  };
  SlimLock threads_lock_;
  std::vector<Started> threads_;
};

// The record of a handle, or null for a handle outside the table.
CScpTask* TaskFor(int handle);
// The local answer list of a handle, or null for a handle outside the table.
CMsgList* LocalAnswersFor(int handle);

// SCP_open: hands out fresh handle numbers in order; once all were handed out, the handle that
// SCP_close closed longest ago, made a fresh handle again (session stopped, lists emptied).
// -1 when every handle is open.
int TakeNextHandle();
// SCP_close: the handle joins the closed ones that an open may reuse.
void CloseHandleNumber(int handle);
// The handle was returned by an open and not closed since.
bool HandleIsOpen(int handle);

void SetScpErrno(uint32_t value);
uint32_t ScpErrno();
// 0 when the error number is 0, else -1.
int ResultFromErrno();

// Runs part of an export. The only exception the driver's code can meet is an allocation that
// failed: it ends the part with errno 238 and `on_failure` as its result, never in the host.
template <typename Work>
int Guarded(int on_failure, Work&& work) {
  try {
    return work();
  } catch (...) {
    SetScpErrno(kErrnoNoResources);
    return on_failure;
  }
}
