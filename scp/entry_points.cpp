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

int OpenDevice(const char* name) {
  const int handle = TakeNextHandle();
  if (handle < 0) {
    // Every handle is open: nothing to hand out, nothing shown.
    SetScpErrno(kErrnoBadHandle);
    return handle;
  }
  const std::optional<DeviceKind> kind = KindFromDeviceName(name);
  if (!kind) {
    SetScpErrno(kErrnoInvalidDevice);
    ShowMessage(traits::kInvalidEntryMessage);
  } else {
    LoadModuleSettings(KindText(*kind));
  }
  return handle;
}

}  // namespace

int __stdcall SCP_open(const char* name) {
  EntryLock lock(EntryPoint::kOpen);
  const int handle = OpenDevice(name);
  TraceOpen(name);
  return handle;
}

int __stdcall SCP_openW(const wchar_t* name) {
  EntryLock lock(EntryPoint::kOpenW);
  const std::string ansi = WideToThreadAnsi(name);
  const int handle = OpenDevice(name != nullptr ? ansi.c_str() : nullptr);
  TraceOpenW(ansi.c_str());
  return handle;
}

int __stdcall SCP_close(int handle) {
  EntryLock lock(EntryPoint::kClose);
  CScpTask* task = TaskFor(handle);
  if (task == nullptr) {
    SetScpErrno(kErrnoBadHandle);
  } else {
    // A receive waiting on the handle ends at once; the handle may be reused by a later open.
    CloseHandleNumber(handle);
    task->StopSession();
    // The session has ended; its thread and any completion thread are let finish leaving, so a host
    // that exits right after the close does not end the process under them.
    task->WaitForThreads(kThreadExitBoundMs);
    SetScpErrno(kErrnoNone);
  }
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
