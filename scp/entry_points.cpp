// SCP_open, SCP_openW, SCP_close, SCP_get_errno, SetSinecHWnd, SetSinecHWndMsg.
#include <string>

#include "config/settings.h"
#include "runtime/message_box.h"
#include "runtime/text.h"
#include "runtime/trace.h"
#include "scp/handles.h"
#include "scp/scp_api.h"

namespace {

// A thread whose session has ended leaves within microseconds; the bound only keeps a close from
// waiting long on one that cannot leave yet (another thread holding the loader lock).
constexpr DWORD kThreadExitBoundMs = 500;

// Under the entry point's lock, with the handle already taken. False when the name is none of
// this driver's devices: the caller shows the message once the lock is released.
bool OpenDevice(int handle, const char* name) {
  if (handle < 0) {
    // Every handle is open: nothing to hand out, nothing shown.
    SetScpErrno(kErrnoBadHandle);
    return true;
  }
  const std::optional<DeviceKind> kind = KindFromDeviceName(name);
  if (!kind) {
    SetScpErrno(kErrnoInvalidDevice);
    return false;
  }
  LoadModuleSettings(KindText(*kind));
  return true;
}

}  // namespace

// The handle is taken before the entry lock: reusing a handle may wait for its old session to
// end, and that wait must not hold up the opens of other host threads. Nor may the message for a
// wrong name, which waits for the user.
int __stdcall SCP_open(const char* name) {
  const int handle = TakeNextHandle();
  bool valid = true;
  {
    EntryLock lock(EntryPoint::kOpen);
    valid = Guarded(true, [&] { return OpenDevice(handle, name); });
    TraceOpen(name);
  }
  if (!valid) ShowMessage(traits::kInvalidEntryMessage);
  return handle;
}

int __stdcall SCP_openW(const wchar_t* name) {
  const int handle = TakeNextHandle();
  bool valid = true;
  {
    EntryLock lock(EntryPoint::kOpenW);
    std::string ansi;
    valid = Guarded(true, [&] {
      ansi = WideToThreadAnsi(name);
      return OpenDevice(handle, name != nullptr ? ansi.c_str() : nullptr);
    });
    TraceOpenW(ansi.c_str());
  }
  if (!valid) ShowMessage(traits::kInvalidEntryMessage);
  return handle;
}

// The lock covers the close's bookkeeping, not the wait for the session's end: a close waits for
// its own worker's step in progress, never for the workers of the handles other threads close.
int __stdcall SCP_close(int handle) {
  CScpTask* task = TaskFor(handle);
  unsigned asked = 0;
  {
    EntryLock lock(EntryPoint::kClose);
    if (task == nullptr) {
      SetScpErrno(kErrnoBadHandle);
      TraceClose(handle);
      return ResultFromErrno();
    }
    // A receive waiting on the handle ends at once; the handle may be reused by a later open.
    CloseHandleNumber(handle);
    asked = task->RequestStop();
  }
  task->AwaitSessionEnd(asked);
  // The session has ended; its thread and any completion thread are let finish leaving, so a host
  // that exits right after the close does not end the process under them.
  task->WaitForThreads(asked, kThreadExitBoundMs);
  EntryLock lock(EntryPoint::kClose);
  SetScpErrno(kErrnoNone);
  TraceClose(handle);
  return ResultFromErrno();
}

int __stdcall SCP_get_errno(void) {
  EntryLock lock(EntryPoint::kGetErrno);
  TraceGetErrno();
  return static_cast<int>(ScpErrno());
}

int __stdcall SetSinecHWnd(int handle, HWND window) {
  EntryLock lock(EntryPoint::kSetHwnd);
  // Registers nothing: notices go only to the window given with a message id.
  SetScpErrno(TaskFor(handle) != nullptr ? kErrnoNone : kErrnoBadHandle);
  TraceSetHwnd(handle, window);
  return ResultFromErrno();
}

int __stdcall SetSinecHWndMsg(int handle, HWND window, unsigned int message) {
  EntryLock lock(EntryPoint::kSetHwndMsg);
  CScpTask* task = TaskFor(handle);
  if (task == nullptr) {
    SetScpErrno(kErrnoBadHandle);
  } else {
    SetScpErrno(kErrnoNone);
    task->handle = handle;
    task->window = window;
    task->message = message;
  }
  TraceSetHwndMsg(handle, window, message);
  return ResultFromErrno();
}
