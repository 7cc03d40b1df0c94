// A small TCP shim over BSD sockets and Winsock, so that the simulator and the tests that drive it
// are one source on every build. IPv4 only; addresses are numeric ("127.0.0.1") or "localhost".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace gwsim::net {

// A socket handle wide enough for both platforms (SOCKET is pointer-sized on Windows).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Starts the sockets library once per process (WSAStartup on Windows; nothing elsewhere).
bool Startup();

// Parses "a.b.c.d" or "localhost" into a host-order IPv4 address.
bool ParseIPv4(const std::string& text, std::uint32_t* address);
bool IsLoopback(std::uint32_t address);

// A listening socket on address:port; the port actually bound is stored in *bound_port.
Socket Listen(const std::string& address, std::uint16_t port, std::uint16_t* bound_port, std::string* error);
Socket Accept(Socket listener);
Socket Connect(const std::string& address, std::uint16_t port, std::string* error);

// Sends all bytes (no SIGPIPE); false when the connection failed on the way.
bool SendAll(Socket s, const std::uint8_t* data, std::size_t size);
// One receive: the count received, 0 when the peer closed, negative on failure.
long Receive(Socket s, std::uint8_t* data, std::size_t size);

// Waits until one of the sockets is readable (or closed). Returns its position in the list, -1 after
// timeout_ms (negative: wait without limit), -2 on failure.
int WaitReadable(std::initializer_list<Socket> sockets, int timeout_ms);

void ShutdownBoth(Socket s);
void Close(Socket s);

// A connected pair of loopback sockets; a byte written to `write_end` makes `read_end` readable for
// every thread that waits on it, which is how blocked threads are told to stop.
bool MakeWakePair(Socket* read_end, Socket* write_end);

}  // namespace gwsim::net
