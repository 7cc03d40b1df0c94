// The request blocks scpcli hands to the driver, and what it reads from the answers. Built on the
// core's field offsets, so that the tool and the driver read one layout.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/msg_node.h"
#include "tools/scpcli/language.h"

namespace scpcli {

inline constexpr uint8_t kSubsystemQuery = 0x22;       // module queries
inline constexpr uint8_t kSubsystemConnection = 0x40;  // connections to a station on the bus
inline constexpr uint16_t kServiceStation = 11;        // the module's station byte
inline constexpr uint16_t kServiceRecord = 26;         // the module's 127-byte record
enum ConnectionOpcode : uint8_t {
  kOpOpen = 0,
  kOpConnect = 1,
  kOpData = 6,
  kOpIndication = 7,
  kOpDisconnect = 12,
};
inline constexpr size_t kConnectionParamSize = 20;

// The 20 connection parameter bytes of a connect request. The module takes them to reach the
// station on the bus; the driver passes them on unchanged. scpcli's layout:
//   byte 0   bus address of the PLC's station
//   byte 1   bus address of this client (the module's own station)
//   byte 2   rack of the CPU
//   byte 3   slot of the CPU
//   byte 4   connection type: 1 = programming device
//   5..19    0
struct ConnectionParams {
  uint8_t plc_address = 2;
  uint8_t local_address = 0;
  uint8_t rack = 0;
  uint8_t slot = 2;
};
inline constexpr uint8_t kConnectionTypeProgrammingDevice = 1;
std::array<uint8_t, kConnectionParamSize> EncodeConnectionParams(const ConnectionParams& params);

// The station answer keeps the length of its request: the query is long enough for the answer's
// user data.
CMsgNode StationQuery();
CMsgNode RecordQuery();
CMsgNode OpenRequest();
CMsgNode ConnectRequest(uint8_t connection, const ConnectionParams& params);
// Data with reply when the payload is an S7 job (32 01 ...). False when n is over 520 bytes.
bool DataRequest(uint8_t connection, const uint8_t* payload, size_t n, CMsgNode* out);
CMsgNode DisconnectRequest(uint8_t connection);

// What an answer block is, by its `response` and `opcode`.
enum class AnswerKind {
  kLocalData,  // answer of a module query
  kOpenConfirmation,
  kConnectConfirmation,
  kSendConfirmation,
  kDisconnectConfirmation,
  kDataIndication,
  kAbort,
  kUnreachable,
  kOther,
};
AnswerKind KindOf(const CMsgNode& answer);
const char* AnswerName(AnswerKind kind, Lang lang);
// The connection number in the application block.
uint8_t ConnectionOf(const CMsgNode& block);
// The station byte of a station query's answer; false when the block is too short to hold it.
bool StationByte(const CMsgNode& answer, uint8_t* station);
// The 127 bytes of a record query's answer; false when the block is too short to hold them.
bool RecordBytes(const CMsgNode& answer, std::vector<uint8_t>* record);
// The payload of a data indication, from its one or two segments; false when a segment lies
// outside the block's length.
bool IndicationPayload(const CMsgNode& indication, std::vector<uint8_t>* payload);

}  // namespace scpcli
