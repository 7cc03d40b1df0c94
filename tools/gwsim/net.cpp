#include "tools/gwsim/net.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace gwsim::net {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kSendFlags = 0;
Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }
int LastError() { return WSAGetLastError(); }
void CloseNative(Native s) { closesocket(s); }
#else
using Native = int;
constexpr int kSendFlags = MSG_NOSIGNAL;
Native ToNative(Socket s) { return static_cast<Native>(s); }
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
int LastError() { return errno; }
void CloseNative(Native s) { ::close(s); }
#endif

std::string Describe(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(LastError()) + ")";
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

void SetNoDelay(Native s) {
  // Small request/reply frames: without this, Nagle and delayed acks cost up to 200 ms per exchange.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

bool Startup() {
#ifdef _WIN32
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
#else
  return true;
#endif
}

bool ParseIPv4(const std::string& text, std::uint32_t* address) {
  if (text == "localhost") {
    *address = 0x7F000001;
    return true;
  }
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned part = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (part > 255 || digits > 3) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

bool IsLoopback(std::uint32_t address) { return (address >> 24) == 127; }

Socket Listen(const std::string& address, std::uint16_t port, std::uint16_t* bound_port, std::string* error) {
  std::uint32_t ip = 0;
  if (!ParseIPv4(address, &ip)) {
    *error = "not an IPv4 address: " + address;
    return kNoSocket;
  }
  if (!Startup()) {
    *error = "the sockets library did not start";
    return kNoSocket;
  }
  Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (FromNative(s) == kNoSocket) {
    *error = Describe("socket");
    return kNoSocket;
  }
#ifndef _WIN32
  // Lets a restarted simulator take its port back while old connections linger in TIME_WAIT.
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in sa = MakeAddress(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = Describe(("bind to " + address + ":" + std::to_string(port)).c_str());
    CloseNative(s);
    return kNoSocket;
  }
  if (listen(s, SOMAXCONN) != 0) {
    *error = Describe("listen");
    CloseNative(s);
    return kNoSocket;
  }
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound_port = ntohs(sa.sin_port);
  return FromNative(s);
}

Socket Accept(Socket listener) {
  Native s = accept(ToNative(listener), nullptr, nullptr);
  if (FromNative(s) != kNoSocket) SetNoDelay(s);
  return FromNative(s);
}

Socket Connect(const std::string& address, std::uint16_t port, std::string* error) {
  std::uint32_t ip = 0;
  if (!ParseIPv4(address, &ip)) {
    *error = "not an IPv4 address: " + address;
    return kNoSocket;
  }
  if (!Startup()) {
    *error = "the sockets library did not start";
    return kNoSocket;
  }
  Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (FromNative(s) == kNoSocket) {
    *error = Describe("socket");
    return kNoSocket;
  }
  sockaddr_in sa = MakeAddress(ip, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = Describe(("connect to " + address + ":" + std::to_string(port)).c_str());
    CloseNative(s);
    return kNoSocket;
  }
  SetNoDelay(s);
  return FromNative(s);
}

bool SendAll(Socket s, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    auto n = send(ToNative(s), reinterpret_cast<const char*>(data), chunk, kSendFlags);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long Receive(Socket s, std::uint8_t* data, std::size_t size) {
  int chunk = size > 65536 ? 65536 : static_cast<int>(size);
  return static_cast<long>(recv(ToNative(s), reinterpret_cast<char*>(data), chunk, 0));
}

int WaitReadable(std::initializer_list<Socket> sockets, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  Native highest = 0;
  for (Socket s : sockets) {
#ifndef _WIN32
    if (s >= FD_SETSIZE) return -2;
#endif
    FD_SET(ToNative(s), &readable);
    if (ToNative(s) > highest) highest = ToNative(s);
  }
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  int n = select(static_cast<int>(highest) + 1, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (n == 0) return -1;
  if (n < 0) return -2;
  int index = 0;
  for (Socket s : sockets) {
    if (FD_ISSET(ToNative(s), &readable)) return index;
    ++index;
  }
  return -2;
}

void ShutdownBoth(Socket s) {
#ifdef _WIN32
  shutdown(ToNative(s), SD_BOTH);
#else
  shutdown(ToNative(s), SHUT_RDWR);
#endif
}

void Close(Socket s) {
  if (s != kNoSocket) CloseNative(ToNative(s));
}

bool MakeWakePair(Socket* read_end, Socket* write_end) {
  std::string error;
  std::uint16_t port = 0;
  Socket listener = Listen("127.0.0.1", 0, &port, &error);
  if (listener == kNoSocket) return false;
  Socket writer = Connect("127.0.0.1", port, &error);
  Socket reader = writer == kNoSocket ? kNoSocket : Accept(listener);
  Close(listener);
  if (reader == kNoSocket) {
    Close(writer);
    return false;
  }
  *read_end = reader;
  *write_end = writer;
  return true;
}

}  // namespace gwsim::net
