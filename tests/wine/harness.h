// What the Windows tests share: the driver loaded the way the host loads it, a catcher for the
// message boxes it shows, the settings keys, and a window that counts notices.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/build_traits.h"

namespace harness {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// The driver DLL with every export the host binds, through pointers of the host's convention.
struct Driver {
  using OpenFn = int(__stdcall*)(const char*);
  using OpenWFn = int(__stdcall*)(const wchar_t*);
  using CloseFn = int(__stdcall*)(int);
  using SendFn = int(__stdcall*)(int, unsigned short, char*);
  using ReceiveFn = int(__stdcall*)(int, unsigned short, unsigned short*, unsigned short, char*);
  using GetErrnoFn = int(__stdcall*)(void);
  using SetHwndFn = int(__stdcall*)(int, HWND);
  using SetHwndMsgFn = int(__stdcall*)(int, HWND, unsigned);
  using NoArgFn = int(__stdcall*)(void);
  using RegisterFn = HRESULT(__stdcall*)(void);
  using DiagFn = int(__stdcall*)(int, int, int);

  Driver();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  FARPROC Proc(const char* name) const { return GetProcAddress(module, name); }

  HMODULE module = nullptr;
  OpenFn open = nullptr;
  OpenWFn openW = nullptr;
  CloseFn close = nullptr;
  SendFn send = nullptr;
  ReceiveFn receive = nullptr;
  GetErrnoFn get_errno = nullptr;
  SetHwndFn set_hwnd = nullptr;
  SetHwndMsgFn set_hwnd_msg = nullptr;
};

struct CaughtBox {
  std::string caption;
  std::string text;
};

// Watches for message boxes of this process, records caption and text, and presses their first
// button, so that a call that shows one returns. With dismiss_dialogs it also cancels every other
// dialog of the process as soon as it shows.
class MessageBoxCatcher {
 public:
  explicit MessageBoxCatcher(bool dismiss_dialogs = false);
  ~MessageBoxCatcher();
  std::vector<CaughtBox> Boxes();
  // Waits until at least `count` boxes were caught.
  bool WaitFor(size_t count, DWORD timeout_ms = 5000);

 private:
  void Run();
  bool dismiss_dialogs_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<CaughtBox> boxes_;
  std::vector<HWND> handled_;
  std::thread thread_;
};

// Settings keys of the logical devices, below the build's root.
std::string SettingsPath(const char* device_name);
void DeleteSinecTree();
void WriteSettings(const char* device_name, const std::vector<std::pair<std::string, std::string>>& values);
bool ReadSetting(const char* device_name, const char* value, std::string& text);

// A hidden window on the calling thread that counts the notices it is sent.
class NoticeWindow {
 public:
  // Registers the window class. Call it once before threads that make notice windows start: Wine
  // now and then fails a class registration made by several threads at the same moment (1411).
  static void RegisterClassOnce();
  NoticeWindow();
  ~NoticeWindow();
  HWND hwnd() const { return hwnd_; }
  static constexpr UINT kMessage = WM_APP + 77;
  // Pumps the thread's queue until `count` notices arrived or the time is up; the count seen.
  int WaitNotices(int count, DWORD timeout_ms);
  int notices() const { return count_; }

 private:
  static LRESULT CALLBACK Proc(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
  int count_ = 0;
};

// The test fixture most Windows tests start from: a clean SINEC tree, the driver loaded, and the
// message boxes caught.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Driver* driver() { return driver_.get(); }
  MessageBoxCatcher& boxes() { return *catcher_; }

 private:
  std::unique_ptr<MessageBoxCatcher> catcher_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace harness
