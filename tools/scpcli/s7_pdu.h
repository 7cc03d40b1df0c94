// S7 PDUs as scpcli carries them in the user data of data requests and data indications: set-up
// communication, and read var / write var on a byte range of a data block. Pure functions over
// bytes; every read is bounds-checked. Multi-byte numbers are big-endian.
//
// A job is a 10-byte header (32, message type, 00 00, reference, parameter length, data length),
// the parameters and the data. An acknowledgement has two more header bytes: error class and code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/scpcli/language.h"

namespace s7 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kProtocolId = 0x32;
enum MessageType : uint8_t { kJob = 0x01, kAck = 0x02, kAckData = 0x03 };
enum Function : uint8_t { kReadVar = 0x04, kWriteVar = 0x05, kSetupCommunication = 0xF0 };
inline constexpr size_t kJobHeaderSize = 10;
inline constexpr size_t kAckHeaderSize = 12;
inline constexpr uint8_t kAreaDataBlock = 0x84;
inline constexpr uint8_t kAreaMarkers = 0x83;
inline constexpr uint8_t kItemSuccess = 0xFF;
// The PDU length scpcli asks for; the PLC may answer with less.
inline constexpr uint16_t kRequestedPduLength = 480;

// Set-up communication: one job at a time in each direction and the PDU length asked for.
Bytes SetupCommunicationRequest(uint16_t reference, uint16_t pdu_length);
// Read var of `count` bytes of data block `db` from byte `start` (one item, addressed by bit).
Bytes ReadDbRequest(uint16_t reference, uint16_t db, uint32_t start, uint16_t count);
// Read var of `count` marker bytes from MB`start`.
Bytes ReadMarkerRequest(uint16_t reference, uint32_t start, uint16_t count);
// Write var of `data` into data block `db` from byte `start`; empty when data is over 8191 bytes
// (the item's length counts bits in 16 bits).
Bytes WriteDbRequest(uint16_t reference, uint16_t db, uint32_t start, const Bytes& data);

// The most bytes one read or one write may carry within a PDU of the negotiated length.
size_t MaxReadCount(uint16_t pdu_length);
size_t MaxWriteCount(uint16_t pdu_length);
// Byte addresses beyond this do not fit the 24-bit bit address of an item.
inline constexpr uint32_t kMaxStart = 0x1FFFFF;

enum class Status {
  kOk,
  kMalformed,       // too short, not an S7 PDU, or lengths that disagree with the bytes
  kNotAnAnswer,     // a job, or any message type other than an acknowledgement
  kWrongReference,  // the answer to some other request
  kWrongFunction,   // an acknowledgement of some other function
  kPlcError,        // error class and code in the header
  kItemError,       // the item's return code is not success
};

struct Answer {
  Status status = Status::kMalformed;
  uint16_t reference = 0;
  uint8_t error_class = 0;
  uint8_t error_code = 0;
  uint8_t return_code = 0;  // read var and write var: the item's return code
  uint16_t pdu_length = 0;  // set-up communication: the PDU length the PLC agreed to
  Bytes data;               // read var: the bytes read
  std::string detail;       // kMalformed: what was wrong
};

Answer ParseSetupCommunicationAnswer(const uint8_t* pdu, size_t n, uint16_t reference);
// `count` is the number of bytes asked for; an item with another count is malformed.
Answer ParseReadAnswer(const uint8_t* pdu, size_t n, uint16_t reference, uint16_t count);
Answer ParseWriteAnswer(const uint8_t* pdu, size_t n, uint16_t reference);

// Reading a system status list (SZL): a user-data job of the CPU-functions group. The answer holds
// the list's id and index and its entries, each entry_length bytes.
inline constexpr uint8_t kUserData = 0x07;
inline constexpr uint16_t kSzlModuleIdentification = 0x0011;     // order number
inline constexpr uint16_t kSzlComponentIdentification = 0x001C;  // names
inline constexpr uint16_t kSzlOperatingMode = 0x0424;            // the CPU's mode
Bytes ReadSzlRequest(uint16_t reference, uint16_t szl_id, uint16_t index);

struct SzlAnswer {
  Status status = Status::kMalformed;
  uint16_t reference = 0;
  uint16_t error_code = 0;  // kPlcError: the code of the user-data parameters
  uint8_t return_code = 0;  // kItemError: the data's return code
  uint16_t szl_id = 0;
  uint16_t index = 0;
  std::vector<Bytes> entries;
  std::string detail;
};
SzlAnswer ParseSzlAnswer(const uint8_t* pdu, size_t n, uint16_t reference);

// Fields of the identity lists, empty when the list does not hold them: the order number of the
// module entry (index 1) of SZL 0x0011; the name of component `index` of SZL 0x001C (1 the PLC's
// name, 2 the module's name); the mode byte of the first entry of SZL 0x0424 (0 when absent).
std::string SzlOrderNumber(const SzlAnswer& answer);
std::string SzlComponentName(const SzlAnswer& answer, uint16_t index);
uint8_t SzlModeByte(const SzlAnswer& answer);
// "RUN", "STOP", "STARTUP", "HOLD" or "" for a mode byte (the low nibble of byte 3 of 0x0424).
const char* ModeName(uint8_t mode);

// Words for the codes, as far as they are known; nullptr for an unknown code.
const char* ErrorClassText(uint8_t error_class, scpcli::Lang lang = scpcli::Lang::kEn);
const char* ReturnCodeText(uint8_t return_code, scpcli::Lang lang = scpcli::Lang::kEn);
// One sentence on what went wrong (or "ok"), with the codes in hexadecimal. The detail of a
// malformed answer stays as the parser wrote it (English): it names bytes for a support case.
std::string Describe(const Answer& answer, scpcli::Lang lang = scpcli::Lang::kEn);

}  // namespace s7
