/*
 * Support code for the Windows driver tests: UTF-8/UTF-16 conversion, a Driver that loads the DLL
 * and binds its exports by name, a thread that polls this process's top-level dialogs and presses
 * their buttons, helpers for the device settings keys under HKEY_LOCAL_MACHINE, and a message-only
 * window that counts one private message. DriverTest ties these together. SetUp clears the
 * settings tree, starts the catcher and then loads the driver. TearDown undoes this in reverse, so
 * a box the driver shows while loading or unloading is pressed instead of blocking the test.
 */
#include "tests/wine/harness.h"

#include <cwchar>

namespace harness {

std::wstring Wide(const std::string& utf8) {
  // The first call only measures. With a length of -1 the count includes the terminating null, so
  // "ab" gives n = 3 and a string of 2 characters; on failure n is 0 and the result is empty.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  // The second call writes the n characters, terminator included, into the string sized above; an
  // empty input (n = 1) skips it.
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  return w;
}

std::string Utf8(const std::wstring& wide) {
  // Same measure-then-fill scheme as Wide, in the other direction.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

Driver::Driver() {
  module = LoadLibraryA(TALVO_DLL_FILE);
  // When the DLL cannot be loaded, every function pointer stays null; callers check module first.
  if (module == nullptr) return;
  // A missing export leaves only its own pointer null, since GetProcAddress returns null for an
  // unknown name.
  open = reinterpret_cast<OpenFn>(Proc("SCP_open"));
  openW = reinterpret_cast<OpenWFn>(Proc("SCP_openW"));
  close = reinterpret_cast<CloseFn>(Proc("SCP_close"));
  send = reinterpret_cast<SendFn>(Proc("SCP_send"));
  receive = reinterpret_cast<ReceiveFn>(Proc("SCP_receive"));
  get_errno = reinterpret_cast<GetErrnoFn>(Proc("SCP_get_errno"));
  set_hwnd = reinterpret_cast<SetHwndFn>(Proc("SetSinecHWnd"));
  set_hwnd_msg = reinterpret_cast<SetHwndMsgFn>(Proc("SetSinecHWndMsg"));
}

Driver::~Driver() {
  if (module != nullptr) FreeLibrary(module);
}

namespace {

// Passed through the LPARAM of EnumWindows: the process to match and the windows found.
struct Search {
  DWORD pid;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectBoxes(HWND h, LPARAM lp) {
  auto* search = reinterpret_cast<Search*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(h, cls, 64);
  // Only visible top-level windows of this process with the dialog class "#32770" are kept;
  // message boxes and driver dialogs both match, and Run tells them apart.
  if (pid == search->pid && IsWindowVisible(h) && wcscmp(cls, L"#32770") == 0) search->found.push_back(h);
  return TRUE;
}

std::string WindowText(HWND h) {
  wchar_t text[2048] = {};
  // Text longer than 2047 characters is cut off.
  GetWindowTextW(h, text, 2048);
  return Utf8(text);
}

}  // namespace

namespace {
// Wine loads the display driver on first use. If the catcher's thread did that while the test
// thread loads the driver (whose imports start comctl32 under the loader lock), the two could
// wait on each other: both are loaded here first, before any thread starts.
bool PreloadUser() {
  LoadLibraryW(L"comctl32.dll");
  GetDesktopWindow();
  // Returns true so the call can sit in the catcher's member initializer, which runs before
  // thread_ starts.
  return true;
}
}  // namespace

MessageBoxCatcher::MessageBoxCatcher(bool dismiss_dialogs)
    : dismiss_dialogs_(PreloadUser() && dismiss_dialogs), thread_([this] { Run(); }) {}

MessageBoxCatcher::~MessageBoxCatcher() {
  // Run checks stop_ once per pass, so join can wait for one enumeration plus its 20 ms sleep.
  stop_ = true;
  thread_.join();
}

void MessageBoxCatcher::Run() {
  while (!stop_) {
    Search search{GetCurrentProcessId(), {}};
    EnumWindows(CollectBoxes, reinterpret_cast<LPARAM>(&search));
    for (HWND box : search.found) {
      // A message box has its text in the static control 0xFFFF; dialogs of the driver do not.
      HWND text = GetDlgItem(box, 0xFFFF);
      if (text == nullptr) {
        if (dismiss_dialogs_) PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        bool seen = false;
        // A box that stays open is found again on later passes; handled_ keeps it to one record
        // while its button is pressed again each pass.
        for (HWND h : handled_) seen = seen || h == box;
        if (!seen) {
          handled_.push_back(box);
          boxes_.push_back({WindowText(box), WindowText(text)});
        }
      }
      // OK is preferred and Cancel pressed when there is no OK; posting keeps the catcher from
      // blocking on the box's own thread.
      HWND button = GetDlgItem(box, IDOK);
      if (button == nullptr) button = GetDlgItem(box, IDCANCEL);
      if (button != nullptr)
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    }
    Sleep(20);
  }
}

std::vector<CaughtBox> MessageBoxCatcher::Boxes() {
  std::lock_guard<std::mutex> guard(lock_);
  return boxes_;
}

bool MessageBoxCatcher::WaitFor(size_t count, DWORD timeout_ms) {
  // The unsigned subtraction keeps the elapsed time right when the tick count wraps.
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < timeout_ms; Sleep(10)) {
    if (Boxes().size() >= count) return true;
  }
  // One last look after the time ran out.
  return Boxes().size() >= count;
}

std::string SettingsPath(const char* device_name) {
  // The root must end with a separator, since the subkey is appended directly.
  return std::string(traits::kSinecRoot) + "LogDevices\\" + device_name + "\\";
}

void DeleteSinecTree() {
  std::string root(traits::kSinecRoot);
  // Drops that trailing separator so the root can name a key.
  root.pop_back();
  // The tree call removes subkeys and values, the key call the key itself; failures, such as a
  // tree that does not exist, are ignored.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, root.c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, root.c_str());
}

void WriteSettings(const char* device_name, const std::vector<std::pair<std::string, std::string>>& values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SettingsPath(device_name).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, text] : values) {
    // The size counts the terminating null.
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
  }
  RegCloseKey(key);
}

bool ReadSetting(const char* device_name, const char* value, std::string& text) {
  char buffer[1024] = {};
  // One byte less than the buffer keeps a zero at its end even when the stored data has no
  // terminator.
  DWORD size = sizeof buffer - 1;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SettingsPath(device_name).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  const LONG rc = RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  // Also false when the value does not fit the buffer; the value's type is not checked.
  if (rc != ERROR_SUCCESS) return false;
  text = buffer;
  return true;
}

namespace {
constexpr const wchar_t* kNoticeClass = L"TalvoNoticeWindow";
}

void NoticeWindow::RegisterClassOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kNoticeClass;
    RegisterClassW(&wc);
  });
}

NoticeWindow::NoticeWindow() {
  RegisterClassOnce();
  // HWND_MESSAGE gives a message-only window owned by the calling thread, which must pump its
  // queue for notices to be counted.
  hwnd_ = CreateWindowExW(0, kNoticeClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  // Set only after creation, so messages sent during CreateWindowExW find no pointer; Proc checks
  // for null.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

NoticeWindow::~NoticeWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

LRESULT CALLBACK NoticeWindow::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMessage) {
    auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    // Only kMessage with both parameters zero counts as a notice.
    if (self != nullptr && wp == 0 && lp == 0) ++self->count_;
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

int NoticeWindow::WaitNotices(int count, DWORD timeout_ms) {
  const DWORD t0 = GetTickCount();
  while (count_ < count && GetTickCount() - t0 < timeout_ms) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (count_ >= count) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  // May exceed count if more notices came in the same pump.
  return count_;
}

void DriverTest::SetUp() {
  PreloadUser();
  DeleteSinecTree();
  // The catcher runs before the driver loads, so a box shown while loading is caught.
  catcher_ = std::make_unique<MessageBoxCatcher>();
  driver_ = std::make_unique<Driver>();
  ASSERT_NE(driver_->module, nullptr) << "cannot load " << TALVO_DLL_FILE;
}

void DriverTest::TearDown() {
  // The driver unloads while the catcher still runs; the tree is cleared again for the next test.
  driver_.reset();
  catcher_.reset();
  DeleteSinecTree();
}

}  // namespace harness
