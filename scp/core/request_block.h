// Request blocks: field offsets, request kinds and the answer blocks the driver builds.
// Every builder copies the template's 600 bytes and length first, then overwrites a few fields;
// the output may be the template itself. The output's `next` link is never touched.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/msg_node.h"

// Byte offsets of the fields of a request block; multi-byte fields are little-endian.
namespace rb {
inline constexpr size_t kWord0 = 0;         // rb2_header reserved word 0 (16-bit)
inline constexpr size_t kWord1 = 2;         // reserved word 1 (16-bit)
inline constexpr size_t kLength = 4;        // length (8-bit)
inline constexpr size_t kUser = 5;          // user (16-bit)
inline constexpr size_t kRbType = 7;        // rb_type (8-bit)
inline constexpr size_t kPriority = 8;      // priority (8-bit)
inline constexpr size_t kReserved1 = 9;     // reserved_1 (8-bit)
inline constexpr size_t kReserved2 = 10;    // reserved_2 (16-bit)
inline constexpr size_t kSubsystem = 12;    // subsystem (8-bit)
inline constexpr size_t kOpcode = 13;       // opcode (8-bit)
inline constexpr size_t kResponse = 14;     // response (16-bit)
inline constexpr size_t kFillLength1 = 16;  // fill_length_1 (16-bit)
inline constexpr size_t kReserved3 = 18;    // reserved_3 (8-bit)
inline constexpr size_t kSegLength1 = 19;   // seg_length_1 (16-bit)
inline constexpr size_t kOffset1 = 21;      // offset_1 (16-bit)
inline constexpr size_t kReserved4 = 23;    // reserved_4 (16-bit)
inline constexpr size_t kFillLength2 = 25;  // fill_length_2 (16-bit)
inline constexpr size_t kReserved5 = 27;    // reserved_5 (8-bit)
inline constexpr size_t kSegLength2 = 28;   // seg_length_2 (16-bit)
inline constexpr size_t kOffset2 = 30;      // offset_2 (16-bit)
inline constexpr size_t kReserved6 = 32;    // reserved_6 (16-bit)
// application_block
inline constexpr size_t kAppOpcode = 34;      // opcode (8-bit): the connection number in 0x40 traffic
inline constexpr size_t kAppSubsystem = 35;   // subsystem (8-bit)
inline constexpr size_t kId = 36;             // id (16-bit)
inline constexpr size_t kService = 38;        // service (16-bit, read as signed)
inline constexpr size_t kLocStation = 40;     // loc_add.station (8-bit)
inline constexpr size_t kLocSegment = 41;     // loc_add.segment (8-bit)
inline constexpr size_t kSsap = 42;           // ssap (8-bit)
inline constexpr size_t kDsap = 43;           // dsap (8-bit)
inline constexpr size_t kRemStation = 44;     // rem_add.station (8-bit)
inline constexpr size_t kRemSegment = 45;     // rem_add.segment (8-bit)
inline constexpr size_t kServClass = 46;      // serv_class (16-bit)
inline constexpr size_t kReceiveBuffer = 48;  // receive_l_sdu.buffer_prt (32-bit in both builds)
inline constexpr size_t kReceiveLength = 52;  // receive_l_sdu.length (8-bit)
inline constexpr size_t kAppReserved1 = 53;   // reserved1 (8-bit)
inline constexpr size_t kAppReserved2 = 54;   // reserved2 (8-bit)
inline constexpr size_t kSendBuffer = 55;     // send_l_sdu.buffer_prt (32-bit)
inline constexpr size_t kSendLength = 59;     // send_l_sdu.length (8-bit)
inline constexpr size_t kLStatus = 60;        // l_status (16-bit, signed); never written by the driver
inline constexpr size_t kAppReserved3 = 62;   // reserved3 (32-bit)
inline constexpr size_t kReserved = 66;       // reserved (12 bytes)
inline constexpr size_t kReference = 78;      // reference (16-bit)
inline constexpr size_t kUserData = kUserDataOffset;  // user_data, up to 520 bytes
// Segment 2 of a split data indication starts here, right behind a full segment 1.
inline constexpr size_t kSegment1Max = 260;
inline constexpr size_t kSegment2Offset = kUserData + kSegment1Max;  // 340
}  // namespace rb

// Little-endian access to a byte range; reads out of range give 0, writes out of range do nothing.
uint8_t GetU8(const uint8_t* data, size_t size, size_t offset);
uint16_t GetLe16(const uint8_t* data, size_t size, size_t offset);
uint32_t GetLe32(const uint8_t* data, size_t size, size_t offset);
void PutU8(uint8_t* data, size_t size, size_t offset, uint8_t value);
void PutLe16(uint8_t* data, size_t size, size_t offset, uint16_t value);

// The same on the 600 bytes of a node (independent of its length).
inline uint8_t GetU8(const CMsgNode& node, size_t offset) { return GetU8(node.block, kBlockSize, offset); }
inline uint16_t GetLe16(const CMsgNode& node, size_t offset) {
  return GetLe16(node.block, kBlockSize, offset);
}
inline uint32_t GetLe32(const CMsgNode& node, size_t offset) {
  return GetLe32(node.block, kBlockSize, offset);
}
inline void PutU8(CMsgNode& node, size_t offset, uint8_t value) {
  PutU8(node.block, kBlockSize, offset, value);
}
inline void PutLe16(CMsgNode& node, size_t offset, uint16_t value) {
  PutLe16(node.block, kBlockSize, offset, value);
}

// Request kinds, as CMsgNode::Classify returns them.
enum RequestKind : uint8_t {
  kKindLocalAnswer23 = 1,           // subsystem 0x22, service 23: answered locally
  kKindRecordQuery = 3,             // subsystem 0x22, service 26: module query 0x1A
  kKindStationQuery = 5,            // subsystem 0x22, service 11: module query 0x0B
  kKindOpen = 16,                   // subsystem 0x40, opcode 0, length 80
  kKindConnect = 18,                // subsystem 0x40, opcode 1
  kKindDisconnect = 20,             // subsystem 0x40, opcode 12, length 80
  kKindDataWithReply = 32,          // subsystem 0x40, opcode 6, user data 32 01 or 32 07
  kKindIndicationResponse0 = 35,    // subsystem 0x40, opcode 7, response 0: queued only
  kKindDataWithoutReply = 38,       // subsystem 0x40, opcode 6, any other user data
  kKindIndicationResponse255 = 39,  // subsystem 0x40, opcode 7, response 255: queued only
  kKindLocalAnswer28 = 40,          // subsystem 0x28, opcode 0x30: answered locally
  kKindOther = 255,
};

// Values written into `response`.
enum ResponseCode : uint16_t {
  kRespLocalData = 0,
  kRespAccepted = 1,
  kRespSubsystem28 = 2,
  kRespDataIndication = 3,
  kRespDisconnected = 6,
  kRespAbort = 14,
  kRespUnreachable = 28,
};

inline constexpr size_t kRecordReplySize = 127;    // data bytes of the module's 0x1A reply
inline constexpr size_t kStationRecordSize = 28;   // the record placed in the station answer
inline constexpr size_t kStationZeroedSize = 242;  // user data cleared by the station answer

// Subsystem 0x28, opcode 0x30: length 90.
void BuildSubsystem28Answer(const CMsgNode& request, CMsgNode* out);
// Subsystem 0x22, service 23: `counter` is the value taken from the process-wide answer counter.
void BuildService23Answer(const CMsgNode& request, uint8_t counter, CMsgNode* out);
// Reply of the 0x1A record query: exactly 127 data bytes, length 207. False (nothing written) for
// any other count.
bool BuildModuleQueryAnswer(const CMsgNode& request, const uint8_t* data, size_t n, CMsgNode* out);
// The module could not be reached for a record query: length 80.
void BuildModuleUnreachableAnswer(const CMsgNode& request, CMsgNode* out);
// Reply of the 0x0B station query: the fixed record with `station` in its byte 1.
void BuildStationAnswer(const CMsgNode& request, uint8_t station, CMsgNode* out);
// Open request accepted with `connection` (1..64, or 0 when none was free).
void BuildOpenConfirmation(const CMsgNode& request, uint8_t connection, CMsgNode* out);
// Connect and send confirmations share one form.
void BuildAcceptedConfirmation(const CMsgNode& request, CMsgNode* out);
void BuildDisconnectConfirmation(const CMsgNode& request, CMsgNode* out);
// The connection of `request` is lost: length 80.
void BuildAbortIndication(const CMsgNode& request, CMsgNode* out);
// A received payload of n bytes, length n + 80; above 260 bytes it goes out in two segments
// (260 bytes at 80, the rest at 340). False (nothing written) when n > 520.
bool BuildDataIndication(const CMsgNode& request, const uint8_t* payload, size_t n, CMsgNode* out);
// An unasked job frame on top of the connection's last data indication: one segment of n bytes at
// 80, `user` one higher, length n + 80. False (nothing written) when n > 520.
bool BuildRepeatedJobIndication(const CMsgNode& last_indication, const uint8_t* payload, size_t n,
                                CMsgNode* out);
