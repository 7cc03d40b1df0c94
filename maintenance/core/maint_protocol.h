// The UDP maintenance protocol of the gateway module: ports, command codes, the requests the
// dialogs send and the tests by which they accept replies. Pure functions over bytes; every
// function that takes `data`/`size` reads only those `size` bytes (nullptr with 0 is allowed).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace maint {

inline constexpr uint16_t kDiscoveryPort = 25384;    // search and set IP, to "255.255.255.255"
inline constexpr uint16_t kMaintenancePort = 25385;  // read, write, diagnosis, to the module itself
inline constexpr const char* kBroadcastAddress = "255.255.255.255";

// Command codes, byte 6 of every datagram (requests and the replies that answer them).
inline constexpr uint8_t kCmdSearch = 0x67;           // 'g'
inline constexpr uint8_t kCmdSetIp = 0x50;            // 'P'
inline constexpr uint8_t kCmdReadParameters = 0x52;   // 'R'
inline constexpr uint8_t kCmdWriteParameters = 0x42;  // 'B'
inline constexpr uint8_t kCmdDiagnosis = 0x44;        // 'D'

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kSetIpRequestSize = 23;
inline constexpr size_t kWriteRequestSize = 100;
inline constexpr size_t kModuleRecordSize = 54;
inline constexpr size_t kDiagnosisRecordMinSize = 204;

// Receive buffers of the dialogs: one datagram is read into each, the rest of it is lost.
inline constexpr size_t kDeviceListReceiveSize = 125;
inline constexpr size_t kSetIpReceiveSize = 64;
inline constexpr size_t kParameterReceiveSize = 1024;
inline constexpr size_t kDiagnosisReceiveSize = 1024;

// Protocol-mode codes: the module's role on the S7 bus, in order of the selection index 0..3.
inline constexpr uint8_t kModePpiSlave = 0x11;        // "PPI从站"
inline constexpr uint8_t kModeMpiSlave = 0x22;        // "MPI从站"
inline constexpr uint8_t kModeMpiMasterSlave = 0x33;  // "MPI主从站"
inline constexpr uint8_t kModeProfibus = 0x44;        // "PROFIBUS"
inline constexpr int kModeCount = 4;

// UTF-8 label of a protocol-mode code, nullptr for a code outside the table.
const char* ModeLabel(uint8_t code);
// Selection index 0..3 of a code; nothing for a code outside the table.
std::optional<int> ModeIndexFromCode(uint8_t code);
// Code of a selection index; nothing for an index outside 0..3 (no selection).
std::optional<uint8_t> ModeCodeFromIndex(int index);

// Four bytes in network order: the first dotted-decimal number first.
using Ipv4 = std::array<uint8_t, 4>;
inline constexpr Ipv4 kAddressNone = {0xFF, 0xFF, 0xFF, 0xFF};

// The dotted-decimal grammar of the sockets interface: one to four numbers separated by dots,
// each decimal, octal (leading 0) or hexadecimal (leading 0x/0X); the last number fills the
// remaining bytes ("10.1" is 10.0.0.1); the text may end in white space followed by anything.
// Text that does not parse, or a number too large for its bytes, gives kAddressNone.
Ipv4 ParseDottedAddress(const std::string& text);
// "%d.%d.%d.%d".
std::string FormatAddress(const Ipv4& address);
// A set-IP request is refused when the new address starts with 0 (0.x.x.x).
bool IsRefusedModuleAddress(const Ipv4& address);

// Serial number text to its 24-bit value: decimal digits from the start, stopping at the first
// non-digit (no digit gives 0). Longer texts keep their value modulo 2^24, the part that is sent.
uint32_t SerialFromText(const std::string& text);

// The 8-byte requests: 00 FF 00 08 00 42, the command code, 00.
std::array<uint8_t, kHeaderSize> BuildHeaderRequest(uint8_t command);
std::array<uint8_t, kHeaderSize> BuildSearchRequest();
std::array<uint8_t, kHeaderSize> BuildReadParametersRequest();
std::array<uint8_t, kHeaderSize> BuildDiagnosisRequest();

// The 23-byte set-IP request: header, serial number (24-bit big-endian), IP address, mask, gateway.
std::array<uint8_t, kSetIpRequestSize> BuildSetIpRequest(const std::string& serial_text, const Ipv4& ip,
                                                         const Ipv4& mask, const Ipv4& gateway);

// The values of the parameter dialog as edited. Byte fields are sent as their low 8 bits, the port
// as its low 16 bits, low byte first. A mode index outside 0..3 keeps the protocol mode as read.
struct ParameterEdits {
  unsigned station = 0;     // byte 8
  unsigned highest = 0;     // byte 9
  unsigned retries = 0;     // byte 10
  unsigned gap_factor = 0;  // byte 11
  int mode_index = -1;      // byte 13, -1: no selection
  Ipv4 ip{};                // bytes 44-47
  Ipv4 mask{};              // bytes 48-51
  Ipv4 gateway{};           // bytes 52-55
  unsigned port = 0;        // bytes 64-65, little-endian
  unsigned target_plc = 0;  // byte 66
};

// The 100-byte write request: the first 100 bytes of the last accepted read reply (`reply`,
// `reply_size` bytes; zeros where the reply is shorter), header 00 FF 00 64 00 42 42 00, and the
// edited fields written over it. Every other byte goes back to the module as it was read.
std::array<uint8_t, kWriteRequestSize> BuildWriteRequest(const uint8_t* reply, size_t reply_size,
                                                         const ParameterEdits& edits);

// Acceptance of replies. `size` is the byte count received; where a count is compared with the
// big-endian length of bytes 2-3 it is taken as a signed 16-bit value. A test that needs a byte
// beyond `size` fails.
//
// Module record: byte 3 is 0x36; nothing else is tested.
bool IsModuleRecord(const uint8_t* data, size_t size);
// Set-IP acknowledgement: 8 bytes, FF 00 in bytes 0-1, 8 in byte 3, 'B' 'P' in bytes 5-6.
bool IsSetIpAck(const uint8_t* data, size_t size);
// Write acknowledgement: 8 bytes, FF 00 00 08 in bytes 0-3, 'B' 'B' in bytes 5-6.
bool IsWriteAck(const uint8_t* data, size_t size);
// Diagnosis record: count equals the length, FF 00 in bytes 0-1, 'B' 'D' in bytes 5-6.
bool IsDiagnosisRecord(const uint8_t* data, size_t size);

// What a datagram means to the parameter dialog.
enum class ParameterReply {
  kReadWithHeader,   // count > 8 and equal to the length, header FF 00 .. 42 52: take the values over
  kReadBadHeader,    // count > 8 and equal to the length, other header: enable the pages, take nothing
  kWriteAck,         // exactly 8 bytes, the write acknowledgement: success, end the dialog
  kOtherEightBytes,  // exactly 8 bytes, anything else: end the dialog without a message
  kIgnore,           // any other count
};
ParameterReply ClassifyParameterReply(const uint8_t* data, size_t size);

}  // namespace maint
