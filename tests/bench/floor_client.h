// The floor of the notice interface: the thread hand-offs of a driver session without any of its
// logic. The host thread queues a request under an in-process lock and wakes the worker if it
// sleeps; the worker sends the data frame, waits for the reply on its socket's own data event and
// takes it with one receive (under Wine 8 that is three wineserver requests, a blocking receive
// four), queues two completions (the request as its confirmation, then the reply) and posts one
// window message for each; the host's window procedure takes one block per message. Whatever a
// driver costs beyond this is its own.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/core/msg_node.h"

class FloorClient {
 public:
  // `connections` blocking sockets to the module at 127.0.0.1:port, each receive bounded by
  // timeout_ms. Completions are announced with `message` to `window`.
  FloorClient(uint16_t port, int connections, int timeout_ms, HWND window, UINT message);
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  bool Ready() const { return ready_; }
  // Host side: queues a request for connection `index` carrying `user_data`.
  void Send(int index, const std::vector<uint8_t>& user_data);
  // Host side, from the window procedure: the next completion, false when none is queued.
  bool TakeOne(CMsgNode* out);

 private:
  static DWORD WINAPI WorkerThread(LPVOID self);
  void Work();
  bool PopRequest(CMsgNode* out);
  void Complete(const CMsgNode& block);
  // Sends the frame and receives until one whole reply frame is in; false on failure or time-out.
  bool Exchange(SOCKET s, HANDLE ready, const CMsgNode& request, CMsgNode* reply);

  std::vector<SOCKET> sockets_;
  std::vector<HANDLE> data_events_;  // per socket: set when data or a close arrived
  HWND window_;
  UINT message_;
  DWORD timeout_ms_;
  bool ready_ = false;
  CRITICAL_SECTION lock_;  // guards both queues
  std::deque<CMsgNode> requests_;
  std::deque<CMsgNode> completions_;
  HANDLE wake_ = nullptr;
  // The worker waits on wake_ only after saying so here; the host sets wake_ only then.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stop_{false};
  HANDLE thread_ = nullptr;
};
