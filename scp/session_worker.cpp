#include "scp/session_worker.h"

#include <windows.h>

#include <memory>
#include <new>

#include "config/settings.h"
#include "runtime/app.h"
#include "runtime/message_box.h"
#include "runtime/my_socket.h"
#include "scp/completion.h"
#include "scp/core/module_frames.h"
#include "scp/core/request_block.h"
#include "scp/handles.h"

namespace {

// Polls of an idle connection before a keep-alive; one poll stands for 10 ms without data.
constexpr uint64_t kKeepAliveIdleMs = uint64_t{500} * 10;

struct Connection {
  CMySocket socket;
  bool connected = false;
  bool polling = false;
  uint64_t idle_since = 0;  // last data or keep-alive
  bool fired = false;       // its data event fired while the worker waited for another's reply
  CMsgNode saved_request;
  CMsgNode indication;
  CMsgNode last_indication;
  CFrameSplitter splitter;
};

class SessionWorker {
 public:
  explicit SessionWorker(CScpTask& task) : task_(task) {}
  void Run();

 private:
  // The host closed the handle: the worker takes no further step of an exchange, so that the
  // close waits at most for the one step in progress.
  bool Stopping() const { return task_.stop != 0; }
  void Complete(const CMsgNode& answer) {
    if (task_.completions.Push(answer)) {
      NotifyHost(&task_);
    } else {
      SetScpErrno(kErrnoNoResources);  // no memory for the block: nothing to announce
    }
  }
  // The record a request names, or null when its connection number has none.
  Connection* ConnectionOf(const CMsgNode& request);
  void Act(const CMsgNode& request);
  void OnConnect(const CMsgNode& request, Connection& c);
  void OnDisconnect(const CMsgNode& request, Connection& c);
  void DropAll();
  void OnDataWithReply(const CMsgNode& request, Connection& c);
  void OnDataWithoutReply(const CMsgNode& request, Connection& c);
  bool Open(Connection& c);
  void Drop(Connection& c);
  void Lost(Connection& c, const CMsgNode& template_request);
  void SendFastAck(Connection& c);
  enum class Sent { kWhole, kPart, kLost };
  // One send bounded by the session time-out: all of it, part of it (the exchange ends without
  // a result) or nothing (the connection is lost).
  Sent SendBounded(Connection& c, const uint8_t* bytes, size_t count);
  // One receive bounded by the session time-out, into the shared buffer.
  int ReceiveBounded(Connection& c);
  // The data events of the polled connections other than `except` and not marked fired, at most
  // `room`; `all` tells whether every such connection is in.
  DWORD Watched(HANDLE* events, Connection** owners, DWORD room, const Connection* except, bool* all);
  // Takes what came on a polled connection whose data event fired.
  void Poll(Connection& c);
  // Polls every polled connection whose data event fired, without waiting.
  void PollPass();
  // Polls the connections marked fired during an exchange.
  void PollFired();
  void KeepAlivePass();
  // Sleeps until a request is queued, the host is to be told something, a polled connection has
  // data or the next keep-alive is due. True when it has looked at every polled connection and
  // none had anything, so that the next request needs no polling pass before it.
  bool WaitForWork();
  // Waits until `c` has something to read or the deadline passes, watching the other polled
  // connections meanwhile (those whose event fires are marked, and polled after the exchange).
  // True when c's event fired; sets looked_.
  bool AwaitData(Connection& c, uint64_t deadline);
  // Receives the reply to a data request, completing one data indication per frame, until at
  // least one frame came or the session time-out has passed; false when the connection is lost.
  bool ReceiveReply(Connection& c, const CMsgNode& request);

  CScpTask& task_;
  Connection connections_[traits::kConnectionCount];
  CMsgNode request_;
  CMsgNode answer_;
  uint8_t receive_[kReceiveBufferSize] = {};
  // The last wait looked at every polled connection and found none with anything to read (the
  // others it saw fire are marked): the next request needs no polling pass before it.
  bool looked_ = false;
};

Connection* SessionWorker::ConnectionOf(const CMsgNode& request) {
  const int number = GetU8(request, rb::kAppOpcode);
  const int index = number == 0 ? 0 : number - 1;
  return index < traits::kConnectionCount ? &connections_[index] : nullptr;
}

bool SessionWorker::Open(Connection& c) {
  c.socket.Create();
  c.splitter.Reset();
  c.socket.ArmTimer(task_.timeout_ms);
  // The port is the process-wide one, taken at each connect.
  c.connected = c.socket.Connect(task_.module_address.c_str(), CurrentModulePort()) == TRUE;
  c.socket.DisarmTimer();
  c.idle_since = GetTickCount64();
  return c.connected;
}

void SessionWorker::Drop(Connection& c) {
  c.socket.Close();
  c.connected = false;
  c.splitter.Reset();
}

void SessionWorker::Lost(Connection& c, const CMsgNode& template_request) {
  Drop(c);
  BuildAbortIndication(template_request, &answer_);
  Complete(answer_);
}

void SessionWorker::SendFastAck(Connection& c) {
  if (task_.fast_ack) SendBounded(c, kFastAckFrame.data(), kFastAckFrame.size());
}

void SessionWorker::Act(const CMsgNode& request) {
  const uint8_t kind = request.Classify();
  if (kind != kKindConnect && kind != kKindDisconnect && kind != kKindDataWithReply &&
      kind != kKindDataWithoutReply) {
    return;  // taken and dropped
  }
  if (kind == kKindDisconnect && GetU8(request, rb::kAppOpcode) == 0 && traits::kDisconnectZeroClosesAll) {
    DropAll();  // every connection closes, without an answer
    SetScpErrno(kErrnoNone);
    return;
  }
  Connection* c = ConnectionOf(request);
  if (c == nullptr) {
    // No record for this connection number: the host still gets an answer.
    BuildAbortIndication(request, &answer_);
    Complete(answer_);
    return;
  }
  if (kind == kKindDisconnect) OnDisconnect(request, *c);
  if (kind == kKindConnect) OnConnect(request, *c);
  if (kind == kKindDataWithReply) OnDataWithReply(request, *c);
  if (kind == kKindDataWithoutReply) OnDataWithoutReply(request, *c);
}

SessionWorker::Sent SessionWorker::SendBounded(Connection& c, const uint8_t* bytes, size_t count) {
  c.socket.ArmTimer(task_.timeout_ms);
  const int sent = c.socket.Send(bytes, static_cast<int>(count));
  c.socket.DisarmTimer();
  if (sent <= 0) return Sent::kLost;
  return sent == static_cast<int>(count) ? Sent::kWhole : Sent::kPart;
}

int SessionWorker::ReceiveBounded(Connection& c) {
  c.socket.ArmTimer(task_.timeout_ms);
  const int received = c.socket.Receive(receive_, sizeof receive_);
  c.socket.DisarmTimer();
  return received;
}

void SessionWorker::OnConnect(const CMsgNode& request, Connection& c) {
  if (!c.connected && !Open(c)) {
    Lost(c, request);
    return;
  }
  if (Stopping()) return;
  // Connection parameters (their reply is read and ignored), then the transport connection request.
  const ParamsFrame params = BuildConnectionParamsFrame(request);
  Sent sent = SendBounded(c, params.data(), params.size());
  if (sent == Sent::kWhole) {
    if (Stopping()) return;
    ReceiveBounded(c);
    if (Stopping()) return;
    const ConnectionRequestFrame& cr = ConnectionRequest();
    sent = SendBounded(c, cr.data(), cr.size());
  }
  if (sent == Sent::kPart || (sent == Sent::kWhole && Stopping())) return;  // no result
  if (sent == Sent::kLost || ReceiveBounded(c) <= 0) {
    Lost(c, request);
    return;
  }
  BuildAcceptedConfirmation(request, &answer_);
  Complete(answer_);
  SetScpErrno(kErrnoNone);
}

void SessionWorker::DropAll() {
  for (Connection& c : connections_) {
    if (c.connected) Drop(c);
  }
}

void SessionWorker::OnDisconnect(const CMsgNode& request, Connection& c) {
  if (c.connected) Drop(c);
  BuildDisconnectConfirmation(request, &answer_);
  // The number may be handed out again once the session has run out of fresh ones.
  task_.ReleaseConnectionNumber(GetU8(request, rb::kAppOpcode));
  Complete(answer_);
  SetScpErrno(kErrnoNone);
}

bool SessionWorker::ReceiveReply(Connection& c, const CMsgNode& request) {
  const uint64_t deadline =
      GetTickCount64() + static_cast<uint64_t>(task_.timeout_ms < 0 ? 0 : task_.timeout_ms);
  int frames = 0;
  while (frames == 0) {
    // The wait for the reply is also the look at the other polled connections.
    const bool ready = AwaitData(c, deadline);
    const uint64_t now = GetTickCount64();
    c.socket.ArmTimer(ready || now >= deadline ? 0 : static_cast<int>(deadline - now));
    const int received = c.socket.Receive(receive_, static_cast<int>(c.splitter.Room()));
    const bool nothing = received < 0 && c.socket.TimedOut();
    c.socket.DisarmTimer();
    if (nothing && ready) continue;  // the event told of bytes an earlier receive took
    if (received <= 0 || !c.splitter.Append(receive_, static_cast<size_t>(received))) return false;
    const uint8_t* payload = nullptr;
    size_t n = 0;
    bool empty_frame = false;
    while (c.splitter.Next(&payload, &n) == CFrameSplitter::Result::kFrame) {
      // An empty data frame is never handed to the host.
      if (n == 0) {
        empty_frame = true;
        continue;
      }
      BuildDataIndication(request, payload, n, &c.indication);
      c.last_indication = c.indication;
      Complete(c.indication);
      SetScpErrno(kErrnoNone);
      ++frames;
    }
    if (c.splitter.Failed()) return false;
    // A reply that is nothing but an empty frame is a lost connection, as a short one is.
    if (frames == 0 && empty_frame && c.splitter.Pending() == 0) return false;
    if (frames == 0 && GetTickCount64() >= deadline) return false;
  }
  return true;
}

void SessionWorker::OnDataWithReply(const CMsgNode& request, Connection& c) {
  c.saved_request = request;
  // The host learns at once that its request was taken.
  BuildAcceptedConfirmation(request, &answer_);
  Complete(answer_);
  SetScpErrno(kErrnoNone);

  const bool was_connected = c.connected;
  if (!c.connected && !Open(c)) {
    Lost(c, request);
    return;
  }
  // A connect made here took a wait of its own: a close that came meanwhile ends the exchange
  // before its data goes out. Once the data is out, the reply is waited for.
  if (!was_connected && Stopping()) return;
  c.polling = false;
  uint8_t frame[kMaxDataFrameSize];
  const size_t size = BuildDataFrame(request, frame, sizeof frame);
  const Sent sent = size > 0 ? SendBounded(c, frame, size) : Sent::kLost;
  if (sent == Sent::kPart) return;  // no result
  // Every frame of the reply becomes one data indication; a reply split across receives is
  // put together first.
  if (sent == Sent::kLost || !ReceiveReply(c, request)) {
    Lost(c, request);
    return;
  }
  c.idle_since = GetTickCount64();
  c.polling = true;
  if (!Stopping()) SendFastAck(c);
}

void SessionWorker::OnDataWithoutReply(const CMsgNode& request, Connection& c) {
  uint8_t frame[kMaxDataFrameSize];
  const size_t size = BuildDataFrame(request, frame, sizeof frame);
  // Bounded by the session time-out, so that a module that stops reading cannot hold the
  // worker (and the host's SCP_close) forever.
  if (size > 0) SendBounded(c, frame, size);
  BuildAcceptedConfirmation(request, &answer_);
  Complete(answer_);
  SetScpErrno(kErrnoNone);
}

void SessionWorker::Poll(Connection& c) {
  if (!c.connected || !c.polling || Stopping()) return;
  c.socket.ArmTimer(0);
  const int received = c.socket.Receive(receive_, static_cast<int>(c.splitter.Room()));
  const bool nothing = received < 0 && c.socket.TimedOut();
  c.socket.DisarmTimer();
  if (nothing) return;  // the event told of bytes an earlier receive took
  // Nothing to read after the event: the module closed the connection (or reset it).
  if (received <= 0 || !c.splitter.Append(receive_, static_cast<size_t>(received))) {
    Lost(c, c.saved_request);
    return;
  }
  const uint8_t* payload = nullptr;
  size_t n = 0;
  // Empty data frames are nothing: no indication, no fast acknowledge, the connection stays.
  CFrameSplitter::Result r;
  while ((r = c.splitter.Next(&payload, &n)) == CFrameSplitter::Result::kFrame && n == 0) {
  }
  if (r == CFrameSplitter::Result::kError) {
    Lost(c, c.saved_request);
    return;
  }
  if (r != CFrameSplitter::Result::kFrame) return;  // nothing, or part of a frame: wait for the rest
  c.idle_since = GetTickCount64();
  SendFastAck(c);
  if (c.splitter.LastReceiveWasOneFrame() && IsJobPayload(payload, n)) {
    BuildRepeatedJobIndication(c.last_indication, payload, n, &c.last_indication);
    Complete(c.last_indication);
    SetScpErrno(kErrnoNone);
    return;
  }
  do {
    if (n == 0) continue;
    BuildDataIndication(c.last_indication, payload, n, &c.last_indication);
    Complete(c.last_indication);
    SetScpErrno(kErrnoNone);
  } while ((r = c.splitter.Next(&payload, &n)) == CFrameSplitter::Result::kFrame);
  if (r == CFrameSplitter::Result::kError) Lost(c, c.saved_request);
}

DWORD SessionWorker::Watched(HANDLE* events, Connection** owners, DWORD room, const Connection* except,
                             bool* all) {
  DWORD n = 0;
  *all = true;
  for (Connection& o : connections_) {
    if (&o == except || !o.connected || !o.polling || o.fired) continue;
    if (o.socket.DataEvent() == nullptr || n == room) {
      *all = false;
      continue;
    }
    events[n] = o.socket.DataEvent();
    owners[n++] = &o;
  }
  return n;
}

void SessionWorker::PollPass() {
  for (;;) {
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    Connection* owners[MAXIMUM_WAIT_OBJECTS];
    bool all = true;
    const DWORD n = Watched(events, owners, MAXIMUM_WAIT_OBJECTS, nullptr, &all);
    // One call when nothing came; each fired event is taken by the wait and served.
    const DWORD fired = n > 0 ? WaitForMultipleObjects(n, events, FALSE, 0) : WAIT_TIMEOUT;
    if (fired < WAIT_OBJECT_0 + n) {
      Poll(*owners[fired - WAIT_OBJECT_0]);
      continue;
    }
    // A connection whose socket signals no event is asked directly.
    if (!all) {
      for (Connection& o : connections_) {
        if (o.connected && o.polling && o.socket.DataEvent() == nullptr) Poll(o);
      }
    }
    return;
  }
}

void SessionWorker::PollFired() {
  for (Connection& o : connections_) {
    if (!o.fired) continue;
    o.fired = false;
    Poll(o);
  }
}

bool SessionWorker::AwaitData(Connection& c, uint64_t deadline) {
  looked_ = false;
  if (c.socket.DataEvent() == nullptr) return false;  // the receive waits by itself
  for (;;) {
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    Connection* owners[MAXIMUM_WAIT_OBJECTS];
    bool all = true;
    const DWORD n = Watched(events, owners, MAXIMUM_WAIT_OBJECTS - 1, &c, &all);
    // c's event last: a wait that ends on it saw none of the others fire.
    events[n] = c.socket.DataEvent();
    const uint64_t now = GetTickCount64();
    const DWORD fired =
        WaitForMultipleObjects(n + 1, events, FALSE, deadline > now ? static_cast<DWORD>(deadline - now) : 0);
    if (fired < WAIT_OBJECT_0 + n) {
      owners[fired - WAIT_OBJECT_0]->fired = true;
      continue;
    }
    looked_ = all && (fired == WAIT_OBJECT_0 + n || fired == WAIT_TIMEOUT);
    return fired == WAIT_OBJECT_0 + n;
  }
}

void SessionWorker::KeepAlivePass() {
  const uint64_t now = GetTickCount64();
  for (Connection& c : connections_) {
    if (Stopping()) return;
    if (!c.connected || !c.polling || now - c.idle_since < kKeepAliveIdleMs) continue;
    c.idle_since = now;
    looked_ = false;  // its receive watches this connection only
    const CommandFrame keep_alive = BuildCommandFrame(kCmdKeepAlive);
    const Sent sent = SendBounded(c, keep_alive.data(), keep_alive.size());
    // Any reply means alive (its content is dropped); none, or a failed send, means lost.
    if (sent == Sent::kLost || (sent == Sent::kWhole && ReceiveBounded(c) <= 0)) Lost(c, c.saved_request);
  }
}

bool SessionWorker::WaitForWork() {
  // The data events of the polled connections, and the wake event last: a wait that ends on the
  // wake event saw no polled connection with anything to read.
  HANDLE events[MAXIMUM_WAIT_OBJECTS];
  Connection* owners[MAXIMUM_WAIT_OBJECTS];
  bool all = true;
  const DWORD n = Watched(events, owners, MAXIMUM_WAIT_OBJECTS - 1, nullptr, &all);
  DWORD wait = INFINITE;
  const uint64_t now = GetTickCount64();
  for (const Connection& c : connections_) {
    if (!c.connected || !c.polling) continue;
    const uint64_t due = c.idle_since + kKeepAliveIdleMs;
    const DWORD left = due > now ? static_cast<DWORD>(due - now) : 0;
    if (left < wait) wait = left;
  }
  // One wait watches 63 sockets beside the wake event; the others are looked at every 10 ms.
  constexpr DWORD kUnwatchedLookMs = 10;
  if (!all && wait > kUnwatchedLookMs) wait = kUnwatchedLookMs;
  // Notices the host's queue refused are tried again while the worker would sleep.
  constexpr DWORD kOwedNoticeRetryMs = 50;
  if (task_.owed_notices > 0 && wait > kOwedNoticeRetryMs) wait = kOwedNoticeRetryMs;
  events[n] = task_.wake_event;
  // Raised before the request list is looked at: a request queued from here on sets the wake
  // event, one queued before is seen by the look (a request queued while the worker is awake
  // costs the host no system call).
  ++task_.worker_waits;
  DWORD fired = WAIT_FAILED;
  if (task_.requests.Empty() && task_.stop == 0 && task_.notify == 0) {
    fired = WaitForMultipleObjects(n + 1, events, FALSE, wait);
  }
  --task_.worker_waits;
  if (fired < WAIT_OBJECT_0 + n) {
    Poll(*owners[fired - WAIT_OBJECT_0]);
    return false;
  }
  if (!all) {
    PollPass();
    return true;
  }
  return fired == WAIT_OBJECT_0 + n || fired == WAIT_TIMEOUT;
}

void SessionWorker::Run() {
  NotifyHost(&task_);  // announces the open confirmation already queued
  while (task_.stop == 0) {
    if (task_.notify.exchange(0) == 1) NotifyHost(&task_);
    if (task_.owed_notices > 0) PostOwedNotices(&task_);
    if (task_.requests.Pop(request_) == 0) {
      // What came unasked since the last look goes to the host before the next request is served.
      if (!looked_) PollPass();
      looked_ = false;
      Act(request_);
      PollFired();
    } else {
      looked_ = WaitForWork();
    }
    KeepAlivePass();
  }
  DropAll();
}

DWORD WINAPI WorkerThread(LPVOID parameter) {
  auto* task = static_cast<CScpTask*>(parameter);
  DWORD code = 0;
  if (task == nullptr) {
    ShowMessage(IDS_SCP_START_ERROR);
    SetScpErrno(kErrnoNoRecord);
    code = static_cast<DWORD>(-1);
  } else {
    {
      std::unique_ptr<SessionWorker> worker(new (std::nothrow) SessionWorker(*task));
      if (worker) {
        worker->Run();
      } else {
        RefuseSession(*task);
      }
    }
    task->running = 0;
  }
  // Gives back the reference on the DLL that StartDriverThread took for this thread.
  FreeLibraryAndExitThread(DriverModule(), code);
  return code;
}

}  // namespace

bool StartSessionWorker(CScpTask* task) {
  if (task->StartThread(WorkerThread)) return true;
  RefuseSession(*task);
  task->running = 0;
  return false;
}

void RefuseSession(CScpTask& task) {
  CMsgNode confirmation;
  if (task.completions.Pop(confirmation) == 0) {
    PutU8(confirmation, rb::kAppOpcode, 0);
    task.completions.Clear();
    task.completions.Push(confirmation);
  }
  SetScpErrno(kErrnoNoResources);
  NotifyHost(&task);
}
