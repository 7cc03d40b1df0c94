// Write and set-IP requests built from arbitrary read replies, edited values and address texts.
// The write request must carry every byte it does not own, and read back as the values written;
// the address parser must agree with the C library's inet_addr on every text.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"

using namespace maint;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Offsets the write request fills from the edits. Every other offset must copy the read reply, or
// be zero past the reply's end. Offset 13 is treated as owned only when the mode index has a code
// (see the loop below).
bool OwnedByTheWrite(size_t i) { return i < 12 || i == 13 || (i >= 44 && i < 56) || (i >= 64 && i < 67); }

Ipv4 SystemParse(const std::string& text) {
  const in_addr_t a = inet_addr(text.c_str());
  Ipv4 out;
  std::memcpy(out.data(), &a, 4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string ip_text = in.ConsumeRandomLengthString(24);
  const std::string serial_text = in.ConsumeRandomLengthString(12);
  ParameterEdits e;
  e.station = in.ConsumeIntegral<unsigned>();
  e.highest = in.ConsumeIntegral<unsigned>();
  e.retries = in.ConsumeIntegral<unsigned>();
  e.gap_factor = in.ConsumeIntegral<unsigned>();
  e.mode_index = in.ConsumeIntegral<int>();
  e.port = in.ConsumeIntegral<unsigned>();
  e.target_plc = in.ConsumeIntegral<unsigned>();
  e.ip = ParseDottedAddress(ip_text);
  e.mask = {in.ConsumeIntegral<uint8_t>(), 0xFF, 0x00, in.ConsumeIntegral<uint8_t>()};
  e.gateway = {in.ConsumeIntegral<uint8_t>(), 1, 2, 3};
  // The reply takes all remaining bytes, so its length ranges from zero upward, including replies
  // shorter than the fields the write copies.
  const std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();

  Check(e.ip == SystemParse(ip_text));
  // Formatting an address and parsing it again must give the same four octets.
  Check(ParseDottedAddress(FormatAddress(e.ip)) == e.ip);

  const auto set_ip = BuildSetIpRequest(serial_text, e.ip, e.mask, e.gateway);
  const uint32_t serial = SerialFromText(serial_text);
  Check(serial <= 0xFFFFFF);
  Check(set_ip[3] == kSetIpRequestSize && set_ip[6] == kCmdSetIp);
  // The serial is stored big-endian in bytes 8..10, the same layout the reply side reads.
  Check((set_ip[8] << 16 | set_ip[9] << 8 | set_ip[10]) == static_cast<int>(serial));
  Check(std::memcmp(set_ip.data() + 11, e.ip.data(), 4) == 0);

  const auto w = BuildWriteRequest(reply.empty() ? nullptr : reply.data(), reply.size(), e);
  const uint8_t head[8] = {0x00, 0xFF, 0x00, 0x64, 0x00, 0x42, 0x42, 0x00};
  Check(std::memcmp(w.data(), head, 8) == 0);
  for (size_t i = 0; i < w.size(); ++i) {
    // Owned bytes are skipped. Byte 13 is the exception when the mode index has no code: it must
    // then keep the reply's byte, like every unowned byte.
    if (OwnedByTheWrite(i) && !(i == 13 && !ModeCodeFromIndex(e.mode_index))) continue;
    Check(w[i] == (i < reply.size() ? reply[i] : 0));
  }
  const auto v = ParseParameterBlock(w.data(), w.size());
  Check(v.has_value());
  // Edits wider than their field read back truncated. For example, station 0x1234 reads back as
  // 0x34 and port 0x12345 as 0x2345.
  Check(v->station == (e.station & 0xFF) && v->highest == (e.highest & 0xFF));
  Check(v->retries == (e.retries & 0xFF) && v->gap_factor == (e.gap_factor & 0xFF));
  Check(v->port == (e.port & 0xFFFF) && v->target_plc == (e.target_plc & 0xFF));
  Check(v->ip == FormatAddress(e.ip) && v->mask == FormatAddress(e.mask));
  // Only an index within range is checked; any other index leaves byte 13 as the reply had it.
  if (e.mode_index >= 0 && e.mode_index < kModeCount) Check(v->mode_index == e.mode_index);
  return 0;
}
