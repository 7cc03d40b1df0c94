/*
 * Puts IPv4 sockets behind one integer handle type so the same calls work over Winsock and POSIX
 * sockets. ToNative and FromNative convert at the edges, and each platform's invalid value becomes
 * kNoSocket. Streams go through Listen, Accept or Connect, then SendAll, Receive and LineReader.
 * Datagrams go through OpenUdp, SendTo and ReceiveFrom, and WaitReadable waits on either kind,
 * with select on Windows and poll elsewhere. Listen, OpenUdp and Connect call Startup first, and
 * failures come back as kNoSocket with a message built from the platform's last error code.
 */
#include "tools/gwsim/net.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
// The process environment, passed unchanged to posix_spawn so that started programs inherit it.
extern char** environ;
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace gwsim::net {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kSendFlags = 0;
// Maps each platform's invalid socket value to kNoSocket, so callers test only that one value.
Socket FromNative(Native s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s); }
int LastError() { return WSAGetLastError(); }
void CloseNative(Native s) { closesocket(s); }
// Under Wine the Unix view of the process's own namespace is reachable through the Z: drive.
constexpr const char* kNetDev = "Z:\\proc\\self\\net\\dev";
#else
using Native = int;
// MSG_NOSIGNAL makes a send on a broken connection return an error instead of raising SIGPIPE;
// Winsock raises no such signal, so it needs no flag.
constexpr int kSendFlags = MSG_NOSIGNAL;
Socket FromNative(Native s) { return s < 0 ? kNoSocket : static_cast<Socket>(s); }
int LastError() { return errno; }
void CloseNative(Native s) { ::close(s); }
constexpr const char* kNetDev = "/proc/self/net/dev";
#endif
Native ToNative(Socket s) { return static_cast<Native>(s); }

// Must run straight after the failing call, before anything else can overwrite the last error
// code.
std::string Failed(const std::string& what) {
  return what + " failed (error " + std::to_string(LastError()) + ")";
}

// Converts the host-order address and port to network order. The memset clears the padding bytes
// of the structure.
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// A failure is ignored, and the socket then simply keeps Nagle's delays.
void SetNoDelay(Socket s) {
  const int one = 1;
  setsockopt(ToNative(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// On every failure path error is set and any socket created is closed, so the caller never owns a
// socket it did not receive. SO_REUSEADDR is set before bind because it only affects binding.
Socket OpenBound(int type, std::uint32_t address, std::uint16_t port, bool reuse, std::string* error) {
  if (!Startup()) {
    *error = "the sockets library did not start";
    return kNoSocket;
  }
  const Native s = socket(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
  if (FromNative(s) == kNoSocket) {
    *error = Failed("socket");
    return kNoSocket;
  }
  const int one = 1;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  const sockaddr_in sa = MakeAddress(address, port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    *error = Failed("bind to port " + std::to_string(port));
    CloseNative(s);
    return kNoSocket;
  }
  return FromNative(s);
}

}  // namespace

// The function-local static is initialised once and thread-safely, so WSAStartup runs a single
// time however many threads call. A failed start is remembered as well and not retried.
bool Startup() {
#ifdef _WIN32
  static const bool started = [] {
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
    *address = kLoopback;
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

void Close(Socket s) {
  if (s != kNoSocket) CloseNative(ToNative(s));
}

// Linger switched on with zero seconds makes the close drop any unsent data and send RST instead
// of FIN.
void Reset(Socket s) {
  if (s == kNoSocket) return;
  linger no_linger;
  no_linger.l_onoff = 1;
  no_linger.l_linger = 0;
  setsockopt(ToNative(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&no_linger), sizeof no_linger);
  CloseNative(ToNative(s));
}

// Ends both directions but leaves the handle open; Close is still needed to release it.
void ShutdownBoth(Socket s) {
#ifdef _WIN32
  shutdown(ToNative(s), SD_BOTH);
#else
  shutdown(ToNative(s), SHUT_RDWR);
#endif
}

// Gives 0 when the name cannot be read. After a bind to port 0, it gives the port the system
// picked.
std::uint16_t LocalPort(Socket s) {
  sockaddr_in sa;
  socklen_t size = sizeof sa;
  if (getsockname(ToNative(s), reinterpret_cast<sockaddr*>(&sa), &size) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Reports the first ready socket in list order, so when several are ready the earlier one wins. A
// negative timeout passes no time limit at all.
int WaitReadable(const std::vector<Socket>& sockets, int timeout_ms) {
#ifdef _WIN32
  // Winsock's fd_set is a list of handles, so any socket value fits.
  fd_set readable;
  FD_ZERO(&readable);
  for (Socket s : sockets) FD_SET(ToNative(s), &readable);
  timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores select's first argument, so 0 is passed.
  const int n = select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (n < 0) return -2;
  if (n == 0) return -1;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (FD_ISSET(ToNative(sockets[i]), &readable)) return static_cast<int>(i);
  }
  return -2;
#else
  // poll, not select: a long run may hold descriptors beyond select's fixed set size.
  std::vector<pollfd> fds(sockets.size());
  // POLLHUP and POLLERR count as readable so that a closed or failed socket also wakes the waiter.
  // A wait interrupted by a signal is restarted with the full timeout again.
  for (std::size_t i = 0; i < sockets.size(); ++i) fds[i] = pollfd{ToNative(sockets[i]), POLLIN, 0};
  int n;
  do {
    n = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -2;
  if (n == 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) return static_cast<int>(i);
  }
  return -2;
#endif
}

Socket Listen(std::uint32_t address, std::uint16_t port, std::string* error) {
#ifdef _WIN32
  const bool reuse = false;  // on Windows it would let another socket take the port from under us
#else
  const bool reuse = true;  // lets a listener take its port back while old connections linger
#endif
  const Socket s = OpenBound(SOCK_STREAM, address, port, reuse, error);
  if (s == kNoSocket) return s;
  // SOMAXCONN asks for the system's largest backlog.
  if (listen(ToNative(s), SOMAXCONN) != 0) {
    *error = Failed("listen");
    Close(s);
    return kNoSocket;
  }
  return s;
}

Socket Accept(Socket listener, int timeout_ms) {
  // With a timeout, the function waits first so that accept cannot block. WaitReadable returns 0
  // only when the listener itself is ready, so a timeout (-1) and a failure (-2) both give
  // kNoSocket. With a negative timeout, accept blocks until a connection arrives.
  if (timeout_ms >= 0 && WaitReadable({listener}, timeout_ms) != 0) return kNoSocket;
  const Socket s = FromNative(accept(ToNative(listener), nullptr, nullptr));
  if (s != kNoSocket) SetNoDelay(s);
  return s;
}

Socket Connect(std::uint32_t address, std::uint16_t port, std::string* error) {
  if (!Startup()) {
    *error = "the sockets library did not start";
    return kNoSocket;
  }
  const Native s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (FromNative(s) == kNoSocket) {
    *error = Failed("socket");
    return kNoSocket;
  }
  const sockaddr_in to = MakeAddress(address, port);
  // connect blocks until the system completes or refuses the connection; no time limit is applied
  // here.
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *error = Failed("connect to port " + std::to_string(port));
    CloseNative(s);
    return kNoSocket;
  }
  SetNoDelay(FromNative(s));
  return FromNative(s);
}

// send may take fewer bytes than offered, so the loop advances by the count actually sent. Chunks
// are capped at 64 KiB so the length fits send's int parameter. A result of 0 or less stops with
// false, and the bytes already sent stay sent.
bool SendAll(Socket s, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    const auto n = send(ToNative(s), reinterpret_cast<const char*>(data), chunk, kSendFlags);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(Socket s, const std::string& text) {
  return SendAll(s, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

long Receive(Socket s, std::uint8_t* data, std::size_t size) {
  // At most 64 KiB per call whatever size is given, so callers loop to receive more.
  const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
  return static_cast<long>(recv(ToNative(s), reinterpret_cast<char*>(data), chunk, 0));
}

// Builds the pair through a temporary loopback listener on a free port: connect to it, accept the
// other end, then close the listener. A loopback connect completes against the listener's backlog
// before accept runs, so one thread can do both. The error messages are dropped, and only the
// outcome is reported.
bool MakeWakePair(Socket* read_end, Socket* write_end) {
  std::string error;
  const Socket listener = Listen(kLoopback, 0, &error);
  if (listener == kNoSocket) return false;
  const Socket writer = Connect(kLoopback, LocalPort(listener), &error);
  const Socket reader = writer == kNoSocket ? kNoSocket : Accept(listener);
  Close(listener);
  if (reader == kNoSocket) {
    Close(writer);
    return false;
  }
  *read_end = reader;
  *write_end = writer;
  return true;
}

// Lines already complete in pending_ are served before anything is received, so bytes after a
// newline stay buffered for the next call. A trailing carriage return is dropped so CRLF and LF
// lines read the same. Bytes without a newline are not returned when the peer closes.
bool LineReader::ReadLine(std::string* line, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      pending_.erase(0, end + 1);
      return true;
    }
    // A receive time-out rather than select: Wine has been seen to fail a select issued right
    // after it started a Unix program.
    long wait_ms = 0;
    // With a negative timeout wait_ms stays 0, and a receive time-out of 0 means no limit on both
    // platforms, so recv blocks. With a limit, the remaining time is recomputed every round, so
    // receiving a partial line never pushes the deadline back.
    if (timeout_ms >= 0) {
      wait_ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      if (wait_ms <= 0) return false;
    }
#ifdef _WIN32
    const DWORD timeout = static_cast<DWORD>(wait_ms);
#else
    timeval timeout;
    timeout.tv_sec = wait_ms / 1000;
    timeout.tv_usec = (wait_ms % 1000) * 1000;
#endif
    // Set again before each recv because the remaining time shrinks. A recv that times out returns
    // a negative count, and ReadLine then returns false.
    setsockopt(ToNative(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
    char chunk[4096];
    const long n = recv(ToNative(socket_), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

Socket OpenUdp(std::uint32_t address, std::uint16_t port, bool shared, std::string* error) {
  // shared becomes SO_REUSEADDR in OpenBound.
  const Socket s = OpenBound(SOCK_DGRAM, address, port, shared, error);
  if (s == kNoSocket) return s;
  const int one = 1;
  // Broadcast is enabled on every datagram socket so SendTo may target a broadcast address.
  setsockopt(ToNative(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
  // A reply to a port nobody listens on any more must not fail the next receive.
  BOOL report_reset = FALSE;
  DWORD unused = 0;
  WSAIoctl(ToNative(s), _WSAIOW(IOC_VENDOR, 12), &report_reset, sizeof report_reset, nullptr, 0, &unused,
           nullptr, nullptr);
#endif
  return s;
}

bool SendTo(Socket s, const std::uint8_t* data, std::size_t size, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in to = MakeAddress(address, port);
  // A datagram goes out whole or not at all, so true requires the full size to be reported sent.
  return sendto(ToNative(s), reinterpret_cast<const char*>(data), static_cast<int>(size), kSendFlags,
                reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<long>(size);
}

long ReceiveFrom(Socket s, std::uint8_t* data, std::size_t size, std::uint32_t* address,
                 std::uint16_t* port) {
  sockaddr_in from;
  socklen_t from_size = sizeof from;
  std::memset(&from, 0, sizeof from);
  const long n = recvfrom(ToNative(s), reinterpret_cast<char*>(data), static_cast<int>(size), 0,
                          reinterpret_cast<sockaddr*>(&from), &from_size);
  *address = ntohl(from.sin_addr.s_addr);
  *port = ntohs(from.sin_port);
  return n;
}

// Reads the per-namespace interface table, where each line after two header lines is a name, a
// colon and counters, with the name padded by leading spaces. The result is true only when at
// least one interface is listed and every one is lo; a file that cannot be opened gives false.
bool InPrivateNetworkNamespace() {
  std::ifstream dev(kNetDev);
  if (!dev) return false;
  std::string line;
  int interfaces = 0;
  bool only_loopback = true;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // two header lines
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    only_loopback = only_loopback && name == "lo";
  }
  return interfaces > 0 && only_loopback;
}

bool StartProgram(const std::vector<std::string>& argv, std::string* error) {
#ifdef _WIN32
  std::string command;
  // Arguments are joined with single spaces and no quoting, so on Windows no argument may contain
  // a space. command is passed through data() because CreateProcessA takes a writable buffer.
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    *error = "cannot start " + argv[0] + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Both handles are closed at once because the program is never waited for.
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  return true;
#else
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is used as a path, not searched for. The char pointers point into argv's strings,
  // which outlive the call.
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    *error = "cannot start " + argv[0];
    return false;
  }
  // The process ends on its own when the connection closes; reap it then.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
#endif
}

}  // namespace gwsim::net
