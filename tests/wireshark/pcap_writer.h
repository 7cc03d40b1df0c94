// Writes a classic pcap file of Ethernet frames carrying IPv4 with TCP or UDP, as a capture on the
// loopback interface would hold them: zero MAC addresses (all ones for a broadcast), checksums
// filled in, one millisecond between frames. The dissector test builds its capture with it from
// the bytes the driver's encoders and the simulators produced.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcap {

using Bytes = std::vector<std::uint8_t>;

struct Endpoint {
  std::array<std::uint8_t, 4> address;
  std::uint16_t port;
};

enum TcpFlags : std::uint8_t { kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10 };

class Writer {
 public:
  explicit Writer(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False once the file could not be opened or a write failed.
  bool ok() const { return file_ != nullptr && !failed_; }

  // Each returns the frame number (from 1) of the frame it wrote.
  int Udp(const Endpoint& from, const Endpoint& to, const Bytes& payload);
  int Tcp(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
          const Bytes& payload);

 private:
  int Frame(const Endpoint& from, const Endpoint& to, std::uint8_t protocol, const Bytes& transport);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  int frames_ = 0;
};

// One TCP connection between a client (the driver) and a server (the module), with sequence
// numbers that follow the bytes sent, so that the analyser reassembles its segments.
class TcpFlow {
 public:
  TcpFlow(Writer& writer, const Endpoint& client, const Endpoint& server);
  // The three-way handshake.
  void Open();
  int FromClient(const Bytes& bytes);
  int FromServer(const Bytes& bytes);
  // FIN from the client, FIN from the server, the last ACK.
  void Close();

 private:
  Writer& writer_;
  Endpoint client_;
  Endpoint server_;
  std::uint32_t client_seq_ = 1000;
  std::uint32_t server_seq_ = 5000;
};

}  // namespace pcap
