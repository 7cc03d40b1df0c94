// The export table and, in the 32-bit build, the calling convention of every export.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wine/harness.h"

namespace {

struct Export {
  const char* name;
  int args;  // 32-bit arguments the host passes
};

// Every function the driver exports; each entry appears once it works.
const std::vector<Export> kExports = {
    {"SCP_open", 1},     {"SCP_openW", 1},     {"SCP_close", 1},
    {"SCP_get_errno", 0}, {"SetSinecHWnd", 2}, {"SetSinecHWndMsg", 3},
    {"DllRegisterServer", 0}, {"DllUnregisterServer", 0}, {"DllInstall", 2},
    {"SCP_send", 3},      {"SCP_receive", 5},
    {"DllMPIDiagFkt", 3}, {"DllPPIDiagFkt", 3}, {"DllDPDiagFkt", 3},
    {"DllMPIEntryFkt", 0}, {"DllPPIEntryFkt", 0}, {"DllDPEntryFkt", 0},
};

TEST(Exports, EveryExportIsThereUndecorated) {
  harness::Driver driver;
  ASSERT_NE(driver.module, nullptr);
  for (const Export& e : kExports) EXPECT_NE(driver.Proc(e.name), nullptr) << e.name;
}

#if !TALVO_BUILD_64
// Calls fn with five pushed arguments and returns how many bytes of them are still on the stack:
// a __stdcall function of n arguments leaves 20 - 4n, a __cdecl one all 20.
int BytesLeftOnStack(FARPROC fn, const uint32_t (&a)[5]) {
  uintptr_t di = reinterpret_cast<uintptr_t>(fn);  // in: the function; out: the bytes left
  uintptr_t cx = reinterpret_cast<uintptr_t>(a);
  uintptr_t ax, dx, si;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "pushl 16(%%ecx)\n\tpushl 12(%%ecx)\n\tpushl 8(%%ecx)\n\tpushl 4(%%ecx)\n\tpushl (%%ecx)\n\t"
      "call *%%edi\n\t"
      "movl %%esi, %%edi\n\tsubl %%esp, %%edi\n\tmovl %%esi, %%esp\n\t"
      : "+D"(di), "+c"(cx), "=a"(ax), "=d"(dx), "=S"(si)
      :
      : "memory", "cc");
  return static_cast<int>(di);
}

TEST(Exports, EveryExportRemovesItsOwnArguments) {
  harness::Driver driver;
  ASSERT_NE(driver.module, nullptr);
  static char name[] = "Nothing";
  static wchar_t wname[] = L"Nothing";
  static char buffer[600];
  static unsigned short length;
  // The invalid names and the diagnosis entries show their message; the configuration entries
  // open their dialogs (or close them after the message, with no settings key).
  harness::DeleteSinecTree();
  harness::MessageBoxCatcher catcher(true);
  for (const Export& e : kExports) {
    FARPROC fn = driver.Proc(e.name);
    ASSERT_NE(fn, nullptr) << e.name;
    // Harmless arguments: an out-of-range handle where a handle comes first.
    uint32_t args[5] = {9999, 0, 0, 0, 0};
    const std::string n = e.name;
    if (n == "SCP_open") args[0] = reinterpret_cast<uintptr_t>(name);
    if (n == "SCP_openW") args[0] = reinterpret_cast<uintptr_t>(wname);
    if (n == "SCP_receive") {
      args[2] = reinterpret_cast<uintptr_t>(&length);
      args[3] = sizeof buffer;
      args[4] = reinterpret_cast<uintptr_t>(buffer);
    }
    if (n == "SCP_send") args[2] = reinterpret_cast<uintptr_t>(buffer);
    EXPECT_EQ(BytesLeftOnStack(fn, args), 20 - 4 * e.args) << e.name;
  }
}
#endif

}  // namespace
