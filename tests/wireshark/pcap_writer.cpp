/*
 * Builds a classic pcap capture of made-up Ethernet, IPv4 and TCP or UDP frames. The Writer puts
 * the file header down when it is constructed. Each Udp or Tcp call builds a transport header and
 * passes it to Frame, which fills in the checksum, wraps the bytes in IPv4 and Ethernet and
 * appends a timestamped record. TcpFlow keeps the sequence numbers of one client-server pair, so
 * its Open, data and Close calls must run in that order for the numbers to line up. Write errors
 * set failed_ and never stop the writer.
 */
#include "tests/wireshark/pcap_writer.h"

#include <algorithm>
#include <initializer_list>

namespace pcap {
namespace {

constexpr std::uint32_t kLinkTypeEthernet = 1;
constexpr std::uint32_t kFirstSecond = 1710460800;  // 2024-03-15 00:00:00 UTC
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

void PutLe32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutLe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutBe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void PutBe32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void SetBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The Internet checksum over the 16-bit words of all parts, as one sequence.
std::uint16_t Checksum(std::initializer_list<const Bytes*> parts) {
  // Bytes pair across part boundaries: held keeps an odd byte so it continues into the next part.
  // For the bytes 01 02 03 the sum is 0x0102 + 0x0300 = 0x0402, which returns 0xFBFD.
  std::uint32_t sum = 0;
  bool odd = false;
  std::uint8_t held = 0;
  for (const Bytes* part : parts) {
    for (std::uint8_t byte : *part) {
      if (odd) sum += (held << 8) | byte;
      held = byte;
      odd = !odd;
    }
  }
  if (odd) sum += held << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // After the carries are folded back, for example 0x1FFFE becomes 0xFFFF, the ones' complement of
  // the sum is the checksum.
  return static_cast<std::uint16_t>(~sum);
}

bool IsBroadcast(const Endpoint& e) {
  return e.address[0] == 255 && e.address[1] == 255 && e.address[2] == 255 && e.address[3] == 255;
}

}  // namespace

Writer::Writer(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
  // If the file does not open, file_ stays null and each later Frame marks failed_.
  if (file_ == nullptr) return;
  Bytes header;
  // The magic number is written little-endian, then version 2.4, a snap length of 65535 and link
  // type 1, which is Ethernet.
  PutLe32(header, 0xA1B2C3D4);
  PutLe16(header, 2);
  PutLe16(header, 4);
  PutLe32(header, 0);  // time zone
  PutLe32(header, 0);  // accuracy
  PutLe32(header, 65535);
  PutLe32(header, kLinkTypeEthernet);
  failed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
}

Writer::~Writer() {
  if (file_ != nullptr) std::fclose(file_);
}

int Writer::Udp(const Endpoint& from, const Endpoint& to, const Bytes& payload) {
  Bytes udp;
  PutBe16(udp, from.port);
  PutBe16(udp, to.port);
  // The UDP length counts the 8-byte header plus the payload. The zero checksum is a placeholder
  // that Frame overwrites at offset 6.
  PutBe16(udp, static_cast<std::uint16_t>(8 + payload.size()));
  PutBe16(udp, 0);
  udp.insert(udp.end(), payload.begin(), payload.end());
  return Frame(from, to, kProtocolUdp, udp);
}

int Writer::Tcp(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint32_t ack,
                std::uint8_t flags, const Bytes& payload) {
  Bytes tcp;
  PutBe16(tcp, from.port);
  PutBe16(tcp, to.port);
  PutBe32(tcp, seq);
  // The ack field is filled in only when ACK is set, so an opening SYN shows zero.
  PutBe32(tcp, (flags & kAck) ? ack : 0);
  tcp.push_back(5 << 4);  // 20-byte header
  tcp.push_back(flags);
  PutBe16(tcp, 65535);  // window
  // Frame overwrites this placeholder at offset 16.
  PutBe16(tcp, 0);      // checksum
  PutBe16(tcp, 0);      // urgent pointer
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  return Frame(from, to, kProtocolTcp, tcp);
}

int Writer::Frame(const Endpoint& from, const Endpoint& to, std::uint8_t protocol,
                  const Bytes& transport_in) {
  // The copy lets the checksum be written in without changing the caller's bytes.
  Bytes transport = transport_in;
  // The pseudo-header holds source, destination, zero, protocol and transport length. It is summed
  // in front of the transport bytes.
  Bytes pseudo(from.address.begin(), from.address.end());
  pseudo.insert(pseudo.end(), to.address.begin(), to.address.end());
  pseudo.push_back(0);
  pseudo.push_back(protocol);
  PutBe16(pseudo, static_cast<std::uint16_t>(transport.size()));
  const std::size_t checksum_at = protocol == kProtocolTcp ? 16 : 6;
  std::uint16_t checksum = Checksum({&pseudo, &transport});
  // A UDP checksum of zero means none was sent, so a computed zero goes out as 0xFFFF, the same
  // value in ones' complement.
  if (protocol == kProtocolUdp && checksum == 0) checksum = 0xFFFF;
  SetBe16(transport, checksum_at, checksum);

  Bytes ip;
  ip.push_back(0x45);
  ip.push_back(0x00);
  PutBe16(ip, static_cast<std::uint16_t>(20 + transport.size()));
  // frames_ is not yet incremented, so the first frame gets identification 1.
  PutBe16(ip, static_cast<std::uint16_t>(frames_ + 1));  // identification
  PutBe16(ip, 0x4000);                                   // don't fragment
  ip.push_back(64);                                      // time to live
  ip.push_back(protocol);
  PutBe16(ip, 0);
  ip.insert(ip.end(), from.address.begin(), from.address.end());
  ip.insert(ip.end(), to.address.begin(), to.address.end());
  // The header is summed while its checksum field is still zero.
  SetBe16(ip, 10, Checksum({&ip}));

  // Both MAC addresses are all zeros, except that a broadcast destination gets all ones.
  Bytes frame(12, 0x00);
  if (IsBroadcast(to)) std::fill(frame.begin(), frame.begin() + 6, 0xFF);
  PutBe16(frame, 0x0800);
  frame.insert(frame.end(), ip.begin(), ip.end());
  frame.insert(frame.end(), transport.begin(), transport.end());

  ++frames_;
  Bytes record;
  // Each frame is one millisecond later than the last. Frame 1500 is stamped 1 s plus 500000 µs
  // after the base second.
  PutLe32(record, kFirstSecond + static_cast<std::uint32_t>(frames_ / 1000));
  PutLe32(record, static_cast<std::uint32_t>(frames_ % 1000) * 1000);
  PutLe32(record, static_cast<std::uint32_t>(frame.size()));
  PutLe32(record, static_cast<std::uint32_t>(frame.size()));
  record.insert(record.end(), frame.begin(), frame.end());
  if (file_ == nullptr || std::fwrite(record.data(), 1, record.size(), file_) != record.size())
    failed_ = true;
  return frames_;
}

TcpFlow::TcpFlow(Writer& writer, const Endpoint& client, const Endpoint& server)
    : writer_(writer), client_(client), server_(server) {}

void TcpFlow::Open() {
  // SYN and FIN each use up one sequence number on their side, and a bare ACK uses none.
  writer_.Tcp(client_, server_, client_seq_++, 0, kSyn, {});
  writer_.Tcp(server_, client_, server_seq_++, client_seq_, kSyn | kAck, {});
  writer_.Tcp(client_, server_, client_seq_, server_seq_, kAck, {});
}

int TcpFlow::FromClient(const Bytes& bytes) {
  const int frame = writer_.Tcp(client_, server_, client_seq_, server_seq_, kPsh | kAck, bytes);
  // The next segment continues here. Four bytes sent at seq 1 make the next seq 5.
  client_seq_ += static_cast<std::uint32_t>(bytes.size());
  return frame;
}

int TcpFlow::FromServer(const Bytes& bytes) {
  const int frame = writer_.Tcp(server_, client_, server_seq_, client_seq_, kPsh | kAck, bytes);
  server_seq_ += static_cast<std::uint32_t>(bytes.size());
  return frame;
}

void TcpFlow::Close() {
  writer_.Tcp(client_, server_, client_seq_++, server_seq_, kFin | kAck, {});
  writer_.Tcp(server_, client_, server_seq_++, client_seq_, kFin | kAck, {});
  writer_.Tcp(client_, server_, client_seq_, server_seq_, kAck, {});
}

}  // namespace pcap
