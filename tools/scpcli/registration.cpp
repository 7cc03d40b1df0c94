/*
 * Runs a driver's DllRegisterServer while a second thread watches the calling thread for the
 * message box the driver shows, keeps its caption and text, and dismisses it. RegisterDriver
 * starts the watcher before the call and joins it afterwards, so the strings are read only after
 * the watcher has finished writing them.
 */
#include "tools/scpcli/registration.h"

#include <windows.h>

#include <thread>

#include "tools/common/driver_loader.h"
#include "tools/scpcli/console.h"
#include "tools/scpcli/options.h"

namespace scpcli {
namespace {

constexpr DWORD kBoxWaitMs = 15000;

// Enumeration callback that stores the first visible window of the standard dialog class through
// `found`; returning FALSE ends EnumThreadWindows early.
BOOL CALLBACK FindVisibleDialog(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (IsWindowVisible(window) && lstrcmpW(name, L"#32770") == 0) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// Waits for the message box of thread `thread`, keeps its caption and text, and presses OK.
void CloseMessageBox(DWORD thread, std::wstring* caption, std::wstring* text) {
  // Polls every 20 ms for up to kBoxWaitMs; if no box appears in that time, the thread ends
  // without touching the strings.
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kBoxWaitMs; Sleep(20)) {
    HWND box = nullptr;
    EnumThreadWindows(thread, FindVisibleDialog, reinterpret_cast<LPARAM>(&box));
    if (box == nullptr) continue;
    *caption = WindowText(box);
    *text = WindowText(GetDlgItem(box, 0xFFFF));  // the static text of a message box
    // The message is posted rather than sent, so the box's modal loop on the registering thread
    // picks it up, and register_server() can then return.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return;
  }
}

}  // namespace

int RegisterDriver(const std::string& path, Lang lang) {
  HMODULE dll = talvo_tools::LoadDriverDll(path);
  if (dll == nullptr) {
    const DWORD error = GetLastError();
    Complain(
        Fmt(L(lang, "cannot load the driver {0} (Windows error {1})", "无法加载驱动 {0}（Windows 错误 {1}）"),
            {path, std::to_string(error)}));
    return kExitFailure;
  }
  using RegisterFn = HRESULT(__stdcall*)(void);
  auto register_server =
      reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
  if (register_server == nullptr) {
    Complain(
        Fmt(L(lang, "the driver {0} has no export DllRegisterServer", "驱动 {0} 没有导出 DllRegisterServer"),
            {path}));
    return kExitFailure;
  }
  std::wstring caption;
  std::wstring text;
  std::thread bot(CloseMessageBox, GetCurrentThreadId(), &caption, &text);
  HRESULT result = register_server();
  // When the driver shows no box, join returns only after the watcher's kBoxWaitMs wait has run
  // out.
  bot.join();
  Say(Fmt(L(lang, "DllRegisterServer returned {0}", "DllRegisterServer 返回 {0}"),
          {std::to_string(static_cast<long>(result))}));
  if (!text.empty()) {
    Say(Fmt(L(lang, "the driver's message box: [{0}] {1}", "驱动的消息框：[{0}] {1}"),
            {Utf8(caption), Utf8(text)}));
  }
  return result == S_OK ? kExitOk : kExitFailure;
}

}  // namespace scpcli
