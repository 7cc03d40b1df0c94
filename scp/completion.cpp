#include "scp/completion.h"

#include <windows.h>

#include "runtime/app.h"
#include "runtime/driver_thread.h"
#include "runtime/message_box.h"
#include "scp/handles.h"

namespace {

// How often and how long a completion thread tries again to post a notice the queue refused: the
// queue has room again as soon as the host's thread takes a few messages.
constexpr DWORD kRetryMs = 50;
constexpr int kRetries = 1200;  // a minute; after that the handle's next notice posts it

enum class Posted { kYes, kRefused, kNoWindow };

Posted Post(CScpTask* task) {
  const HWND window = task->window;
  const UINT message = task->message;
  if (window == nullptr || message == 0) return Posted::kNoWindow;
  if (PostMessageW(window, message, 0, 0)) return Posted::kYes;
  // A window that is gone never takes it; a live one whose queue is full does, later.
  return IsWindow(window) ? Posted::kRefused : Posted::kNoWindow;
}

DWORD WINAPI CompletionThread(LPVOID parameter) {
  auto* task = static_cast<CScpTask*>(parameter);
  DWORD code = 0;
  if (task == nullptr) {
    ShowMessage(IDS_FDL_START_ERROR);
    SetScpErrno(kErrnoNoRecord);
    code = static_cast<DWORD>(-1);
  } else if (!NotifyHost(task)) {
    // The queue refused the notice: tried again until it goes or the handle is closed. Posted,
    // never sent: the host's thread may be inside an SCP call right now.
    const unsigned closes = task->closes;
    for (int i = 0; i < kRetries && task->closes == closes; ++i) {
      Sleep(kRetryMs);
      if (PostOwedNotices(task)) break;
    }
  }
  FreeLibraryAndExitThread(DriverModule(), code);
  return code;
}

}  // namespace

bool PostOwedNotices(CScpTask* task) {
  int owed = task->owed_notices;
  while (owed > 0) {
    // Claimed before the post, so that two threads posting owed notices post each only once.
    if (!task->owed_notices.compare_exchange_weak(owed, owed - 1)) continue;
    const Posted posted = Post(task);
    if (posted == Posted::kRefused) {
      ++task->owed_notices;
      return false;
    }
    if (posted == Posted::kNoWindow) {
      task->owed_notices = 0;
      return true;
    }
    owed = task->owed_notices;
  }
  return true;
}

bool NotifyHost(CScpTask* task) {
  // Notices keep their order: owed ones go first.
  const bool owed_posted = PostOwedNotices(task);
  if (owed_posted) {
    const Posted posted = Post(task);
    if (posted != Posted::kRefused) return true;
  }
  ++task->owed_notices;
  return false;
}

void StartCompletionThread(CScpTask* task) {
  if (task == nullptr) {
    StartDriverThread(CompletionThread, nullptr);
    return;
  }
  if (!task->StartThread(CompletionThread)) NotifyHost(task);
}
