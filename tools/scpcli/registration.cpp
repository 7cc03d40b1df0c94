#include "tools/scpcli/registration.h"

#include <windows.h>

#include <cstdio>
#include <thread>

#include "tools/common/driver_loader.h"
#include "tools/scpcli/options.h"

namespace scpcli {
namespace {

constexpr DWORD kBoxWaitMs = 15000;

BOOL CALLBACK FindVisibleDialog(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (IsWindowVisible(window) && lstrcmpW(name, L"#32770") == 0) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// Waits for the message box of thread `thread`, keeps its caption and text, and presses OK.
void CloseMessageBox(DWORD thread, std::wstring* caption, std::wstring* text) {
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kBoxWaitMs; Sleep(20)) {
    HWND box = nullptr;
    EnumThreadWindows(thread, FindVisibleDialog, reinterpret_cast<LPARAM>(&box));
    if (box == nullptr) continue;
    *caption = WindowText(box);
    *text = WindowText(GetDlgItem(box, 0xFFFF));  // the static text of a message box
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return;
  }
}

}  // namespace

int RegisterDriver(const std::string& path) {
  HMODULE dll = talvo_tools::LoadDriverDll(path);
  if (dll == nullptr) {
    std::fprintf(stderr, "scpcli: cannot load the driver %s (Windows error %lu)\n", path.c_str(),
                 GetLastError());
    return kExitFailure;
  }
  using RegisterFn = HRESULT(__stdcall*)(void);
  auto register_server =
      reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
  if (register_server == nullptr) {
    std::fprintf(stderr, "scpcli: the driver %s has no export DllRegisterServer\n", path.c_str());
    return kExitFailure;
  }
  std::wstring caption;
  std::wstring text;
  std::thread bot(CloseMessageBox, GetCurrentThreadId(), &caption, &text);
  HRESULT result = register_server();
  bot.join();
  std::printf("DllRegisterServer returned %ld\n", static_cast<long>(result));
  if (!text.empty())
    std::printf("the driver's message box: [%s] %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
  return result == S_OK ? kExitOk : kExitFailure;
}

}  // namespace scpcli
