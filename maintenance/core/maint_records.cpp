#include "maintenance/core/maint_records.h"

#include <cstdio>

#include "maintenance/core/maint_protocol.h"

namespace maint {
namespace {

// Each 'c' of `pattern` takes the next byte of `bytes` as a character, anything else is literal.
// The text ends at the first zero byte, like the C string a "%c" format writes.
std::string FormatChars(const char* pattern, const uint8_t* bytes) {
  std::string out;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != 'c') {
      out += *p;
      continue;
    }
    if (*bytes == 0) break;
    out += static_cast<char>(*bytes++);
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// "%d" of a 32-bit field: values from 2^31 up print negative.
std::string Signed32(uint32_t u) {
  const long long v = u < 0x80000000u ? static_cast<long long>(u) : static_cast<long long>(u) - 0x100000000LL;
  return std::to_string(v);
}

std::string AddressAt(const uint8_t* p) { return FormatAddress(Ipv4{p[0], p[1], p[2], p[3]}); }

}  // namespace

std::optional<ModuleRecordTexts> RenderModuleRecord(const uint8_t* d, size_t size) {
  if (d == nullptr || size < kModuleRecordRenderedSize) return std::nullopt;
  ModuleRecordTexts t;
  size_t name_end = 0;
  while (name_end < 16 && d[8 + name_end] != 0) ++name_end;
  t.device_name.assign(reinterpret_cast<const char*>(d + 8), name_end);
  while (!t.device_name.empty() && IsSpace(t.device_name.back())) t.device_name.pop_back();
  t.firmware = FormatChars("c.c.c.c", d + 24);
  t.date = FormatChars("cccc-cc-cc", d + 28);
  t.oem = FormatChars("cccc", d + 36);
  const char* label = ModeLabel(d[40]);
  t.mode = label != nullptr ? label : ModeLabel(kModePpiSlave);
  char buf[32];
  // Byte fields: 17 characters for the MAC, at most 8 digits for the serial. Both always fit.
  (void)std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", d[41], d[42], d[43], d[44], d[45],
                      d[46]);
  t.mac = buf;
  (void)std::snprintf(buf, sizeof buf, "%06d", d[44] << 16 | d[45] << 8 | d[46]);
  t.serial = buf;
  t.ip = AddressAt(d + 47);
  return t;
}

std::optional<ParameterValues> ParseParameterBlock(const uint8_t* d, size_t size) {
  if (d == nullptr || size < kParameterBlockFieldsSize) return std::nullopt;
  ParameterValues v;
  v.station = d[8];
  v.highest = d[9];
  v.retries = d[10];
  v.gap_factor = d[11];
  v.mode_index = ModeIndexFromCode(d[13]);
  v.ip = AddressAt(d + 44);
  v.mask = AddressAt(d + 48);
  v.gateway = AddressAt(d + 52);
  v.port = static_cast<unsigned>(d[64] | d[65] << 8);
  v.target_plc = d[66];
  return v;
}

std::optional<DiagnosisTexts> RenderDiagnosisRecord(const uint8_t* d, size_t size) {
  if (d == nullptr || size < kDiagnosisRecordMinSize) return std::nullopt;
  DiagnosisTexts t;
  const char* label = ModeLabel(d[16]);
  if (label != nullptr) t.mode = label;
  t.bus_state = d[8] == 1 ? "运行" : "错误";
  t.baud_detection = d[9] == 1 ? "完成" : "失败";
  t.baud_rate = Signed32(Le32(d + 12)) + " bps";
  for (int address = 0; address <= 126; ++address) {
    const uint8_t status = d[17 + address];
    if (status == 0x30) t.masters += std::to_string(address) + " ";
    if (status == 0x00) t.slaves += std::to_string(address) + " ";
  }
  t.total_requests = Signed32(Le32(d + 148));
  t.correct_responses = Signed32(Le32(d + 152));
  t.error_responses = Signed32(Le32(d + 156));
  t.s7tcp_clients = std::to_string(d[184]);
  t.talvo_clients = std::to_string(d[185]);
  t.modbus_clients = std::to_string(d[186]);
  const uint32_t minutes = Le32(d + 196);
  char buf[48];
  // At most 7 digits of days, the 5 bytes of " 天 " and "hh:mm": 17 bytes; a fault is 8 hex digits.
  (void)std::snprintf(buf, sizeof buf, "%u 天 %02u:%02u", static_cast<unsigned>(minutes / 1440),
                      static_cast<unsigned>(minutes % 1440 / 60), static_cast<unsigned>(minutes % 60));
  t.uptime = buf;
  const uint32_t fault = Le32(d + 200);
  if (fault == 0) {
    t.fault = "无故障";
  } else {
    (void)std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(fault));
    t.fault = buf;
  }
  return t;
}

}  // namespace maint
