// SCP_send: answers local requests, runs the module queries, opens sessions and queues the rest
// for the session worker.
#include <atomic>
#include <new>

#include "config/settings.h"
#include "runtime/my_socket.h"
#include "runtime/trace.h"
#include "scp/completion.h"
#include "scp/core/module_frames.h"
#include "scp/core/request_block.h"
#include "scp/handles.h"
#include "scp/scp_api.h"
#include "scp/session_worker.h"

namespace {

std::atomic<uint8_t> g_answer_counter{0};

void Open(int handle, CScpTask& task, CMsgList& local, const CMsgNode& request) {
  CMsgNode answer;
  const ModuleSettings settings = CurrentModuleSettings();
  if (task.BeginSession()) {
    // No worker runs yet: the record is this thread's until the worker starts.
    task.handle = handle;
    try {
      task.module_address = settings.address;
    } catch (const std::bad_alloc&) {
      task.running = 0;  // no memory for the address: no session
      SetScpErrno(kErrnoNoResources);
      return;
    }
    task.timeout_ms = settings.timeout_ms;
    task.fast_ack = settings.fast_ack;
    task.requests.Clear();
    task.completions.Clear();
    task.ResetSlots();
    task.owed_notices = 0;
    local.Clear();
    BuildOpenConfirmation(request, task.TakeConnectionNumber(true), &answer);
    if (!task.completions.Push(answer)) {
      task.running = 0;  // no memory for the confirmation: no session either
      SetScpErrno(kErrnoNoResources);
      return;
    }
    SetScpErrno(kErrnoNone);
    // Its start notice announces the confirmation; a worker that cannot start refuses the open.
    StartSessionWorker(&task);
    return;
  }
  BuildOpenConfirmation(request, task.TakeConnectionNumber(false), &answer);
  if (!task.completions.Push(answer)) {
    SetScpErrno(kErrnoNoResources);
    return;
  }
  SetScpErrno(kErrnoNone);
  task.notify = 1;
  SetEvent(task.wake_event);
}

// A block SCP_send answered itself, announced by a completion thread. `error` is the errno the
// answer carries; without memory for the block nothing is queued or announced.
void AnswerLocally(CScpTask& task, CMsgList& local, const CMsgNode& answer, uint32_t error) {
  if (!local.Push(answer)) {
    SetScpErrno(kErrnoNoResources);
    return;
  }
  SetScpErrno(error);
  StartCompletionThread(&task);
}

// Receives the module's reply: exactly `expected` bytes count, no more and no fewer. A reply that
// TCP delivers in pieces is collected within the time-out; bytes beyond it make it wrong.
int ReceiveQueryReply(CMySocket& socket, uint8_t* buffer, int capacity, int expected, int timeout_ms) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  int total = 0;
  for (;;) {
    const uint64_t now = GetTickCount64();
    socket.ArmTimer(now < deadline ? static_cast<int>(deadline - now) : 0);
    const int n = socket.Receive(buffer + total, capacity - total);
    socket.DisarmTimer();
    if (n <= 0) return total > 0 ? total : n;
    total += n;
    if (total >= expected || total >= capacity) break;
  }
  if (total == expected) {
    socket.ArmTimer(0);  // whatever else is already here makes the reply too long
    const int extra = socket.Receive(buffer + total, capacity - total);
    socket.DisarmTimer();
    if (extra > 0) total += extra;
  }
  return total;
}

void ModuleQuery(CScpTask& task, CMsgList& local, const CMsgNode& request, uint8_t kind) {
  const ModuleSettings settings = CurrentModuleSettings();
  CMySocket socket;
  socket.Create();
  socket.ArmTimer(settings.timeout_ms);
  const bool connected = socket.Connect(settings.address.c_str(), settings.port) == TRUE;
  socket.DisarmTimer();
  CMsgNode answer;
  if (!connected) {
    // A record query is answered as unreachable; a station query with an empty block and 207.
    if (kind == kKindRecordQuery) BuildModuleUnreachableAnswer(request, &answer);
    AnswerLocally(task, local, answer, kind == kKindRecordQuery ? kErrnoNone : kErrnoModuleUnreachable);
    return;
  }
  const CommandFrame query = BuildCommandFrame(kind == kKindRecordQuery ? kCmdRecordQuery : kCmdStationQuery);
  // Bounded as well: a module that stops reading never holds the host's call.
  socket.ArmTimer(settings.timeout_ms);
  const int sent = socket.Send(query.data(), static_cast<int>(query.size()));
  socket.DisarmTimer();
  if (sent != static_cast<int>(query.size())) return;
  uint8_t reply[kReceiveBufferSize];
  const int expected = static_cast<int>(kind == kKindRecordQuery ? kRecordReplySizeTotal : kStationReplySize);
  const int received = ReceiveQueryReply(socket, reply, sizeof reply, expected, settings.timeout_ms);
  if (received == expected) {
    if (kind == kKindRecordQuery) {
      BuildModuleQueryAnswer(request, reply + kRecordReplyDataOffset, kRecordReplySize, &answer);
    } else {
      BuildStationAnswer(request, reply[kStationByteIndex], &answer);
    }
    AnswerLocally(task, local, answer, kErrnoNone);
    return;
  }
  SetScpErrno(kErrnoWrongReply);
  ++task.empty_notices;
  SetEvent(task.receive_event);
  StartCompletionThread(&task);
}

// Every request but the module queries, under the SCP_send lock.
void Dispatch(int handle, CScpTask& task, CMsgList& local, const CMsgNode& request) {
  const uint8_t kind = request.Classify();
  CMsgNode answer;
  switch (kind) {
    case kKindOpen:
      Open(handle, task, local, request);
      return;
    case kKindLocalAnswer28:
      BuildSubsystem28Answer(request, &answer);
      AnswerLocally(task, local, answer, kErrnoNone);
      return;
    case kKindLocalAnswer23:
      BuildService23Answer(request, g_answer_counter.fetch_add(1), &answer);
      AnswerLocally(task, local, answer, kErrnoNone);
      return;
    default:
      // Subsystem-0x40 traffic of a live session goes to the worker; anything else is dropped.
      if (GetU8(request, rb::kSubsystem) == 0x40 && task.running == 1 && !task.requests.Push(request))
        SetScpErrno(kErrnoNoResources);
      return;
  }
}

}  // namespace

int __stdcall SCP_send(int handle, unsigned short length, char* block) {
  const CMsgNode request(length, block);
  CScpTask* task = TaskFor(handle);
  CMsgList* local = LocalAnswersFor(handle);
  uint8_t kind = 0;
  {
    EntryLock lock(EntryPoint::kSend);
    TraceSend(handle, length, request.block, length < kBlockSize ? length : kBlockSize);
    if (task == nullptr || local == nullptr) {
      SetScpErrno(kErrnoBadHandle);
      return 0;
    }
    if (length > kBlockSize || (block == nullptr && length > 0)) {
      // Longer than any block: refused unanswered rather than cut.
      SetScpErrno(kErrnoBlockTooLong);
      return 0;
    }
    kind = request.Classify();
    if (kind != kKindRecordQuery && kind != kKindStationQuery) {
      return Guarded(0, [&] {
        Dispatch(handle, *task, *local, request);
        return 0;
      });
    }
  }
  // A module query waits on the module for a connect and a reply: outside the lock, so that it
  // holds up no other request of the host, on this handle or another.
  return Guarded(0, [&] {
    ModuleQuery(*task, *local, request, kind);
    return 0;
  });
}
