#include "runtime/my_socket.h"

#include <ws2tcpip.h>

#include <cstring>

namespace {
constexpr uint64_t kNoDeadline = ~uint64_t{0};
}

CMySocket::~CMySocket() {
  Close();
  if (data_event_ != nullptr) CloseHandle(data_event_);
}

bool CMySocket::Create() {
  Close();
  socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket_ == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  ioctlsocket(socket_, FIONBIO, &non_blocking);
  BOOL no_delay = TRUE;
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  if (data_event_ == nullptr) data_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return true;
}

uintptr_t CMySocket::ArmTimer(int interval_ms) {
  armed_ = true;
  interval_ms_ = interval_ms < 0 ? 0x7FFFFFFF : interval_ms;
  return ++timer_id_;
}

void CMySocket::DisarmTimer() { armed_ = false; }

uint64_t CMySocket::Deadline() const {
  return armed_ ? GetTickCount64() + static_cast<uint64_t>(interval_ms_) : kNoDeadline;
}

bool CMySocket::WaitReadable(uint64_t deadline) const {
  if (!signalling_) return WaitReady(false, deadline);
  DWORD wait = INFINITE;
  if (deadline != kNoDeadline) {
    const uint64_t now = GetTickCount64();
    wait = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
  }
  return WaitForSingleObject(data_event_, wait) == WAIT_OBJECT_0;
}

bool CMySocket::WaitReady(bool for_write, uint64_t deadline) const {
  for (;;) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket_, &ready);
    // A refused connect shows only in the except set. A read needs none (a reset or closed
    // connection makes the socket readable), and a socket in two sets of one select with a
    // time-out makes Wine 8's server abort now and then.
    if (for_write) FD_SET(socket_, &failed);
    timeval tv = {};
    timeval* wait = nullptr;
    if (deadline != kNoDeadline) {
      const uint64_t now = GetTickCount64();
      const uint64_t left = deadline > now ? deadline - now : 0;
      tv.tv_sec = static_cast<long>(left / 1000);
      tv.tv_usec = static_cast<long>((left % 1000) * 1000);
      wait = &tv;
    }
    const int n = ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr,
                           for_write ? &failed : nullptr, wait);
    if (n > 0) return FD_ISSET(socket_, &ready) != 0;
    if (n < 0) return false;
    if (deadline != kNoDeadline && GetTickCount64() >= deadline) return false;
  }
}

BOOL CMySocket::Connect(const char* host, int port) {
  if (!IsOpen() || host == nullptr) return FALSE;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return FALSE;
    to.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  const uint64_t deadline = Deadline();
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return FALSE;
    if (!WaitReady(true, deadline)) return FALSE;
    int error = 0;
    int size = sizeof error;
    getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    if (error != 0) return FALSE;
  }
  // Once for the life of the connection: registered per exchange it would cost a call each time.
  signalling_ = data_event_ != nullptr && WSAEventSelect(socket_, data_event_, FD_READ | FD_CLOSE) == 0;
  return TRUE;
}

int CMySocket::Send(const void* data, int count, int flags) {
  timed_out_ = false;
  if (!IsOpen()) return -1;
  const uint64_t deadline = Deadline();
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < count) {
    const int n = ::send(socket_, p + sent, count - sent, flags);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (WaitReady(true, deadline)) continue;
      timed_out_ = true;
    }
    break;
  }
  return sent > 0 || count == 0 ? sent : -1;
}

int CMySocket::Receive(void* buffer, int capacity, int flags) {
  timed_out_ = false;
  if (!IsOpen()) return -1;
  const uint64_t deadline = Deadline();
  // Armed with 0 the call takes only what is here. Otherwise it waits first: the bytes are
  // usually still on their way, and a receive before the wait would be a call for nothing.
  bool last = armed_ && interval_ms_ == 0;
  for (;;) {
    if (!last) last = !WaitReadable(deadline);
    const int n = ::recv(socket_, static_cast<char*>(buffer), capacity, flags);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    // Woken for bytes an earlier receive took: wait on, unless the time is up.
    if (last) {
      timed_out_ = true;
      return -1;
    }
  }
}

void CMySocket::Close() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  socket_ = INVALID_SOCKET;
  signalling_ = false;
}
