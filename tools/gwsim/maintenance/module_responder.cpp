/*
 * Simulates one gateway module's side of the maintenance protocol. Each datagram is checked
 * against the request header, and a recognised command gets a reply built from the module's
 * identity, its 100-byte parameter block or its diagnosis counters. Set IP and parameter writes
 * change the identity and the block together, so later search, read and diagnosis replies report
 * the new values. The silence bits are tested only after a request is recognised, so a silenced
 * request gets the same empty answer as an unknown one.
 */
#include "tools/gwsim/maintenance/module_responder.h"

#include <algorithm>
#include <cstdio>

namespace modsim {
namespace {

constexpr std::uint8_t kSearch = 'g';
constexpr std::uint8_t kSetIp = 'P';
constexpr std::uint8_t kRead = 'R';
constexpr std::uint8_t kWrite = 'B';
constexpr std::uint8_t kDiagnosis = 'D';

// A search reply has the 8-byte header, then name, firmware, date, OEM, mode, MAC and address at
// offsets 8 to 50, zero-filled to 54 bytes.
constexpr std::size_t kModuleRecordSize = 54;
// The set IP request is 8 header bytes, a 3-byte serial number, then address, mask and gateway of
// 4 bytes each: 8 + 3 + 12 = 23.
constexpr std::size_t kSetIpRequestSize = 23;

// A request as the driver sends it: 00 FF, the length of the datagram, 'B', the command.
bool IsRequest(const std::uint8_t* data, std::size_t size, std::uint8_t command) {
  // The length field is big-endian and must equal the datagram's own size, so a 23-byte request
  // carries 00 17 in bytes 2 and 3; bytes 4 and 7 are not checked.
  return size >= 8 && data[0] == 0x00 && data[1] == 0xFF &&
         ((data[2] << 8) | data[3]) == static_cast<int>(size) && data[5] == 'B' && data[6] == command;
}

// Every byte not set here starts at zero, so reply fields a builder leaves alone read as zero; a
// size of 204 gives 00 CC in bytes 2 and 3.
Bytes ReplyHeader(std::size_t size, std::uint8_t command) {
  Bytes b(size, 0x00);
  b[0] = 0xFF;
  b[1] = 0x00;
  b[2] = static_cast<std::uint8_t>(size >> 8);
  b[3] = static_cast<std::uint8_t>(size);
  b[5] = 'B';
  b[6] = command;
  return b;
}

// Copies at most `width` characters: a shorter text leaves the remaining bytes as they were, a
// longer one is cut off, and no terminator is written.
void PutText(Bytes& b, std::size_t at, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width && i < text.size(); ++i) b[at + i] = static_cast<std::uint8_t>(text[i]);
}

void PutAddress(Bytes& b, std::size_t at, const Address& a) { std::copy(a.begin(), a.end(), b.begin() + at); }

Address GetAddress(const std::uint8_t* at) { return {at[0], at[1], at[2], at[3]}; }

// Least significant byte first: 187500 (0x0002DC6C) becomes 6C DC 02 00.
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<Address> ParseAddress(const std::string& text) {
  Address a{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    a[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return a;
}

std::string FormatAddress(const Address& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

// The block starts as a complete read reply (length 100, command 'R'), so ReadReply can return it
// unchanged and a write replaces only bytes 8 onwards.
ModuleResponder::ModuleResponder(const ModuleIdentity& identity)
    : identity_(identity), parameters_(ReplyHeader(kParameterBlockSize, kRead)) {
  // Bytes the driver does not interpret get a pattern, so that a write shows whether it kept them.
  for (std::size_t i = 8; i < kParameterBlockSize; ++i)
    parameters_[i] = static_cast<std::uint8_t>(i * 37 + 11);
  parameters_[8] = 3;    // station address
  parameters_[9] = 31;   // highest station address
  parameters_[10] = 2;   // retries
  parameters_[11] = 10;  // gap refresh factor
  parameters_[13] = identity.mode;
  PutAddress(parameters_, 44, identity.address);
  PutAddress(parameters_, 48, identity.mask);
  PutAddress(parameters_, 52, identity.gateway);
  parameters_[64] = 102;  // S7TCP port, little-endian
  parameters_[65] = 0;
  parameters_[66] = 2;  // S7TCP target PLC
  // Every station starts absent (0xFF); station 2 then becomes the master and stations 3 and 4
  // become slaves.
  diagnosis_.stations.fill(0xFF);
  diagnosis_.stations[2] = 0x30;
  diagnosis_.stations[3] = 0x00;
  diagnosis_.stations[4] = 0x00;
}

// The last three MAC bytes, big-endian: the default MAC ending 00 01 02 gives 258.
std::uint32_t ModuleResponder::serial() const {
  return (identity_.mac[3] << 16) | (identity_.mac[4] << 8) | identity_.mac[5];
}

Address ModuleResponder::address() const { return identity_.address; }

Bytes ModuleResponder::ModuleRecord() const {
  Bytes b = ReplyHeader(kModuleRecordSize, kSearch);
  PutText(b, 8, identity_.name, 16);
  PutText(b, 24, identity_.firmware, 4);
  PutText(b, 28, identity_.date, 8);
  PutText(b, 36, identity_.oem, 4);
  b[40] = identity_.mode;
  std::copy(identity_.mac.begin(), identity_.mac.end(), b.begin() + 41);
  PutAddress(b, 47, identity_.address);
  return b;
}

Bytes ModuleResponder::ReadReply() const { return parameters_; }

Bytes ModuleResponder::DiagnosisRecord() const {
  Bytes b = ReplyHeader(kDiagnosisRecordSize, kDiagnosis);
  const DiagnosisValues& d = diagnosis_;
  b[8] = d.bus_state;
  b[9] = d.baud_detection;
  PutLe32(b, 12, d.baud_rate);
  b[16] = identity_.mode;
  std::copy(d.stations.begin(), d.stations.end(), b.begin() + 17);
  PutLe32(b, 148, d.total_requests);
  PutLe32(b, 152, d.correct_responses);
  PutLe32(b, 156, d.error_responses);
  b[184] = d.s7tcp_clients;
  b[185] = d.talvo_clients;
  b[186] = d.modbus_clients;
  PutLe32(b, 196, d.uptime_minutes);
  PutLe32(b, 200, d.fault_code);
  // Only the low length byte changes, to 203, while 204 bytes are still sent.
  if (malformed_diagnosis_) b[3] = static_cast<std::uint8_t>(kDiagnosisRecordSize - 1);
  return b;
}

std::optional<Bytes> ModuleResponder::OnDiscovery(const std::uint8_t* data, std::size_t size) {
  if (IsRequest(data, size, kSearch)) {
    if (silence_ & kSilentSearch) return std::nullopt;
    return ModuleRecord();
  }
  // A set IP request must be exactly 23 bytes long, while a search of any length from 8 up is
  // answered.
  if (size == kSetIpRequestSize && IsRequest(data, size, kSetIp)) {
    // Every module hears the broadcast; the one whose serial number it names takes it.
    const std::uint32_t target = (data[8] << 16) | (data[9] << 8) | data[10];
    if (target != serial() || (silence_ & kSilentSetIp)) return std::nullopt;
    identity_.address = GetAddress(data + 11);
    identity_.mask = GetAddress(data + 15);
    identity_.gateway = GetAddress(data + 19);
    // The new addresses are copied into the parameter block so that a later read reply shows them.
    PutAddress(parameters_, 44, identity_.address);
    PutAddress(parameters_, 48, identity_.mask);
    PutAddress(parameters_, 52, identity_.gateway);
    return ReplyHeader(8, kSetIp);
  }
  return std::nullopt;
}

std::optional<Bytes> ModuleResponder::OnMaintenance(const std::uint8_t* data, std::size_t size) {
  if (IsRequest(data, size, kRead)) {
    if (silence_ & kSilentRead) return std::nullopt;
    return ReadReply();
  }
  // A write must carry the whole block; its bytes 0 to 7 are not copied, so the stored block keeps
  // the read reply's header.
  if (size == kParameterBlockSize && IsRequest(data, size, kWrite)) {
    if (silence_ & kSilentWrite) return std::nullopt;
    std::copy(data + 8, data + size, parameters_.begin() + 8);
    identity_.mode = parameters_[13];
    identity_.address = GetAddress(&parameters_[44]);
    identity_.mask = GetAddress(&parameters_[48]);
    identity_.gateway = GetAddress(&parameters_[52]);
    return ReplyHeader(8, kWrite);
  }
  if (IsRequest(data, size, kDiagnosis)) {
    if (silence_ & kSilentDiagnosis) return std::nullopt;
    // Total grows by 3, the sum of correct (2) and error (1), so total stays equal to their sum:
    // 1000 = 990 + 10 becomes 1003 = 992 + 11.
    diagnosis_.total_requests += 3;
    diagnosis_.correct_responses += 2;
    diagnosis_.error_responses += 1;
    diagnosis_.uptime_minutes += 1;  // a simulated minute per request, so that the uptime moves
    return DiagnosisRecord();
  }
  return std::nullopt;
}

}  // namespace modsim
