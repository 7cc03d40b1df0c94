#include "tools/scpcli/driver_link.h"

#include <algorithm>

#include "scp/core/request_block.h"
#include "tools/common/driver_loader.h"
#include "tools/scpcli/console.h"

namespace scpcli {
namespace {

constexpr UINT kNoticeMessage = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"scpcli notices";

// Notices counted since the last WaitNotice; the window lives on the main thread, which is the
// only one that reads this.
int g_notices = 0;

LRESULT CALLBACK NoticeWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kNoticeMessage) {
    ++g_notices;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND CreateNoticeWindow() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = NoticeWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);
  return CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

template <typename Fn>
bool Find(HMODULE dll, const char* name, Fn* fn, const std::string& path, Lang lang, std::string* error) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (*fn == nullptr)
    *error = Fmt(L(lang, "the driver {0} has no export {1}", "驱动 {0} 没有导出 {1}"), {path, name});
  return *fn != nullptr;
}

}  // namespace

DriverLink::~DriverLink() {
  Close();
  if (window_ != nullptr) DestroyWindow(window_);
  // The DLL stays loaded until the process ends: its threads may still be on their way out.
}

bool DriverLink::Load(const std::string& path, std::string* error) {
  dll_ = talvo_tools::LoadDriverDll(path);
  if (dll_ == nullptr) {
    const DWORD windows_error = GetLastError();
    *error = Fmt(
        L(lang_, "cannot load the driver {0} (Windows error {1})", "无法加载驱动 {0}（Windows 错误 {1}）"),
        {path, std::to_string(windows_error)});
    return false;
  }
  return Find(dll_, "SCP_open", &open_, path, lang_, error) &&
         Find(dll_, "SCP_send", &send_, path, lang_, error) &&
         Find(dll_, "SCP_receive", &receive_, path, lang_, error) &&
         Find(dll_, "SCP_close", &close_, path, lang_, error) &&
         Find(dll_, "SCP_get_errno", &errno_, path, lang_, error) &&
         Find(dll_, "SetSinecHWndMsg", &register_, path, lang_, error);
}

bool DriverLink::Open(const std::string& device, Notices notices, std::string* error) {
  notices_ = notices;
  if (notices_ == Notices::kWindow) {
    window_ = CreateNoticeWindow();
    if (window_ == nullptr) {
      const DWORD windows_error = GetLastError();
      *error = Fmt(L(lang_, "cannot create the notice window (Windows error {0})",
                     "无法创建通知窗口（Windows 错误 {0}）"),
                   {std::to_string(windows_error)});
      return false;
    }
  }
  handle_ = open_(Ansi(device).c_str());
  int e = errno_();
  if (e == 4865) {
    *error = Fmt(
        L(lang_, "the driver does not serve a logical device named '{0}'", "驱动不提供名为“{0}”的逻辑设备"),
        {device});
    return false;
  }
  if (notices_ == Notices::kWindow && register_(handle_, window_, kNoticeMessage) != 0) {
    *error = Fmt(L(lang_, "SetSinecHWndMsg refused handle {0} (errno {1})",
                   "SetSinecHWndMsg 拒绝了句柄 {0}（errno {1}）"),
                 {std::to_string(handle_), std::to_string(errno_())});
    return false;
  }
  return true;
}

void DriverLink::Send(const CMsgNode& request) {
  CMsgNode copy = request;  // SCP_send takes a non-const block
  send_(handle_, copy.length, reinterpret_cast<char*>(copy.block));
}

void DriverLink::Close() {
  if (handle_ >= 0 && close_ != nullptr) close_(handle_);
  handle_ = -1;
}

DriverLink::Next DriverLink::Receive(int timeout_ms) {
  if (notices_ == Notices::kNone) return ReceiveWaiting(timeout_ms);
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  Next next;
  for (;;) {
    if (!received_.empty()) {
      next.what = Next::What::kBlock;
      next.block = received_.front();
      received_.pop_front();
      return next;
    }
    if (!WaitNotice(deadline)) {
      next.what = Next::What::kTimeout;
      return next;
    }
    if (!Drain(&next.error_number)) {
      next.what = Next::What::kDriverError;
      return next;
    }
  }
}

bool DriverLink::WaitNotice(ULONGLONG deadline) {
  PumpUntil(deadline, true);
  if (g_notices == 0) return false;
  g_notices = 0;
  return true;
}

void DriverLink::Pause(int ms) {
  if (notices_ == Notices::kNone) {
    Sleep(static_cast<DWORD>(ms));  // no window, so nothing to handle meanwhile
    return;
  }
  PumpUntil(GetTickCount64() + static_cast<ULONGLONG>(ms), false);
}

void DriverLink::PumpUntil(ULONGLONG deadline, bool stop_on_notice) {
  for (;;) {
    MSG msg;
    // Also runs the notices that the 32-bit driver sends synchronously from its threads.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (stop_on_notice && g_notices > 0) return;
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

bool DriverLink::Drain(unsigned* error_number) {
  bool got = false;
  for (;;) {
    char buffer[kBlockSize] = {};
    unsigned short length = 0;
    int result = receive_(handle_, 0, &length, sizeof buffer, buffer);
    if (length == 0) {
      // A notice whose block an earlier drain already took is no failure; a module query that
      // failed leaves nothing (or an empty block) and an error number.
      if (got || result == 0) return true;
      *error_number = static_cast<unsigned>(errno_());
      return false;
    }
    received_.emplace_back(length > kBlockSize ? static_cast<uint16_t>(kBlockSize) : length, buffer);
    got = true;
  }
}

DriverLink::Next DriverLink::ReceiveWaiting(int timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  Next next;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return next;  // kTimeout
    // The driver waits up to 65535 ms per call; a longer --timeout takes several calls. A call
    // that comes back empty before its time (nothing was queued) is asked again for the rest.
    const unsigned short wait = static_cast<unsigned short>(std::min<ULONGLONG>(deadline - now, 0xFFFF));
    char buffer[kBlockSize] = {};
    unsigned short length = 0;
    const int result = receive_(handle_, wait, &length, sizeof buffer, buffer);
    if (length > 0) {
      next.what = Next::What::kBlock;
      next.block = CMsgNode(length > kBlockSize ? static_cast<uint16_t>(kBlockSize) : length, buffer);
      return next;
    }
    if (result != 0) {
      // An empty block and an error number (a module query that failed), or a failed query that
      // queued nothing.
      next.what = Next::What::kDriverError;
      next.error_number = static_cast<unsigned>(errno_());
      return next;
    }
  }
}

}  // namespace scpcli
