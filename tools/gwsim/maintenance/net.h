// A small socket shim over BSD sockets and Winsock, so that the maintenance simulator and the
// programs that control it are one source natively and under Wine. IPv4 only; addresses are
// host-order numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace modsim::net {

using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;
constexpr std::uint32_t kLoopback = 0x7F000001;

bool Startup();
void Close(Socket s);
std::uint16_t LocalPort(Socket s);
// Waits until one of the sockets is readable: its position, -1 after timeout_ms (negative: no
// limit), -2 on failure.
int WaitReadable(const std::vector<Socket>& sockets, int timeout_ms);

// Datagrams. `shared` lets several sockets bind the same port, each receiving every broadcast.
Socket OpenUdp(std::uint32_t address, std::uint16_t port, bool shared, std::string* error);
bool SendTo(Socket s, const std::uint8_t* data, std::size_t size, std::uint32_t address, std::uint16_t port);
// One datagram: the count received (negative on failure), and its sender.
long ReceiveFrom(Socket s, std::uint8_t* data, std::size_t size, std::uint32_t* address, std::uint16_t* port);

// Streams, for the simulator's control connection.
Socket ListenTcp(std::uint32_t address, std::uint16_t port, std::string* error);
// The next connection, or kNoSocket after timeout_ms.
Socket AcceptTcp(Socket listener, int timeout_ms);
Socket ConnectTcp(std::uint32_t address, std::uint16_t port, std::string* error);
bool SendAll(Socket s, const std::string& text);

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

// Whether this process sits in a network namespace of its own, with loopback as its only
// interface: only there may a socket bind the wildcard address.
bool InPrivateNetworkNamespace();

}  // namespace modsim::net
