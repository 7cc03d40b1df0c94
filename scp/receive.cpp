// SCP_receive: the next completed block of a handle, answers of SCP_send itself first. A handle
// without a notice window (a client that never registered one) gets a waiting receive: with
// nothing queued the call waits up to its timeout for the next block of that handle.
#include <atomic>
#include <cstring>

#include "runtime/app.h"
#include "runtime/trace.h"
#include "scp/handles.h"
#include "scp/scp_api.h"

namespace {

CMsgNode g_receive_node;  // guarded by the SCP_receive mutex

std::atomic<bool> g_waits_ended{false};
std::atomic<int> g_waiting{0};  // receives that may wait, for the whole call

enum class Taken { kBlock, kTooSmall, kNothing };

// Under the SCP_receive mutex: the next block of the handle into the receive node.
Taken TakeNext(CScpTask& task, CMsgList& local, const char* buffer, uint16_t length) {
  const uint16_t room = buffer != nullptr ? length : 0;
  int got = local.PopIfFits(g_receive_node, room);
  if (got == -1) got = task.completions.PopIfFits(g_receive_node, room);
  if (got == -2) return Taken::kTooSmall;
  return got == 0 ? Taken::kBlock : Taken::kNothing;
}

}  // namespace

int __stdcall SCP_receive(int handle, unsigned short timeout, unsigned short* data_length,
                          unsigned short length, char* buffer) {
  if (data_length != nullptr) *data_length = 0;
  CScpTask* task = TaskFor(handle);
  CMsgList* local = LocalAnswersFor(handle);
  if (task == nullptr || local == nullptr) {
    EntryLock lock(EntryPoint::kReceive);
    SetScpErrno(kErrnoBadHandle);
    return ResultFromErrno();
  }
  // The host's path (a registered window) never waits: it receives after each notice.
  const bool may_wait = timeout > 0 && task->window == nullptr && HandleIsOpen(handle) && !g_waits_ended;
  const unsigned closes = task->closes;
  const uint64_t deadline = GetTickCount64() + timeout;
  // Counted for the whole call: queued blocks wake it, and an unload waits until it has left.
  struct Waiting {
    Waiting(bool counted, std::atomic<int>& waiters) : counted(counted), waiters(waiters) {
      if (!counted) return;
      ++waiters;
      ++g_waiting;
    }
    ~Waiting() {
      if (!counted) return;
      --waiters;
      --g_waiting;
    }
    bool counted;
    std::atomic<int>& waiters;
  } waiting(may_wait, task->receive_waiters);
  for (;;) {
    // Reset before looking, so that a block queued after the look sets the event again.
    if (may_wait) ResetEvent(task->receive_event);
    uint64_t now = 0;
    {
      EntryLock lock(EntryPoint::kReceive);
      const Taken taken = TakeNext(*task, *local, buffer, length);
      if (taken == Taken::kTooSmall) {
        // Never written past the caller's buffer: the block waits for a receive that can take it.
        SetScpErrno(kErrnoBufferTooSmall);
        TraceReceiveNotReady();
        return ResultFromErrno();
      }
      if (taken == Taken::kBlock) {
        // A receive that delivers ends the too-small-buffer state this function itself reported.
        if (ScpErrno() == kErrnoBufferTooSmall) SetScpErrno(kErrnoNone);
        const uint16_t n = g_receive_node.length;
        if (n > 0) std::memcpy(buffer, g_receive_node.block, n);
        if (data_length != nullptr) *data_length = n;
        // Another receive waiting on this handle may have the next block.
        if (may_wait && !(local->Empty() && task->completions.Empty())) SetEvent(task->receive_event);
        TraceReceive(handle, timeout, n, length, g_receive_node.block, n);
        return ResultFromErrno();
      }
      now = GetTickCount64();
      // A notice without a block (a failed module query) is what this receive answers: empty.
      int announced = task->empty_notices;
      while (announced > 0 && !task->empty_notices.compare_exchange_weak(announced, announced - 1)) {
      }
      if (!may_wait || announced > 0 || now >= deadline || task->closes != closes || g_waits_ended) {
        TraceReceiveNotReady();
        return ResultFromErrno();
      }
    }
    // Wait outside the mutex: receives on other handles go on meanwhile.
    if (!g_waits_ended) WaitForSingleObject(task->receive_event, static_cast<DWORD>(deadline - now));
  }
}

namespace {

// The library is being unloaded while the host lives on: every waiting SCP_receive ends, and this
// returns once they have left (or after a bound).
void EndReceiveWaits() {
  g_waits_ended = true;
  for (int handle = 0; TaskFor(handle) != nullptr; ++handle) SetEvent(TaskFor(handle)->receive_event);
  for (int i = 0; i < 200 && g_waiting > 0; ++i) Sleep(10);
}

const bool g_unload_action_set = (AtUnload(EndReceiveWaits), true);

}  // namespace
