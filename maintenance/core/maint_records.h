// The replies of the maintenance protocol read into what the dialogs show: the module record of a
// search, the parameter block of a read and the diagnosis record. Texts are UTF-8; bytes the module
// sends as characters are copied as they are. Acceptance is a separate step (maint_protocol.h);
// these functions only need enough bytes for the fields they read and give nothing otherwise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace maint {

// A module record as one row of the device list.
struct ModuleRecordTexts {
  std::string device_name;  // bytes 8-23, cut at the first zero byte, trailing white space removed
  std::string firmware;     // "%c.%c.%c.%c" of bytes 24-27
  std::string date;         // "%c%c%c%c-%c%c-%c%c" of bytes 28-35
  std::string oem;          // "%c%c%c%c" of bytes 36-39
  std::string mode;         // label of byte 40, "PPI从站" for a code outside the table
  std::string mac;          // "%02X:%02X:%02X:%02X:%02X:%02X" of bytes 41-46
  std::string serial;       // "%06d" of bytes 44-46 read as a 24-bit big-endian number
  std::string ip;           // "%d.%d.%d.%d" of bytes 47-50
};
// Bytes the module record's fields span; bytes 51-53 are not examined.
inline constexpr size_t kModuleRecordRenderedSize = 51;
// Nothing when fewer than kModuleRecordRenderedSize bytes were received: the row is not shown.
// A character field that holds a zero byte ends at it, as a formatted C string does.
std::optional<ModuleRecordTexts> RenderModuleRecord(const uint8_t* data, size_t size);

// The values of a parameter block as the parameter dialog takes them over.
struct ParameterValues {
  unsigned station = 0;           // byte 8
  unsigned highest = 0;           // byte 9
  unsigned retries = 0;           // byte 10
  unsigned gap_factor = 0;        // byte 11
  std::optional<int> mode_index;  // byte 13 as selection index; nothing keeps the selection
  std::string ip;                 // "%d.%d.%d.%d" of bytes 44-47
  std::string mask;               // of bytes 48-51
  std::string gateway;            // of bytes 52-55
  unsigned port = 0;              // bytes 64-65, little-endian
  unsigned target_plc = 0;        // byte 66
};
// Bytes the parameter fields span.
inline constexpr size_t kParameterBlockFieldsSize = 67;
// Nothing when fewer than kParameterBlockFieldsSize bytes were received: the dialog treats such a
// reply like one with a wrong header (pages enabled, no value taken over).
std::optional<ParameterValues> ParseParameterBlock(const uint8_t* data, size_t size);

// A diagnosis record as the diagnosis dialog shows it.
struct DiagnosisTexts {
  std::string mode;               // label of byte 16, empty for a code outside the table
  std::string bus_state;          // byte 8: 1 "运行", else "错误"
  std::string baud_detection;     // byte 9: 1 "完成", else "失败"
  std::string baud_rate;          // "%d bps" of bytes 12-15
  std::string masters;            // "%d " for each address whose status byte (17 + address) is 0x30
  std::string slaves;             // "%d " for each address whose status byte is 0x00
  std::string total_requests;     // "%d" of bytes 148-151
  std::string correct_responses;  // "%d" of bytes 152-155
  std::string error_responses;    // "%d" of bytes 156-159
  std::string s7tcp_clients;      // "%d" of byte 184
  std::string talvo_clients;      // "%d" of byte 185
  std::string modbus_clients;     // "%d" of byte 186
  std::string uptime;             // "%d 天 %02d:%02d" of the minutes in bytes 196-199
  std::string fault;              // bytes 200-203: 0 "无故障", else "%X"
};
// Nothing when fewer than kDiagnosisRecordMinSize (204) bytes were received, even if the record
// passed its acceptance test: the dialog then ignores it and keeps showing the last record.
// 32-bit counters and the baud rate print as signed numbers; the uptime counts as unsigned minutes.
std::optional<DiagnosisTexts> RenderDiagnosisRecord(const uint8_t* data, size_t size);

}  // namespace maint
