#include "runtime/driver_thread.h"

namespace {
// A worker or completion thread needs a few KB of stack. Asking for little address space matters
// in a 32-bit host, where every thread's reserve (often 1 MB by the host's default) comes out of
// 2 GB: 32 sessions with their threads would otherwise take a tenth of it.
constexpr SIZE_T kStackReserve = SIZE_T{256} * 1024;
}  // namespace

bool StartDriverThread(LPTHREAD_START_ROUTINE procedure, void* parameter, HANDLE* kept) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(procedure), &self);
  HANDLE thread =
      CreateThread(nullptr, kStackReserve, procedure, parameter, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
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
