#include "scp/completion.h"

#include <windows.h>

#include "runtime/app.h"
#include "runtime/message_box.h"
#include "scp/handles.h"

namespace {

DWORD WINAPI CompletionThread(LPVOID parameter) {
  auto* task = static_cast<CScpTask*>(parameter);
  DWORD code = 0;
  if (task == nullptr) {
    ShowMessage(IDS_FDL_START_ERROR);
    SetScpErrno(kErrnoNoRecord);
    code = static_cast<DWORD>(-1);
  } else {
    // Posted, never sent: the host's thread may be inside an SCP call right now.
    PostMessageW(task->window, task->message, 0, 0);
  }
  FreeLibraryAndExitThread(DriverModule(), code);
  return code;
}

}  // namespace

void StartCompletionThread(CScpTask* task) {
  if (task != nullptr) {
    task->StartThread(CompletionThread);
  } else {
    StartDriverThread(CompletionThread, nullptr);
  }
}
