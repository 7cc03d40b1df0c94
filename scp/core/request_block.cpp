/*
 * Reads and writes the little-endian fields of 600-byte request blocks, sorts a request into a
 * kind, and builds each answer as a copy of a template block with a few fields overwritten.
 * Classify looks at the subsystem first, then at the service, opcode, length or first user-data
 * bytes. Builders run CopyTemplate first and then overwrite their fields. Builders that take a
 * payload copy it to the stack beforehand, since it may lie inside the output node that the copy
 * overwrites.
 */
#include "scp/core/request_block.h"

#include <cstring>

uint8_t GetU8(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || offset >= size) return 0;
  return data[offset];
}

// size is checked before size - 2 is formed: with a size of 1 the difference would wrap to a huge
// value and let any offset through. Bytes 34 12 read as 0x1234.
uint16_t GetLe16(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || size < 2 || offset > size - 2) return 0;
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

uint32_t GetLe32(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || size < 4 || offset > size - 4) return 0;
  return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
         (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
}

void PutU8(uint8_t* data, size_t size, size_t offset, uint8_t value) {
  if (data == nullptr || offset >= size) return;
  data[offset] = value;
}

void PutLe16(uint8_t* data, size_t size, size_t offset, uint16_t value) {
  if (data == nullptr || size < 2 || offset > size - 2) return;
  data[offset] = static_cast<uint8_t>(value & 0xFF);
  data[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint8_t CMsgNode::Classify() const {
  const uint8_t subsystem = GetU8(*this, rb::kSubsystem);
  const uint8_t opcode = GetU8(*this, rb::kOpcode);
  if (subsystem == 0x22) {
    // The service is compared as a signed 16-bit value; 11, 23 and 26 match the same raw words
    // either way.
    switch (static_cast<int16_t>(GetLe16(*this, rb::kService))) {
      case 11:
        return kKindStationQuery;
      case 23:
        return kKindLocalAnswer23;
      case 26:
        return kKindRecordQuery;
      default:
        return kKindOther;
    }
  }
  if (subsystem == 0x40) {
    // Open and disconnect must be exactly 80 bytes, a header with no user data; longer ones fall
    // through to kKindOther, while connect matches at any length.
    if (length == 80 && opcode == 0) return kKindOpen;
    if (opcode == 1) return kKindConnect;
    if (length == 80 && opcode == 12) return kKindDisconnect;
    if (opcode == 6) {
      // Only the first two user-data bytes decide: 32 01 and 32 07 expect a reply, and anything
      // else, for example 32 03, does not.
      const uint8_t b0 = GetU8(*this, rb::kUserData);
      const uint8_t b1 = GetU8(*this, rb::kUserData + 1);
      return b0 == 0x32 && (b1 == 7 || b1 == 1) ? kKindDataWithReply : kKindDataWithoutReply;
    }
    if (opcode == 7) {
      const uint16_t response = GetLe16(*this, rb::kResponse);
      if (response == 0) return kKindIndicationResponse0;
      if (response == 255) return kKindIndicationResponse255;
      return kKindOther;
    }
    return kKindOther;
  }
  if (subsystem == 0x28 && opcode == 0x30) return kKindLocalAnswer28;
  return kKindOther;
}

namespace {

// Copied into the station answer, whose byte 1 then carries the station number in place of this
// table's byte.
constexpr uint8_t kStationRecord[kStationRecordSize] = {
    0x1F, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x3E, 0x9F, 0x01,
    0x00, 0x00, 0x0C, 0x00, 0x14, 0x00, 0x3C, 0x00, 0x00, 0x86, 0x00, 0x00, 0x05, 0x01};

// Every answer starts as a copy of its template; out may be the template itself.
void CopyTemplate(const CMsgNode& from, CMsgNode* out) {
  // memcpy may not copy a range onto itself, so an output that is the template keeps its bytes and
  // length as they are.
  if (out == &from) return;
  std::memcpy(out->block, from.block, kBlockSize);
  out->length = from.length;
}

// word0 is 0 for the module query and station answers and 1 for the other builders that call this;
// word1 is cleared each time.
void SetHeaderWords(CMsgNode* out, uint16_t word0) {
  PutLe16(*out, rb::kWord0, word0);
  PutLe16(*out, rb::kWord1, 0);
}

// Writes n user-data bytes at `offset`; callers have checked that they fit.
void PutUserData(CMsgNode* out, size_t offset, const uint8_t* bytes, size_t n) {
  // The checks run in this order so that offset + n is never formed and cannot wrap; out of range,
  // nothing is written.
  if (n == 0 || bytes == nullptr || offset > kBlockSize || n > kBlockSize - offset) return;
  std::memmove(out->block + offset, bytes, n);
}

}  // namespace

void BuildSubsystem28Answer(const CMsgNode& request, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutU8(*out, rb::kLength, 20);
  PutLe16(*out, rb::kResponse, kRespSubsystem28);
  PutU8(*out, rb::kAppOpcode, 3);
  PutU8(*out, rb::kAppSubsystem, 0x30);
  PutLe16(*out, rb::kId, 0x1100);
  PutLe16(*out, rb::kService, 0);
  std::memset(out->block + rb::kUserData, 0, 10);
  // The 80-byte header plus the 10 user-data bytes cleared above.
  out->length = 90;
}

// The block keeps the request's length; only header, counter and address fields change.
void BuildService23Answer(const CMsgNode& request, uint8_t counter, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutU8(*out, rb::kOpcode, 1);
  PutLe16(*out, rb::kResponse, kRespLocalData);
  PutU8(*out, rb::kAppOpcode, counter);
  PutU8(*out, rb::kAppSubsystem, 1);
  PutU8(*out, rb::kRemStation, 2);
  PutU8(*out, rb::kRemSegment, 0x30);
}

bool BuildModuleQueryAnswer(const CMsgNode& request, const uint8_t* data, size_t n, CMsgNode* out) {
  if (data == nullptr || n != kRecordReplySize) return false;
  // The reply may lie in the output node; keep it before the template is copied over it.
  uint8_t reply[kRecordReplySize];
  std::memcpy(reply, data, kRecordReplySize);
  CopyTemplate(request, out);
  SetHeaderWords(out, 0);
  PutU8(*out, rb::kOpcode, 1);
  PutLe16(*out, rb::kResponse, kRespLocalData);
  // For the 127-byte reply, the fill length and the receive length are both 127, and the block
  // length is 80 + 127 = 207.
  PutLe16(*out, rb::kFillLength1, kRecordReplySize);
  PutU8(*out, rb::kReceiveLength, kRecordReplySize);
  PutUserData(out, rb::kUserData, reply, kRecordReplySize);
  out->length = static_cast<uint16_t>(rb::kUserData + kRecordReplySize);
  return true;
}

void BuildModuleUnreachableAnswer(const CMsgNode& request, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutU8(*out, rb::kLength, 80);
  PutLe16(*out, rb::kResponse, kRespUnreachable);
  PutLe16(*out, rb::kFillLength1, 0);
  PutU8(*out, rb::kReceiveLength, 0);
  // Only this length hides the template's user data; those bytes are not cleared.
  out->length = 80;
}

void BuildStationAnswer(const CMsgNode& request, uint8_t station, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 0);
  PutU8(*out, rb::kOpcode, 1);
  PutLe16(*out, rb::kResponse, kRespLocalData);
  PutLe16(*out, rb::kFillLength1, kStationZeroedSize);
  PutU8(*out, rb::kAppOpcode, 1);
  // User data bytes 80..321 are cleared, then the 28-byte record goes over their start and its
  // byte 1, block byte 81, gets the station; the block keeps the request's length.
  std::memset(out->block + rb::kUserData, 0, kStationZeroedSize);
  PutUserData(out, rb::kUserData, kStationRecord, kStationRecordSize);
  PutU8(*out, rb::kUserData + 1, station);
}

void BuildOpenConfirmation(const CMsgNode& request, uint8_t connection, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutLe16(*out, rb::kResponse, kRespAccepted);
  // The connection number goes into the application opcode, the field that 0x40 traffic reads it
  // from.
  PutU8(*out, rb::kAppOpcode, connection);
  PutU8(*out, rb::kAppSubsystem, 1);
}

void BuildAcceptedConfirmation(const CMsgNode& request, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutLe16(*out, rb::kResponse, kRespAccepted);
}

void BuildDisconnectConfirmation(const CMsgNode& request, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutLe16(*out, rb::kResponse, kRespDisconnected);
}

void BuildAbortIndication(const CMsgNode& request, CMsgNode* out) {
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutU8(*out, rb::kLength, 80);
  PutLe16(*out, rb::kUser, 0);
  PutU8(*out, rb::kOpcode, 7);
  PutLe16(*out, rb::kResponse, kRespAbort);
  PutLe16(*out, rb::kFillLength1, 0);
  PutLe16(*out, rb::kSegLength1, 240);
  out->length = 80;
}

bool BuildDataIndication(const CMsgNode& request, const uint8_t* payload, size_t n, CMsgNode* out) {
  if (n > kUserDataSize || (n > 0 && payload == nullptr)) return false;
  uint8_t kept[kUserDataSize];  // the payload may lie in the output node
  if (n > 0) std::memcpy(kept, payload, n);
  CopyTemplate(request, out);
  SetHeaderWords(out, 1);
  PutU8(*out, rb::kOpcode, 7);
  PutLe16(*out, rb::kResponse, kRespDataIndication);
  // For n = 300: offset 1 is 80 with both lengths 260, offset 2 is 340 with both lengths 40, and
  // the block length is 380. For n = 100, segment 2 stays empty with offset 0.
  const size_t first = n <= rb::kSegment1Max ? n : rb::kSegment1Max;
  const size_t second = n - first;
  PutLe16(*out, rb::kOffset1, rb::kUserData);
  PutLe16(*out, rb::kFillLength1, static_cast<uint16_t>(first));
  PutLe16(*out, rb::kSegLength1, static_cast<uint16_t>(first));
  PutLe16(*out, rb::kOffset2, second > 0 ? rb::kSegment2Offset : 0);
  PutLe16(*out, rb::kFillLength2, static_cast<uint16_t>(second));
  PutLe16(*out, rb::kSegLength2, static_cast<uint16_t>(second));
  // Segment 2 starts right where segment 1 ends, so the payload lands in one piece.
  PutUserData(out, rb::kUserData, kept, n);
  out->length = static_cast<uint16_t>(rb::kUserData + n);
  return true;
}

bool BuildRepeatedJobIndication(const CMsgNode& last_indication, const uint8_t* payload, size_t n,
                                CMsgNode* out) {
  if (n > kUserDataSize || (n > 0 && payload == nullptr)) return false;
  uint8_t kept[kUserDataSize];
  if (n > 0) std::memcpy(kept, payload, n);
  CopyTemplate(last_indication, out);
  // User is read after the copy, so it rises by one over the last indication's value, and 0xFFFF
  // turns into 0.
  PutLe16(*out, rb::kUser, static_cast<uint16_t>(GetLe16(*out, rb::kUser) + 1));
  PutLe16(*out, rb::kFillLength1, static_cast<uint16_t>(n));
  PutLe16(*out, rb::kSegLength1, static_cast<uint16_t>(n));
  PutUserData(out, rb::kUserData, kept, n);
  out->length = static_cast<uint16_t>(rb::kUserData + n);
  return true;
}
