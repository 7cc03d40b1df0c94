/*
 * Passes requests from a host thread to one worker thread and passes results back. Send queues a
 * request under lock_; the worker pops it, posts it straight back as its confirmation, exchanges
 * one framed message on the indexed loopback socket and posts the reply, and TakeOne hands out one
 * completion per window message. Both queues share lock_, while wake_ and sleeping_ let the worker
 * sleep without missing a request. If any socket fails to open or connect, the constructor returns
 * early, with no thread started and Ready false.
 */
#include "tests/bench/floor_client.h"

#include <ws2tcpip.h>

#include <cstring>

namespace {

class Lock {
 public:
  explicit Lock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~Lock() { LeaveCriticalSection(&cs_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

// Fixed prefix of every frame: the TPKT version and two-byte total length, then the COTP data
// header.
constexpr size_t kFrameHeader = 7;  // TPKT + COTP data header

}  // namespace

FloorClient::FloorClient(uint16_t port, int connections, int timeout_ms, HWND window, UINT message)
    : window_(window), message_(message), timeout_ms_(static_cast<DWORD>(timeout_ms)) {
  InitializeCriticalSection(&lock_);
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < connections; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockets_.push_back(s);
    BOOL no_delay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    data_events_.push_back(ready);
    // WSAEventSelect makes the socket non-blocking; the event is auto-reset, so each wait in
    // Exchange consumes one signal.
    WSAEventSelect(s, ready, FD_READ | FD_CLOSE);
  }
  thread_ = CreateThread(nullptr, 0, WorkerThread, this, 0, nullptr);
  ready_ = wake_ != nullptr && thread_ != nullptr;
}

FloorClient::~FloorClient() {
  stop_ = true;
  if (thread_ != nullptr) {
    // stop_ is set before the wake, so the woken worker's loop test ends it; the thread is joined
    // before the sockets and events it uses are closed.
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  for (SOCKET s : sockets_) closesocket(s);
  for (HANDLE h : data_events_) CloseHandle(h);
  if (wake_ != nullptr) CloseHandle(wake_);
  DeleteCriticalSection(&lock_);
}

void FloorClient::Send(int index, const std::vector<uint8_t>& user_data) {
  std::vector<uint8_t> bytes(1 + user_data.size());
  bytes[0] = static_cast<uint8_t>(index);
  std::memcpy(bytes.data() + 1, user_data.data(), user_data.size());
  const CMsgNode request(static_cast<uint16_t>(bytes.size()), bytes.data());
  {
    Lock lock(lock_);
    requests_.push_back(request);
  }
  // The event is set only when the worker said it sleeps, and the exchange clears the flag, so one
  // sleep gets at most one SetEvent.
  if (sleeping_.exchange(false)) SetEvent(wake_);
}

bool FloorClient::TakeOne(CMsgNode* out) {
  Lock lock(lock_);
  if (completions_.empty()) return false;
  *out = completions_.front();
  completions_.pop_front();
  return true;
}

bool FloorClient::PopRequest(CMsgNode* out) {
  Lock lock(lock_);
  if (requests_.empty()) return false;
  *out = requests_.front();
  requests_.pop_front();
  return true;
}

void FloorClient::Complete(const CMsgNode& block) {
  {
    Lock lock(lock_);
    completions_.push_back(block);
  }
  PostMessageW(window_, message_, 0, 0);
}

bool FloorClient::Exchange(SOCKET s, HANDLE ready, const CMsgNode& request, CMsgNode* reply) {
  const size_t payload = request.length - 1u;
  uint8_t frame[kBlockSize + kFrameHeader] = {0x03, 0x00, 0, 0, 0x02, 0xF0, 0x80};
  // The TPKT length counts the header: a 10-byte payload gives 17, so frame[2] is 0 and frame[3]
  // is 17.
  frame[2] = static_cast<uint8_t>((payload + kFrameHeader) >> 8);
  frame[3] = static_cast<uint8_t>(payload + kFrameHeader);
  std::memcpy(frame + kFrameHeader, request.block + 1, payload);
  const int size = static_cast<int>(payload + kFrameHeader);
  if (send(s, reinterpret_cast<const char*>(frame), size, 0) != size) return false;
  uint8_t in[1024];
  int have = 0;
  // The first 4 bytes carry the TPKT length; reading goes on until that many bytes are in.
  while (have < 4 || have < (in[2] << 8 | in[3])) {
    if (WaitForSingleObject(ready, timeout_ms_) != WAIT_OBJECT_0) return false;
    const int n = recv(s, reinterpret_cast<char*>(in) + have, static_cast<int>(sizeof in) - have, 0);
    // After the event fires, a non-blocking recv may still find nothing; it waits again instead of
    // failing.
    if (n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return false;
    if (n > 0) have += n;
  }
  *reply = CMsgNode(static_cast<uint16_t>(have - static_cast<int>(kFrameHeader)), in + kFrameHeader);
  return true;
}

DWORD WINAPI FloorClient::WorkerThread(LPVOID self) {
  static_cast<FloorClient*>(self)->Work();
  return 0;
}

void FloorClient::Work() {
  CMsgNode request, reply;
  while (!stop_) {
    if (!PopRequest(&request)) {
      // Say that we sleep, then look once more: a request queued in between is not missed.
      sleeping_ = true;
      if (!PopRequest(&request)) {
        WaitForSingleObject(wake_, INFINITE);
        continue;
      }
      sleeping_ = false;
    }
    Complete(request);  // the confirmation, at once
    const size_t index = request.block[0];
    // A failed exchange or an unknown index completes only the confirmation, with no reply.
    if (index < sockets_.size() && Exchange(sockets_[index], data_events_[index], request, &reply))
      Complete(reply);
  }
}
