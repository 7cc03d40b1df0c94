// Any datagram through every acceptance test and every rendering of the maintenance replies:
// nothing reads past the bytes received, and the renderings agree with the bytes they show.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"

using namespace maint;

namespace {

// Aborts on a failed condition, so the fuzzer records a crash together with the input that caused
// it.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads a rendered address list back into numbers. Every entry must lie in 0..126 and appear once,
// and a non-empty list must end in a space. The set lets the caller compare each address with its
// byte in the datagram.
std::set<int> Addresses(const std::string& list) {
  std::set<int> out;
  std::istringstream in(list);
  int a;
  while (in >> a) {
    Check(a >= 0 && a <= 126);
    Check(out.insert(a).second);
  }
  Check(list.empty() || list.back() == ' ');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the datagram.
  std::vector<uint8_t> copy(data, data + size);
  // An empty datagram is passed as a null pointer with size zero, so every function below also
  // meets that case.
  const uint8_t* d = copy.empty() ? nullptr : copy.data();

  // The module record test must reduce to exactly this: at least 4 bytes and byte 3 equal to 0x36.
  Check(IsModuleRecord(d, size) == (size >= 4 && d[3] == 0x36));
  if (const auto m = RenderModuleRecord(d, size)) {
    Check(size >= kModuleRecordRenderedSize);
    Check(m->device_name.size() <= 16);
    Check(m->device_name.find('\0') == std::string::npos);
    Check(m->mac.size() == 17);
    // The serial is bytes 44..46 read big-endian, so it fits in 24 bits, and the rendered text
    // must parse back to that number.
    Check(SerialFromText(m->serial) == static_cast<uint32_t>(d[44] << 16 | d[45] << 8 | d[46]));
    Check(ParseDottedAddress(m->ip) == (Ipv4{d[47], d[48], d[49], d[50]}));
    Check(!m->mode.empty());
  } else {
    Check(size < kModuleRecordRenderedSize);
  }

  const bool set_ip_ack = IsSetIpAck(d, size);
  const bool write_ack = IsWriteAck(d, size);
  Check(!set_ip_ack || size == 8);
  const ParameterReply kind = ClassifyParameterReply(d, size);
  Check(write_ack == (kind == ParameterReply::kWriteAck));
  // An eight-byte datagram has only two possible classifications; a read reply must be longer than
  // 8 and carry its own size in bytes 2..3.
  if (size == 8) Check(kind == ParameterReply::kWriteAck || kind == ParameterReply::kOtherEightBytes);
  if (kind == ParameterReply::kReadWithHeader || kind == ParameterReply::kReadBadHeader) {
    Check(size > 8 && size == static_cast<size_t>(d[2] << 8 | d[3]));
  }
  if (const auto v = ParseParameterBlock(d, size)) {
    Check(v->port == static_cast<unsigned>(d[64] | d[65] << 8));
    Check(ParseDottedAddress(v->gateway) == (Ipv4{d[52], d[53], d[54], d[55]}));
    // The mode index is present exactly when byte 13 has a label.
    Check(v->mode_index.has_value() == (ModeLabel(d[13]) != nullptr));
  } else {
    Check(size < kParameterBlockFieldsSize);
  }

  if (IsDiagnosisRecord(d, size)) Check(size == static_cast<size_t>(d[2] << 8 | d[3]));
  if (const auto t = RenderDiagnosisRecord(d, size)) {
    const std::set<int> masters = Addresses(t->masters);
    const std::set<int> slaves = Addresses(t->slaves);
    // Address a is read from byte 17 + a; for example, master 5 needs byte 22 equal to 0x30. A
    // master may not also be listed as a slave, and each slave's byte must be zero.
    for (int a : masters) Check(d[17 + a] == 0x30 && slaves.count(a) == 0);
    for (int a : slaves) Check(d[17 + a] == 0x00);
    // The fault text equals the fixed text exactly when bytes 200..203 are all zero.
    Check((t->fault == "无故障") == (d[200] == 0 && d[201] == 0 && d[202] == 0 && d[203] == 0));
    Check(t->uptime.find(" 天 ") != std::string::npos);
  } else {
    Check(size < kDiagnosisRecordMinSize);
  }
  return 0;
}
