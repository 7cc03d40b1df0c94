// installer_probe: what the installer tests need from inside Windows.
//
//   installer_probe watch COMMAND_LINE       runs the command, lists every visible top-level window
//                                            any other process shows meanwhile (and closes it, so
//                                            that a box cannot hold the run), exits with the
//                                            command's exit code (124 when it did not end in 180 s)
//   installer_probe hold DLL SECONDS         loads the driver by that name as a host does, prints
//                                            where it was found, keeps it loaded for SECONDS
//   installer_probe lock-key KEY | unlock-key KEY
//                                            denies (or allows again) creating subkeys and values
//                                            below HKLM\KEY in the 32-bit registry view
//   installer_probe pages DIRECTORY COMMAND_LINE
//                                            runs an interactive installer, saves each page as
//                                            DIRECTORY\installer-N.bmp and presses Next until it
//                                            ends, and each message box as message-N.bmp (then
//                                            OK)
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "tools/gwsim/maintenance/ui_bot.h"

namespace {

std::string WindowText(HWND h) {
  wchar_t text[1024] = {};
  GetWindowTextW(h, text, 1024);
  return uibot::Utf8(text);
}

std::string ClassOf(HWND h) {
  wchar_t name[128] = {};
  GetClassNameW(h, name, 128);
  return uibot::Utf8(name);
}

struct TopLevel {
  DWORD skip_pid;  // this process
  DWORD only_pid;  // 0: any other process
  std::vector<HWND> found;
};

BOOL CALLBACK CollectTopLevel(HWND h, LPARAM lp) {
  auto* search = reinterpret_cast<TopLevel*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != search->skip_pid && (search->only_pid == 0 || pid == search->only_pid) && IsWindowVisible(h))
    search->found.push_back(h);
  return TRUE;
}

std::vector<HWND> VisibleWindows(DWORD only_pid) {
  TopLevel search{GetCurrentProcessId(), only_pid, {}};
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The command line after the first `skip` arguments, as the user typed it; a single argument is
// taken as the whole command line (so that quotes inside it reach the command as they are).
std::wstring CommandLineAfter(int skip) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args != nullptr && count == skip + 1) {
    std::wstring line = args[skip];
    LocalFree(args);
    return line;
  }
  if (args != nullptr) LocalFree(args);
  const wchar_t* p = GetCommandLineW();
  for (int i = 0; i < skip; ++i) {
    bool quoted = false;
    while (*p == L' ' || *p == L'\t') ++p;
    for (; *p != 0 && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') quoted = !quoted;
    }
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

bool Start(std::wstring line, PROCESS_INFORMATION* pi) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi)) {
    std::printf("cannot start the command (error %lu)\n", GetLastError());
    return false;
  }
  return true;
}

int ExitCodeOf(const PROCESS_INFORMATION& pi) {
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int Watch(const std::wstring& line) {
  PROCESS_INFORMATION pi = {};
  if (!Start(line, &pi)) return 125;
  std::vector<HWND> seen;
  const ULONGLONG deadline = GetTickCount64() + 180000;
  for (;;) {
    const bool ended = WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0;
    for (HWND h : VisibleWindows(0)) {
      bool known = false;
      for (HWND s : seen) known = known || s == h;
      if (known) continue;
      seen.push_back(h);
      std::string text = WindowText(h);
      if (HWND message = GetDlgItem(h, 0xFFFF)) text += " | " + WindowText(message);
      std::printf("window: [%s] %s\n", ClassOf(h).c_str(), text.c_str());
      std::fflush(stdout);
      PostMessageW(h, WM_CLOSE, 0, 0);
    }
    if (ended) break;
    if (GetTickCount64() > deadline) {
      std::printf("the command did not end within 180 s\n");
      TerminateProcess(pi.hProcess, 124);
      WaitForSingleObject(pi.hProcess, 5000);
      break;
    }
  }
  const int code = ExitCodeOf(pi);
  std::printf("exit code: %d\nwindows: %u\n", code, static_cast<unsigned>(seen.size()));
  return code;
}

int Hold(const char* dll, int seconds) {
  HMODULE module = LoadLibraryA(dll);
  if (module == nullptr) {
    std::printf("cannot load %s (error %lu)\n", dll, GetLastError());
    return 1;
  }
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  std::printf("loaded %s\n", path);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  return 0;
}

int SetKeyLock(const std::string& key, bool locked) {
  HKEY handle = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            READ_CONTROL | WRITE_DAC | KEY_WOW64_32KEY, nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) {
    std::printf("cannot open HKLM\\%s (error %ld)\n", key.c_str(), rc);
    return 1;
  }
  // KA: all access; the deny entry takes "create subkey" (0x4) and "set value" (0x2) away.
  const char* sddl = locked ? "D:(D;;0x6;;;WD)(A;;KA;;;WD)" : "D:(A;;KA;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr);
  rc = RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, sd);
  LocalFree(sd);
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) std::printf("cannot set the key's access list (error %ld)\n", rc);
  return rc == ERROR_SUCCESS ? 0 : 1;
}

// ---- Pictures of the installer's pages ----

// The installer's main window: a visible dialog of the installer process with a Next button.
HWND InstallerWindow(DWORD pid) {
  for (HWND h : VisibleWindows(pid)) {
    if (ClassOf(h) == "#32770" && GetDlgItem(h, IDOK) != nullptr && GetDlgItem(h, IDCANCEL) != nullptr &&
        GetDlgItem(h, 0xFFFF) == nullptr)
      return h;
  }
  return nullptr;
}

// The page shown inside the main window: its visible child dialog.
HWND CurrentPage(HWND main) {
  for (HWND child = GetWindow(main, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    if (ClassOf(child) == "#32770" && IsWindowVisible(child)) return child;
  }
  return nullptr;
}

// A message box of the installer, if one shows.
HWND InstallerMessageBox(DWORD pid) {
  for (HWND h : VisibleWindows(pid)) {
    if (ClassOf(h) == "#32770" && GetDlgItem(h, 0xFFFF) != nullptr) return h;
  }
  return nullptr;
}

int Pages(const std::string& directory, const std::wstring& line) {
  PROCESS_INFORMATION pi = {};
  if (!Start(line, &pi)) return 125;
  HWND last_page = nullptr;
  int pages = 0;
  int messages = 0;
  bool ok = true;
  auto save = [&](HWND window, const std::string& name) {
    const std::string path = directory + "\\" + name + ".bmp";
    const bool written = uibot::SaveWindowBitmap(window, path);
    std::printf("%s %s: %s\n", written ? "saved" : "FAILED", path.c_str(), WindowText(window).c_str());
    std::fflush(stdout);
    ok = ok && written;
  };
  while (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
    HWND main = nullptr;
    HWND page = nullptr;
    HWND box = nullptr;
    // A message box, or the next page: a new child dialog with the Next button enabled (the files
    // page enables it once the installation is done).
    // After a message, a setup that stopped shows no further page: it is ended after 10 s.
    const bool turned = uibot::WaitUntil(
        [&] {
          box = InstallerMessageBox(pi.dwProcessId);
          if (box != nullptr) return true;
          main = InstallerWindow(pi.dwProcessId);
          page = main != nullptr ? CurrentPage(main) : nullptr;
          return page != nullptr && page != last_page && IsWindowEnabled(GetDlgItem(main, IDOK));
        },
        messages > 0 ? 10000 : 60000);
    if (!turned) {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_TIMEOUT) break;
      std::printf(messages > 0 ? "no page after the message: ending the setup\n"
                               : "no next page within 60 s\n");
      ok = ok && messages > 0;
      TerminateProcess(pi.hProcess, 124);
      break;
    }
    Sleep(500);  // the window's own painting, the progress bar's last step
    if (box != nullptr) {
      save(box, "message-" + std::to_string(++messages));
      std::printf("message: %s\n", WindowText(GetDlgItem(box, 0xFFFF)).c_str());
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      uibot::WaitGone(box);
      continue;
    }
    last_page = page;
    save(main, "installer-" + std::to_string(++pages));
    uibot::Click(main, IDOK);
  }
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 124);
    ok = false;
  }
  const int code = ExitCodeOf(pi);
  std::printf("exit code: %d, %d pages, %d messages\n", code, pages, messages);
  return ok && code == 0 ? 0 : 1;
}

int Usage() {
  std::fputs(
      "usage: installer_probe watch COMMAND_LINE | hold DLL SECONDS | lock-key KEY | unlock-key KEY |\n"
      "       pages DIRECTORY COMMAND_LINE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "watch") return Watch(CommandLineAfter(2));
  if (command == "hold" && argc == 4) return Hold(argv[2], std::atoi(argv[3]));
  if (command == "lock-key" && argc == 3) return SetKeyLock(argv[2], true);
  if (command == "unlock-key" && argc == 3) return SetKeyLock(argv[2], false);
  if (command == "pages" && argc >= 4) return Pages(argv[2], CommandLineAfter(3));
  return Usage();
}
