// A TCP socket whose connect, send and receive can each be bounded by a time-out. Arm the
// interval, make the call, disarm: while armed, a call that waits longer than the interval fails
// (FALSE or -1) as a cancelled call would; a call made unarmed waits as long as it takes.
// Every socket is created, used and closed by one thread.
//
// A connected socket signals its data event whenever bytes or the peer's close arrive, so that a
// receive waits on one event (one system call) instead of polling for readiness, and so that a
// thread can sleep on the data events of several sockets and its own work at once.
#pragma once
#include <winsock2.h>

#include <cstdint>

class CMySocket {
 public:
  CMySocket() = default;
  virtual ~CMySocket();
  CMySocket(const CMySocket&) = delete;
  CMySocket& operator=(const CMySocket&) = delete;

  // A stream socket on any local port. Small request and reply frames go out at once (no Nagle).
  bool Create();
  // Bounds the calls that follow by `interval_ms` each (0: a call only takes what is ready now).
  // Returns a non-zero id, as a timer would.
  uintptr_t ArmTimer(int interval_ms);
  void DisarmTimer();

  // Host as text: a dotted address or a host name.
  BOOL Connect(const char* host, int port);
  // Bytes sent: all of them, fewer when the time-out struck midway, -1 when nothing went out.
  int Send(const void* data, int count, int flags = 0);
  // Bytes received (at most capacity), 0 when the peer closed, -1 on failure or time-out.
  int Receive(void* buffer, int capacity, int flags = 0);
  // The last Send or Receive failed because its interval passed (with 0: nothing was ready).
  bool TimedOut() const { return timed_out_; }
  void Close();

  bool IsOpen() const { return socket_ != INVALID_SOCKET; }
  SOCKET Handle() const { return socket_; }
  // Set (auto-reset) when data or the peer's close arrived since the socket last looked; null
  // while the socket is not connected. A wait that takes it must be followed by a receive armed
  // with 0, which takes what came without waiting.
  HANDLE DataEvent() const { return signalling_ ? data_event_ : nullptr; }

 private:
  // Waits until the socket is ready for the call or the armed interval has passed.
  bool WaitReady(bool for_write, uint64_t deadline) const;
  // Waits for the data event of a connected socket (readiness otherwise) until the deadline.
  bool WaitReadable(uint64_t deadline) const;
  uint64_t Deadline() const;

  SOCKET socket_ = INVALID_SOCKET;
  HANDLE data_event_ = nullptr;
  bool signalling_ = false;  // the connected socket sets data_event_
  bool armed_ = false;
  bool timed_out_ = false;
  int interval_ms_ = 0;
  uintptr_t timer_id_ = 0;
};
