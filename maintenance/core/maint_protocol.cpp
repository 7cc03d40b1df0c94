/*
 * Builds the requests of the module's UDP maintenance protocol as byte arrays and decides which
 * received datagrams the dialogs accept. The mode table links each protocol-mode code to its label
 * and selection index. ParseDottedAddress and FormatAddress convert between address text and Ipv4
 * bytes. Every request starts with the 8-byte header 00 FF 00, its own length, 00, 'B', the
 * command and 00. The acceptance tests are built from the shared helpers Count16, LengthField and
 * ReplyHeaderIs.
 */
#include "maintenance/core/maint_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace maint {
namespace {

// A table position is the selection index, so the mode lookups use the array order and nothing
// else.
struct ModeEntry {
  uint8_t code;
  const char* label;
};
// In order of the selection index.
constexpr ModeEntry kModes[kModeCount] = {
    {kModePpiSlave, "PPI从站"},
    {kModeMpiSlave, "MPI从站"},
    {kModeMpiMasterSlave, "MPI主从站"},
    {kModeProfibus, "PROFIBUS"},
};

// The receive count as the dialogs compare it with the length field: a signed 16-bit value.
int Count16(size_t size) {
  // Only the low 16 bits count: a size of 70000 gives 4464, and 0x8001 gives -32767, which no
  // length field can equal.
  const unsigned low = static_cast<unsigned>(size & 0xFFFF);
  return low < 0x8000 ? static_cast<int>(low) : static_cast<int>(low) - 0x10000;
}

// Big-endian length of bytes 2-3; the caller has checked that they were received.
int LengthField(const uint8_t* data) { return (data[2] << 8) | data[3]; }

bool ReplyHeaderIs(const uint8_t* data, size_t size, uint8_t command) {
  // Checking the size first keeps data[6] within the received bytes; bytes 2-4 are not tested
  // here.
  return size >= 7 && data[0] == 0xFF && data[1] == 0x00 && data[5] == 'B' && data[6] == command;
}

bool CountMatchesLength(const uint8_t* data, size_t size) {
  // The length bytes are read only once four bytes are known to be present.
  return size >= 4 && Count16(size) == LengthField(data);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One number of a dotted address in C notation, starting at a digit. False when it does not fit
// in 32 bits. A "0x" without a hexadecimal digit is the number 0 followed by 'x'.
bool ReadNumber(const std::string& text, size_t& pos, uint32_t& value) {
  unsigned base = 10;
  // A leading 0 selects octal, so "010" reads as 8 and "08" stops at the '8', which then makes the
  // address text fail.
  if (text[pos] == '0') {
    const bool hex = pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
                     HexValue(text[pos + 2]) >= 0;
    if (hex) {
      base = 16;
      pos += 2;
    } else {
      base = 8;
    }
  }
  uint64_t v = 0;
  while (pos < text.size()) {
    const int d = HexValue(text[pos]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    v = v * base + static_cast<unsigned>(d);
    // The check runs after each digit, so v is at most 0xFFFFFFFF before the next multiply by 16
    // and cannot overflow 64 bits.
    if (v > 0xFFFFFFFFu) return false;
    ++pos;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

const char* ModeLabel(uint8_t code) {
  for (const ModeEntry& m : kModes) {
    if (m.code == code) return m.label;
  }
  return nullptr;
}

std::optional<int> ModeIndexFromCode(uint8_t code) {
  for (int i = 0; i < kModeCount; ++i) {
    if (kModes[i].code == code) return i;
  }
  return std::nullopt;
}

std::optional<uint8_t> ModeCodeFromIndex(int index) {
  if (index < 0 || index >= kModeCount) return std::nullopt;
  return kModes[index].code;
}

Ipv4 ParseDottedAddress(const std::string& text) {
  // The text ends at an embedded zero byte, as a C string would.
  const std::string s = text.substr(0, text.find('\0'));
  uint8_t leading[3] = {};
  size_t parts = 0;
  size_t pos = 0;
  uint32_t value = 0;
  for (;;) {
    // Each part must begin with a digit, so "", ".1" and "1..2" all give kAddressNone.
    if (pos >= s.size() || !IsDigit(s[pos])) return kAddressNone;
    if (!ReadNumber(s, pos, value)) return kAddressNone;
    if (pos < s.size() && s[pos] == '.') {
      // A number followed by a dot takes exactly one byte, and at most three such numbers are
      // allowed.
      if (parts == 3 || value > 0xFF) return kAddressNone;
      leading[parts++] = static_cast<uint8_t>(value);
      ++pos;
      continue;
    }
    break;
  }
  if (pos < s.size() && !IsSpace(s[pos])) return kAddressNone;
  // The last number fills the bytes the leading ones leave.
  static constexpr uint32_t kLastMax[4] = {0xFFFFFFFFu, 0xFFFFFFu, 0xFFFFu, 0xFFu};
  // For "10.1", parts is 1 and the value is 1, which is within 0xFFFFFF, so the result is
  // 10.0.0.1.
  if (value > kLastMax[parts]) return kAddressNone;
  Ipv4 out{};
  for (size_t i = 0; i < parts; ++i) out[i] = leading[i];
  // Fills bytes from the last one down to index parts, taking the low byte of value first.
  for (size_t i = 4; i-- > parts;) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

std::string FormatAddress(const Ipv4& a) {
  char buf[16];
  // Four bytes print as at most "255.255.255.255": the text always fits.
  (void)std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return buf;
}

bool IsRefusedModuleAddress(const Ipv4& address) { return address[0] == 0; }

uint32_t SerialFromText(const std::string& text) {
  uint32_t n = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    // Unsigned overflow wraps modulo 2^32, and 2^24 divides 2^32, so the mask still gives the
    // value modulo 2^24.
    n = n * 10u + static_cast<uint32_t>(c - '0');
  }
  return n & 0xFFFFFFu;
}

std::array<uint8_t, kHeaderSize> BuildHeaderRequest(uint8_t command) {
  // Byte 3 holds the request's own length, which is 8 here.
  return {0x00, 0xFF, 0x00, static_cast<uint8_t>(kHeaderSize), 0x00, 'B', command, 0x00};
}
std::array<uint8_t, kHeaderSize> BuildSearchRequest() { return BuildHeaderRequest(kCmdSearch); }
std::array<uint8_t, kHeaderSize> BuildReadParametersRequest() {
  return BuildHeaderRequest(kCmdReadParameters);
}
std::array<uint8_t, kHeaderSize> BuildDiagnosisRequest() { return BuildHeaderRequest(kCmdDiagnosis); }

std::array<uint8_t, kSetIpRequestSize> BuildSetIpRequest(const std::string& serial_text, const Ipv4& ip,
                                                         const Ipv4& mask, const Ipv4& gateway) {
  std::array<uint8_t, kSetIpRequestSize> r{};
  const uint32_t serial = SerialFromText(serial_text);
  const uint8_t head[kHeaderSize] = {0x00, 0xFF, 0x00, kSetIpRequestSize, 0x00, 'B', kCmdSetIp, 0x00};
  std::copy(head, head + kHeaderSize, r.begin());
  // The 24-bit serial goes into bytes 8-10 in big-endian order.
  r[8] = static_cast<uint8_t>(serial >> 16);
  r[9] = static_cast<uint8_t>(serial >> 8);
  r[10] = static_cast<uint8_t>(serial);
  std::copy(ip.begin(), ip.end(), r.begin() + 11);
  std::copy(mask.begin(), mask.end(), r.begin() + 15);
  std::copy(gateway.begin(), gateway.end(), r.begin() + 19);
  return r;
}

std::array<uint8_t, kWriteRequestSize> BuildWriteRequest(const uint8_t* reply, size_t reply_size,
                                                         const ParameterEdits& e) {
  std::array<uint8_t, kWriteRequestSize> r{};
  const size_t carried = std::min(reply_size, kWriteRequestSize);
  // The header and the edited fields are then written over the copied bytes; bytes beyond a short
  // or null reply stay zero.
  if (reply != nullptr && carried > 0) std::memcpy(r.data(), reply, carried);
  const uint8_t head[kHeaderSize] = {0x00, 0xFF, 0x00, kWriteRequestSize, 0x00, 'B', kCmdWriteParameters,
                                     0x00};
  std::copy(head, head + kHeaderSize, r.begin());
  r[8] = static_cast<uint8_t>(e.station);
  r[9] = static_cast<uint8_t>(e.highest);
  r[10] = static_cast<uint8_t>(e.retries);
  r[11] = static_cast<uint8_t>(e.gap_factor);
  // With no valid selection, byte 13 keeps the code copied from the reply.
  if (const auto code = ModeCodeFromIndex(e.mode_index)) r[13] = *code;
  std::copy(e.ip.begin(), e.ip.end(), r.begin() + 44);
  std::copy(e.mask.begin(), e.mask.end(), r.begin() + 48);
  std::copy(e.gateway.begin(), e.gateway.end(), r.begin() + 52);
  // Sent low byte first, so port 502 becomes F6 01.
  r[64] = static_cast<uint8_t>(e.port);
  r[65] = static_cast<uint8_t>(e.port >> 8);
  r[66] = static_cast<uint8_t>(e.target_plc);
  return r;
}

// Only the length byte is tested, so any datagram of at least 4 bytes whose byte 3 is 0x36 passes.
bool IsModuleRecord(const uint8_t* data, size_t size) { return size >= 4 && data[3] == 0x36; }

bool IsSetIpAck(const uint8_t* data, size_t size) {
  // The count test comes first and implies at least 8 bytes, so bytes 0-6 are read only when they
  // were received.
  return Count16(size) == 8 && data[0] == 0xFF && data[1] == 0x00 && data[3] == 8 && data[5] == 'B' &&
         data[6] == kCmdSetIp;
}

bool IsWriteAck(const uint8_t* data, size_t size) {
  return Count16(size) == 8 && data[0] == 0xFF && data[1] == 0x00 && data[2] == 0x00 && data[3] == 8 &&
         data[5] == 'B' && data[6] == kCmdWriteParameters;
}

bool IsDiagnosisRecord(const uint8_t* data, size_t size) {
  return CountMatchesLength(data, size) && ReplyHeaderIs(data, size, kCmdDiagnosis);
}

ParameterReply ClassifyParameterReply(const uint8_t* data, size_t size) {
  const int count = Count16(size);
  // An 8-byte datagram skips this branch because its count is not above 8, and falls through to
  // the acknowledgement test.
  if (count > 8 && CountMatchesLength(data, size)) {
    return ReplyHeaderIs(data, size, kCmdReadParameters) ? ParameterReply::kReadWithHeader
                                                         : ParameterReply::kReadBadHeader;
  }
  if (count == 8)
    return IsWriteAck(data, size) ? ParameterReply::kWriteAck : ParameterReply::kOtherEightBytes;
  // This covers counts 0-7, negative counts, and counts above 8 that do not match the length
  // field.
  return ParameterReply::kIgnore;
}

}  // namespace maint
