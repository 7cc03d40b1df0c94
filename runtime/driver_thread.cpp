#include "runtime/driver_thread.h"

bool StartDriverThread(LPTHREAD_START_ROUTINE procedure, void* parameter, HANDLE* kept) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(procedure), &self);
  HANDLE thread = CreateThread(nullptr, 0, procedure, parameter, 0, nullptr);
  if (thread == nullptr) {
    if (self != nullptr) FreeLibrary(self);
    return false;
  }
  if (kept != nullptr) {
    *kept = thread;
  } else {
    CloseHandle(thread);
  }
  return true;
}
