// SCP_receive: the next completed block of a handle, answers of SCP_send itself first.
#include <cstring>

#include "runtime/trace.h"
#include "scp/handles.h"
#include "scp/scp_api.h"

namespace {
CMsgNode g_receive_node;  // guarded by the SCP_receive mutex
}

int __stdcall SCP_receive(int handle, unsigned short timeout, unsigned short* data_length,
                          unsigned short length, char* buffer) {
  EntryLock lock(EntryPoint::kReceive);
  if (data_length != nullptr) *data_length = 0;
  CScpTask* task = TaskFor(handle);
  CMsgList* local = LocalAnswersFor(handle);
  if (task == nullptr || local == nullptr) {
    SetScpErrno(kErrnoBadHandle);
    return ResultFromErrno();
  }
  const uint16_t room = buffer != nullptr ? length : 0;
  int got = local->PopIfFits(g_receive_node, room);
  if (got == -1) got = task->completions.PopIfFits(g_receive_node, room);
  if (got == -2) {
    // Never written past the caller's buffer: the block waits for a receive that can take it.
    SetScpErrno(kErrnoBufferTooSmall);
    TraceReceiveNotReady();
    return ResultFromErrno();
  }
  if (got == -1) {
    TraceReceiveNotReady();
    return ResultFromErrno();
  }
  // A receive that delivers ends the too-small-buffer state this function itself reported.
  if (ScpErrno() == kErrnoBufferTooSmall) SetScpErrno(kErrnoNone);
  const uint16_t n = g_receive_node.length;
  if (n > 0) std::memcpy(buffer, g_receive_node.block, n);
  if (data_length != nullptr) *data_length = n;
  TraceReceive(handle, timeout, n, length, g_receive_node.block, n);
  return ResultFromErrno();
}
