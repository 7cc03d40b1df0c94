/*
 * Builds the request blocks that scpcli passes to the driver and reads its answers, using the
 * core's field offsets. Block and Query set the header fields, PutUserData fills segment 1 and
 * sets the block length, and the public builders combine these steps. On the answer side, KindOf
 * classifies a block, and the extractors copy bytes only after AppendSegment has checked that the
 * range lies inside the block's length.
 */
#include "tools/scpcli/requests.h"

#include <cstring>

#include "scp/core/request_block.h"

namespace scpcli {
namespace {

// The caller's length stays in force unless PutUserData later replaces it with kUserDataOffset
// plus the data size.
CMsgNode Block(uint8_t subsystem, uint8_t opcode, uint16_t length) {
  CMsgNode node;
  node.length = length;
  PutU8(node, rb::kSubsystem, subsystem);
  PutU8(node, rb::kOpcode, opcode);
  return node;
}

CMsgNode Query(uint16_t service, uint16_t length) {
  CMsgNode node = Block(kSubsystemQuery, 0, length);
  PutLe16(node, rb::kService, service);
  return node;
}

// User data of n bytes in segment 1.
void PutUserData(CMsgNode& node, const uint8_t* data, size_t n) {
  std::memcpy(node.block + rb::kUserData, data, n);
  // Fill length and segment length are both n, and the offset points the segment at the user data;
  // for example, the 20 connection bytes give a block length of kUserDataOffset + 20.
  PutLe16(node, rb::kFillLength1, static_cast<uint16_t>(n));
  PutLe16(node, rb::kSegLength1, static_cast<uint16_t>(n));
  PutLe16(node, rb::kOffset1, static_cast<uint16_t>(rb::kUserData));
  node.length = static_cast<uint16_t>(kUserDataOffset + n);
}

bool AppendSegment(const CMsgNode& node, size_t offset, size_t n, std::vector<uint8_t>* out) {
  // Offsets before the user data are refused. n is compared with length minus offset, which cannot
  // wrap once offset is within the length, rather than with offset plus n.
  if (offset < rb::kUserData || offset > node.length || n > node.length - offset) return false;
  out->insert(out->end(), node.block + offset, node.block + offset + n);
  return true;
}

}  // namespace

std::array<uint8_t, kConnectionParamSize> EncodeConnectionParams(const ConnectionParams& params) {
  std::array<uint8_t, kConnectionParamSize> bytes = {};
  bytes[0] = params.plc_address;
  bytes[1] = params.local_address;
  bytes[2] = params.rack;
  bytes[3] = params.slot;
  // Bytes 5..19 stay zero from the initializer.
  bytes[4] = kConnectionTypeProgrammingDevice;
  return bytes;
}

CMsgNode StationQuery() { return Query(kServiceStation, kUserDataOffset + kStationZeroedSize); }

CMsgNode RecordQuery() { return Query(kServiceRecord, kUserDataOffset); }

CMsgNode OpenRequest() { return Block(kSubsystemConnection, kOpOpen, kUserDataOffset); }

CMsgNode ConnectRequest(uint8_t connection, const ConnectionParams& params) {
  CMsgNode node = Block(kSubsystemConnection, kOpConnect, kUserDataOffset);
  PutU8(node, rb::kAppOpcode, connection);
  auto bytes = EncodeConnectionParams(params);
  PutUserData(node, bytes.data(), bytes.size());
  return node;
}

bool DataRequest(uint8_t connection, const uint8_t* payload, size_t n, CMsgNode* out) {
  // The size is checked here because PutUserData copies n bytes into the block as given.
  if (n > kUserDataSize) return false;
  CMsgNode node = Block(kSubsystemConnection, kOpData, kUserDataOffset);
  PutU8(node, rb::kAppOpcode, connection);
  PutUserData(node, payload, n);
  *out = node;
  return true;
}

CMsgNode DisconnectRequest(uint8_t connection) {
  CMsgNode node = Block(kSubsystemConnection, kOpDisconnect, kUserDataOffset);
  PutU8(node, rb::kAppOpcode, connection);
  return node;
}

AnswerKind KindOf(const CMsgNode& answer) {
  // Only kRespAccepted is split further, by the opcode echoed in the answer; any response or
  // opcode not listed falls to kOther.
  switch (GetLe16(answer, rb::kResponse)) {
    case kRespLocalData:
      return AnswerKind::kLocalData;
    case kRespAccepted:
      switch (GetU8(answer, rb::kOpcode)) {
        case kOpOpen:
          return AnswerKind::kOpenConfirmation;
        case kOpConnect:
          return AnswerKind::kConnectConfirmation;
        case kOpData:
          return AnswerKind::kSendConfirmation;
        default:
          return AnswerKind::kOther;
      }
    case kRespDataIndication:
      return AnswerKind::kDataIndication;
    case kRespDisconnected:
      return AnswerKind::kDisconnectConfirmation;
    case kRespAbort:
      return AnswerKind::kAbort;
    case kRespUnreachable:
      return AnswerKind::kUnreachable;
    default:
      return AnswerKind::kOther;
  }
}

const char* AnswerName(AnswerKind kind, Lang lang) {
  switch (kind) {
    case AnswerKind::kLocalData:
      return L(lang, "module query answer", "模块查询应答");
    case AnswerKind::kOpenConfirmation:
      return L(lang, "open confirmation", "打开确认");
    case AnswerKind::kConnectConfirmation:
      return L(lang, "connect confirmation", "连接确认");
    case AnswerKind::kSendConfirmation:
      return L(lang, "send confirmation", "发送确认");
    case AnswerKind::kDisconnectConfirmation:
      return L(lang, "disconnect confirmation", "断开确认");
    case AnswerKind::kDataIndication:
      return L(lang, "data indication", "数据指示");
    case AnswerKind::kAbort:
      return L(lang, "abort indication", "中断指示");
    case AnswerKind::kUnreachable:
      return L(lang, "module unreachable answer", "模块不可达应答");
    case AnswerKind::kOther:
      break;
  }
  return L(lang, "unexpected answer", "意外的应答");
}

uint8_t ConnectionOf(const CMsgNode& block) { return GetU8(block, rb::kAppOpcode); }

bool StationByte(const CMsgNode& answer, uint8_t* station) {
  // The station byte is the second byte of user data, so the block must reach kUserData + 2.
  if (answer.length < rb::kUserData + 2) return false;
  *station = GetU8(answer, rb::kUserData + 1);
  return true;
}

bool RecordBytes(const CMsgNode& answer, std::vector<uint8_t>* record) {
  record->clear();
  // Fails unless the block holds kRecordReplySize bytes from the start of user data; the record is
  // cleared first, so a failure leaves it empty.
  return AppendSegment(answer, rb::kUserData, kRecordReplySize, record);
}

bool IndicationPayload(const CMsgNode& indication, std::vector<uint8_t>* payload) {
  payload->clear();
  // Both offsets and lengths come from the indication itself. A second offset of 0 means there is
  // only one segment; otherwise the second segment is appended after the first. On failure, the
  // payload may already hold the first segment.
  if (!AppendSegment(indication, GetLe16(indication, rb::kOffset1), GetLe16(indication, rb::kSegLength1),
                     payload)) {
    return false;
  }
  uint16_t offset2 = GetLe16(indication, rb::kOffset2);
  return offset2 == 0 || AppendSegment(indication, offset2, GetLe16(indication, rb::kSegLength2), payload);
}

}  // namespace scpcli
