// The simulators' one socket shim over BSD sockets and Winsock, so that the gateway simulator (TCP),
// the maintenance simulator (UDP and its control connection) and the programs and tests that drive
// them are one source natively and under Wine. IPv4 only; addresses are host-order numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gwsim::net {

// A socket handle wide enough for both platforms (SOCKET is pointer-sized on Windows).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
constexpr std::uint32_t kLoopback = 0x7F000001;

// Starts the sockets library once per process (WSAStartup on Windows; nothing elsewhere).
bool Startup();

// Parses "a.b.c.d" or "localhost" into a host-order IPv4 address.
bool ParseIPv4(const std::string& text, std::uint32_t* address);
bool IsLoopback(std::uint32_t address);

void Close(Socket s);
// Closes with a reset (RST) instead of an orderly close: the peer's next call fails.
void Reset(Socket s);
void ShutdownBoth(Socket s);
std::uint16_t LocalPort(Socket s);

// Waits until one of the sockets is readable (or closed). Returns its position in the list, -1 after
// timeout_ms (negative: wait without limit), -2 on failure.
int WaitReadable(const std::vector<Socket>& sockets, int timeout_ms);

// Streams. Listen binds address:port (port 0: any free one, see LocalPort). Accepted and connected
// sockets have Nagle off: small request/reply frames would otherwise wait for delayed acks.
Socket Listen(std::uint32_t address, std::uint16_t port, std::string* error);
// The next connection; kNoSocket after timeout_ms (negative: wait without limit) or on failure.
Socket Accept(Socket listener, int timeout_ms = -1);
Socket Connect(std::uint32_t address, std::uint16_t port, std::string* error);
// Sends all bytes (no SIGPIPE); false when the connection failed on the way.
bool SendAll(Socket s, const std::uint8_t* data, std::size_t size);
bool SendAll(Socket s, const std::string& text);
// One receive: the count received, 0 when the peer closed, negative on failure.
long Receive(Socket s, std::uint8_t* data, std::size_t size);

// A connected pair of loopback sockets; a byte written to `write_end` makes `read_end` readable for
// every thread that waits on it, which is how blocked threads are told to stop.
bool MakeWakePair(Socket* read_end, Socket* write_end);

// Lines of text from a stream socket, without their line ends.
class LineReader {
 public:
  explicit LineReader(Socket s) : socket_(s) {}
  // False when the peer closed, on failure, or after timeout_ms (negative: no limit).
  bool ReadLine(std::string* line, int timeout_ms = -1);

 private:
  Socket socket_;
  std::string pending_;
};

// Datagrams. `shared` lets several sockets bind the same port, each receiving every broadcast.
Socket OpenUdp(std::uint32_t address, std::uint16_t port, bool shared, std::string* error);
bool SendTo(Socket s, const std::uint8_t* data, std::size_t size, std::uint32_t address, std::uint16_t port);
// One datagram: the count received (negative on failure), and its sender.
long ReceiveFrom(Socket s, std::uint8_t* data, std::size_t size, std::uint32_t* address, std::uint16_t* port);

// Whether this process sits in a network namespace of its own, with loopback as its only
// interface: only there may a socket bind the wildcard address.
bool InPrivateNetworkNamespace();

// Starts argv[0] (from a Windows build under Wine: a Unix program named by its Unix path) with the
// rest as its arguments, on its own: it ends when its control connection closes.
bool StartProgram(const std::vector<std::string>& argv, std::string* error);

}  // namespace gwsim::net
