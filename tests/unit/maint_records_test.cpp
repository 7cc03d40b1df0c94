// Module record, parameter block and diagnosis record as the dialogs show them.
#include "maintenance/core/maint_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "maintenance/core/maint_protocol.h"

namespace maint {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// Copies the text without its terminating zero, so the bytes after it keep what the buffer already
// held; the caller must keep at plus the text length within the buffer.
void Put(Bytes& b, size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }
void Put(Bytes& b, size_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t v : bytes) b[at++] = v;
}
// Writes v least significant byte first; 187500 (0x2DC6C) becomes 6C DC 02 00.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  Put(b, at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Builds a 54-byte module record, with 0x36 = 54 in byte 3. The name is at 8-23, the firmware
// digits at 24-27, the date at 28-35 and the OEM at 36-39. The mode byte is at 40, the MAC at
// 41-46, the IP at 47-50, and three filler bytes end it.
Bytes ModuleRecord() {
  Bytes b(54, 0x00);
  Put(b, 0, {0xFF, 0x00, 0x00, 0x36, 0x00, 'B', 'g', 0x00});
  Put(b, 8, "GW-S7 ETH   \t");  // 13 of 16 bytes, the rest zero
  Put(b, 24, "1203");
  Put(b, 28, "20240315");
  Put(b, 36, "TLVO");
  b[40] = 0x33;
  Put(b, 41, {0x00, 0x1A, 0x2B, 0x00, 0x01, 0x02});
  Put(b, 47, {192, 168, 1, 188});
  Put(b, 51, {0xEE, 0xEE, 0xEE});
  return b;
}

// The renderer drops the trailing spaces and tab from the name. It puts dots between the four
// firmware digits, dashes into the date and colons between the MAC bytes. It reads the serial from
// MAC bytes 44-46: 00 01 02 is 0x000102 = 258, printed six digits wide as "000258".
TEST(MaintRecords, ModuleRecordRendering) {
  const Bytes b = ModuleRecord();
  const auto t = RenderModuleRecord(b.data(), b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->device_name, "GW-S7 ETH");
  EXPECT_EQ(t->firmware, "1.2.0.3");
  EXPECT_EQ(t->date, "2024-03-15");
  EXPECT_EQ(t->oem, "TLVO");
  EXPECT_EQ(t->mode, "MPI主从站");
  EXPECT_EQ(t->mac, "00:1A:2B:00:01:02");
  EXPECT_EQ(t->serial, "000258");
  EXPECT_EQ(t->ip, "192.168.1.188");
}

TEST(MaintRecords, ModuleRecordSerialModeAndName) {
  // Each case rewrites the name field, the last three MAC bytes and the mode byte of the default
  // record, then checks the serial, the mode label and the shown name.
  struct Case {
    const char* what;
    Bytes mac_tail;  // bytes 44-46
    uint8_t mode;
    std::string name;  // the name bytes, at most 16
    const char* serial;
    const char* mode_label;
    const char* shown_name;
  };
  // Serial 0xFFFFFF = 16777215 and 0x0F4240 = 1000000 show that six digits is only a minimum
  // width. The name stops at its first zero byte ("A\0CD" gives "A") and fills all 16 bytes when
  // none is present. Leading blanks stay, while trailing space, CR and LF go. Mode 0x55 is outside
  // the table, and the module record then shows the 0x11 label.
  const Case cases[] = {
      {"serial 258", {0x00, 0x01, 0x02}, 0x11, "A\0CD"s, "000258", "PPI从站", "A"},
      {"largest serial",
       {0xFF, 0xFF, 0xFF},
       0x22,
       "ABCDEFGHIJKLMNOP",
       "16777215",
       "MPI从站",
       "ABCDEFGHIJKLMNOP"},
      {"seven digits", {0x0F, 0x42, 0x40}, 0x44, " lead kept \r\n ", "1000000", "PROFIBUS", " lead kept"},
      {"mode outside the table", {0x00, 0x00, 0x00}, 0x55, "", "000000", "PPI从站", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = ModuleRecord();
    // Clearing all 16 name bytes first leaves zeros after a shorter name, so nothing of the
    // default name survives.
    std::fill(b.begin() + 8, b.begin() + 24, 0);
    std::copy(c.name.begin(), c.name.end(), b.begin() + 8);
    Put(b, 44, {c.mac_tail[0], c.mac_tail[1], c.mac_tail[2]});
    b[40] = c.mode;
    const auto t = RenderModuleRecord(b.data(), b.size());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->serial, c.serial);
    EXPECT_EQ(t->mode, c.mode_label);
    EXPECT_EQ(t->device_name, c.shown_name);
  }
}

// Each character field is read only up to its own first zero byte. Firmware "2\0 11" renders as
// "2.", and an OEM starting with zero is empty. The date after them is unchanged, so one field's
// zero does not cut the next.
TEST(MaintRecords, ModuleRecordCharacterFieldsEndAtAZeroByte) {
  Bytes b = ModuleRecord();
  Put(b, 24, {'2', 0x00, '1', '1'});
  Put(b, 36, {0x00, 'X', 'Y', 'Z'});
  const auto t = RenderModuleRecord(b.data(), b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->firmware, "2.");
  EXPECT_EQ(t->oem, "");
  EXPECT_EQ(t->date, "2024-03-15");
}

// The renderer needs bytes 0-50, ending with the IP; 50 bytes lose the last IP byte and are
// refused, as is a null buffer.
TEST(MaintRecords, ModuleRecordNeedsTheBytesItShows) {
  const Bytes b = ModuleRecord();
  EXPECT_TRUE(RenderModuleRecord(b.data(), 51).has_value());  // bytes 51-53 are not examined
  EXPECT_FALSE(RenderModuleRecord(b.data(), 50).has_value());
  EXPECT_FALSE(RenderModuleRecord(nullptr, 0).has_value());
}

// Builds a 100-byte parameter block (0x64 in byte 3) with every other byte 0xA5, so the parser is
// seen to read only its own fields. Station, highest address, retries and gap factor are at 8-11
// and the mode byte at 13. IP, mask and gateway are at 44-55, the port at 64-65 little-endian and
// the target PLC at 66.
Bytes ParameterBlock() {
  Bytes b(100, 0xA5);
  Put(b, 0, {0xFF, 0x00, 0x00, 0x64, 0x00, 'B', 'R', 0x00});
  Put(b, 8, {2, 31, 3, 10});
  b[13] = 0x33;
  Put(b, 44, {192, 168, 1, 188, 255, 255, 255, 0, 192, 168, 1, 1});
  Put(b, 64, {0x66, 0x00, 2});
  return b;
}

// Mode byte 0x33 maps to index 2, and port bytes 66 00 read little-endian give 0x0066 = 102.
TEST(MaintRecords, ParameterBlockValues) {
  Bytes b = ParameterBlock();
  auto v = ParseParameterBlock(b.data(), b.size());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->station, 2u);
  EXPECT_EQ(v->highest, 31u);
  EXPECT_EQ(v->retries, 3u);
  EXPECT_EQ(v->gap_factor, 10u);
  EXPECT_EQ(v->mode_index, 2);
  EXPECT_EQ(v->ip, "192.168.1.188");
  EXPECT_EQ(v->mask, "255.255.255.0");
  EXPECT_EQ(v->gateway, "192.168.1.1");
  EXPECT_EQ(v->port, 102u);
  EXPECT_EQ(v->target_plc, 2u);

  // F6 01 is 0x01F6 = 502; mode 0x55 is outside the table, so mode_index is left without a value.
  Put(b, 64, {0xF6, 0x01});
  b[13] = 0x55;
  v = ParseParameterBlock(b.data(), b.size());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->port, 502u);
  EXPECT_FALSE(v->mode_index.has_value());

  // The last field read is the target PLC at byte 66, so 67 bytes suffice and 66 do not.
  EXPECT_TRUE(ParseParameterBlock(b.data(), 67).has_value());
  EXPECT_FALSE(ParseParameterBlock(b.data(), 66).has_value());
}

// The write request starts from the read reply, and parsing it back with the read parser must give
// every edited value, including the range ends 126 and 0.
TEST(MaintRecords, WriteRequestReadsBackAsTheEditedValues) {
  const Bytes reply = ParameterBlock();
  ParameterEdits e;
  e.station = 126;
  e.highest = 126;
  e.retries = 0;
  e.gap_factor = 1;
  e.mode_index = 3;
  e.ip = ParseDottedAddress("10.0.0.7");
  e.mask = ParseDottedAddress("255.0.0.0");
  e.gateway = ParseDottedAddress("10.0.0.1");
  e.port = 502;
  e.target_plc = 5;
  const auto w = BuildWriteRequest(reply.data(), reply.size(), e);
  const auto v = ParseParameterBlock(w.data(), w.size());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->station, 126u);
  EXPECT_EQ(v->highest, 126u);
  EXPECT_EQ(v->retries, 0u);
  EXPECT_EQ(v->gap_factor, 1u);
  EXPECT_EQ(v->mode_index, 3);
  EXPECT_EQ(v->ip, "10.0.0.7");
  EXPECT_EQ(v->mask, "255.0.0.0");
  EXPECT_EQ(v->gateway, "10.0.0.1");
  EXPECT_EQ(v->port, 502u);
  EXPECT_EQ(v->target_plc, 5u);
}

// Builds a 204-byte diagnosis record (0xCC in byte 3). Bus state is at 8, baud detection at 9, the
// baud rate at 12 and the mode at 16. Station addresses 0-126 have one byte each at 17-143. Three
// 32-bit counters sit at 148-159 and three client counts at 184-186. Uptime in minutes is at 196
// and the fault code at 200, all multi-byte values little-endian.
Bytes DiagnosisRecord() {
  Bytes b(204, 0x00);
  Put(b, 0, {0xFF, 0x00, 0x00, 0xCC, 0x00, 'B', 'D', 0x00});
  b[8] = 1;
  b[9] = 0;
  PutLe32(b, 12, 187500);
  b[16] = 0x22;
  // Stations default to 0xFF, which appears in neither list; 0x30 makes address 2 a master and
  // 0x00 makes 3 and 4 slaves.
  std::fill(b.begin() + 17, b.begin() + 144, 0xFF);
  b[17 + 2] = 0x30;
  b[17 + 3] = 0x00;
  b[17 + 4] = 0x00;
  PutLe32(b, 148, 1234);
  PutLe32(b, 152, 1200);
  PutLe32(b, 156, 0xFFFFFFFF);
  Put(b, 184, {1, 2, 255});
  PutLe32(b, 196, 1500);
  PutLe32(b, 200, 0x1A);
  return b;
}

// Uptime 1500 minutes is 1 day (1440) plus 60 minutes, shown as "1 天 01:00". The fault code is
// printed in upper-case hex without a prefix, and 0xFFFFFFFF in the error counter comes out as -1.
// Each station number is followed by a space.
TEST(MaintRecords, DiagnosisRecordRendering) {
  const Bytes b = DiagnosisRecord();
  const auto t = RenderDiagnosisRecord(b.data(), b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->mode, "MPI从站");
  EXPECT_EQ(t->bus_state, "运行");
  EXPECT_EQ(t->baud_detection, "失败");
  EXPECT_EQ(t->baud_rate, "187500 bps");
  EXPECT_EQ(t->masters, "2 ");
  EXPECT_EQ(t->slaves, "3 4 ");
  EXPECT_EQ(t->total_requests, "1234");
  EXPECT_EQ(t->correct_responses, "1200");
  EXPECT_EQ(t->error_responses, "-1");  // printed signed
  EXPECT_EQ(t->s7tcp_clients, "1");
  EXPECT_EQ(t->talvo_clients, "2");
  EXPECT_EQ(t->modbus_clients, "255");
  EXPECT_EQ(t->uptime, "1 天 01:00");
  EXPECT_EQ(t->fault, "1A");
}

TEST(MaintRecords, DiagnosisFieldsByValue) {
  struct Case {
    const char* what;
    size_t at;
    Bytes bytes;
    // A pointer to a member of DiagnosisTexts, so one loop can check a different rendered field
    // per case.
    std::string DiagnosisTexts::*field;
    const char* shown;
  };
  // 0xFFFFFFFF minutes is 4294967295, which is 2982616 days of 1440 minutes plus 255 minutes,
  // "04:15"; the positive day count shows uptime is read unsigned. The request counters are read
  // signed, so 0x80000000 prints as -2147483648. Bus states 0 and 2 share the error label, fault 0
  // shows the no-fault text, and 00 1B B7 00 is 0x00B71B00 = 12000000.
  const Case cases[] = {
      {"uptime 0", 196, {0, 0, 0, 0}, &DiagnosisTexts::uptime, "0 天 00:00"},
      {"uptime 1441", 196, {0xA1, 0x05, 0, 0}, &DiagnosisTexts::uptime, "1 天 00:01"},
      {"uptime 1439", 196, {0x9F, 0x05, 0, 0}, &DiagnosisTexts::uptime, "0 天 23:59"},
      {"uptime counts unsigned", 196, {0xFF, 0xFF, 0xFF, 0xFF}, &DiagnosisTexts::uptime, "2982616 天 04:15"},
      {"no fault", 200, {0, 0, 0, 0}, &DiagnosisTexts::fault, "无故障"},
      {"fault 2F", 200, {0x2F, 0, 0, 0}, &DiagnosisTexts::fault, "2F"},
      {"fault all bits", 200, {0xEF, 0xBE, 0xAD, 0xDE}, &DiagnosisTexts::fault, "DEADBEEF"},
      {"bus state 0", 8, {0}, &DiagnosisTexts::bus_state, "错误"},
      {"bus state 2", 8, {2}, &DiagnosisTexts::bus_state, "错误"},
      {"baud detection done", 9, {1}, &DiagnosisTexts::baud_detection, "完成"},
      {"mode outside the table", 16, {0x55}, &DiagnosisTexts::mode, ""},
      {"mode PROFIBUS", 16, {0x44}, &DiagnosisTexts::mode, "PROFIBUS"},
      {"baud rate 12 Mbit/s", 12, {0x00, 0x1B, 0xB7, 0x00}, &DiagnosisTexts::baud_rate, "12000000 bps"},
      {"total requests above 2^31", 148, {0, 0, 0, 0x80}, &DiagnosisTexts::total_requests, "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = DiagnosisRecord();
    // Overwrites only the case's bytes, so every other field keeps the default record's value.
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + c.at);
    const auto t = RenderDiagnosisRecord(b.data(), b.size());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t).*c.field, c.shown);
  }
}

// Unlike the module record, the diagnosis record shows an unknown mode as empty, and the rest of
// the record still renders.
TEST(MaintRecords, DiagnosisModeOutsideTheTableLeavesOnlyTheModeEmpty) {
  Bytes b = DiagnosisRecord();
  b[16] = 0x55;
  const auto t = RenderDiagnosisRecord(b.data(), b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->mode, "");
  EXPECT_EQ(t->masters, "2 ");
  EXPECT_EQ(t->uptime, "1 天 01:00");
  EXPECT_EQ(t->fault, "1A");
}

// Only 0x30 (master) and 0x00 (slave) are listed, while 0x31 lands in neither list. Bytes 16 and
// 144, just outside the range, are not read as stations.
TEST(MaintRecords, StationListCoversAddressesZeroTo126Only) {
  Bytes b = DiagnosisRecord();
  std::fill(b.begin() + 17, b.begin() + 144, 0x31);
  b[17 + 0] = 0x30;
  b[17 + 126] = 0x30;
  b[17 + 1] = 0x00;
  b[17 + 125] = 0x00;
  b[144] = 0x30;  // would be address 127
  b[16] = 0x00;   // the byte before address 0
  const auto t = RenderDiagnosisRecord(b.data(), b.size());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->masters, "0 126 ");
  EXPECT_EQ(t->slaves, "1 125 ");
}

TEST(MaintRecords, DiagnosisRecordShorterThan204BytesIsNotShown) {
  // Passes the acceptance test (the length field says 203) but lacks the last fields.
  Bytes b = DiagnosisRecord();
  b.resize(203);
  b[3] = 203;
  ASSERT_TRUE(IsDiagnosisRecord(b.data(), b.size()));
  // Rendering checks for the full 204 bytes itself instead of relying on the acceptance test.
  EXPECT_FALSE(RenderDiagnosisRecord(b.data(), b.size()).has_value());
  EXPECT_FALSE(RenderDiagnosisRecord(nullptr, 0).has_value());
}

}  // namespace
}  // namespace maint
