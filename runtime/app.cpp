#include "runtime/app.h"

#include <winsock2.h>

#include "runtime/build_traits.h"
#include "runtime/entry_locks.h"
#include "runtime/text.h"
#include "runtime/trace.h"

namespace {
HINSTANCE g_module = nullptr;
bool g_sockets_started = false;
CVelmoraApp theApp;
void (*g_unload_action)() = nullptr;

constexpr UINT kSocketsFailedString = 101;
}  // namespace

HINSTANCE DriverModule() { return g_module; }

void AtUnload(void (*action)()) noexcept { g_unload_action = action; }

BOOL CVelmoraApp::InitInstance() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    MessageBoxW(nullptr, Utf8ToWide(LoadUiText(kSocketsFailedString)).c_str(),
                Utf8ToWide(traits::kModuleName).c_str(), MB_OK);
    return FALSE;
  }
  g_sockets_started = true;
  CreateEntryMutexes();
  TraceChannelOpen();
  return TRUE;
}

int CVelmoraApp::ExitInstance() {
  TraceChannelClose();
  CloseEntryMutexes();
  if (g_sockets_started) WSACleanup();
  g_sockets_started = false;
  return 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_module = instance;
      DisableThreadLibraryCalls(instance);
      if (!theApp.InitInstance()) {
        theApp.ExitInstance();
        return FALSE;
      }
      return TRUE;
    case DLL_PROCESS_DETACH:
      // Unloaded by FreeLibrary while the host lives on: a receive still waiting in the library
      // must leave before the code goes. At process exit the other threads are gone already.
      if (reserved == nullptr && g_unload_action != nullptr) g_unload_action();
      theApp.ExitInstance();
      return TRUE;
    default:
      return TRUE;
  }
}
