/*
 * Builds S7 job PDUs for communication setup, data block reads and writes, and SZL reads, and
 * parses the matching answers into Answer or SzlAnswer with a status and detail text. Every parser
 * reads through Reader, whose sticky failure lets it check a run of fields once. ParseHeader does
 * the checks shared by acknowledgement answers before each parser looks at its own parameters and
 * data item. The reference given to a builder must be given again to the parser, which reports
 * kWrongReference when the answer carries a different one. The remaining functions turn statuses,
 * return codes and SZL entries into text.
 */
#include "tools/scpcli/s7_pdu.h"

#include <cstdio>
#include <iterator>

namespace s7 {

using scpcli::Fmt;
using scpcli::L;

namespace {

// Header (10 bytes) + function + item count + one 12-byte item address.
constexpr size_t kItemParamSize = 14;
// Acknowledgement header + function + item count + return code, transport size, length.
constexpr size_t kReadAnswerOverhead = kAckHeaderSize + 2 + 4;
// Job header + item parameters + return code, transport size, length.
constexpr size_t kWriteRequestOverhead = kJobHeaderSize + kItemParamSize + 4;
// Transport sizes of a data item: how its length field counts.
constexpr uint8_t kTransportBit = 0x03;
constexpr uint8_t kTransportByte = 0x04;  // length in bits
constexpr uint8_t kTransportReal = 0x07;
constexpr uint8_t kTransportOctets = 0x09;  // length in bytes
// Syntax of an item address: "any pointer" of 10 bytes.
constexpr uint8_t kItemSpec[] = {0x12, 0x0A, 0x10};
constexpr uint8_t kItemTypeByte = 0x02;

void PutBe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes JobHeader(uint16_t reference, uint16_t param_length, uint16_t data_length) {
  // Four leading bytes, then the reference, parameter length and data length, each big-endian: ten
  // bytes in all.
  Bytes out = {kProtocolId, kJob, 0x00, 0x00};
  PutBe16(out, reference);
  PutBe16(out, param_length);
  PutBe16(out, data_length);
  return out;
}

void PutItem(Bytes& out, Function function, uint16_t db, uint32_t start, uint16_t count,
             uint8_t area = kAreaDataBlock) {
  out.push_back(function);
  out.push_back(1);  // one item
  out.insert(out.end(), std::begin(kItemSpec), std::end(kItemSpec));
  out.push_back(kItemTypeByte);
  PutBe16(out, count);
  PutBe16(out, db);
  out.push_back(area);
  // The address is sent in bits over three bytes: start 100 gives 800, sent as 00 03 20.
  uint32_t bit_address = (start & kMaxStart) * 8;
  out.push_back(static_cast<uint8_t>(bit_address >> 16));
  out.push_back(static_cast<uint8_t>(bit_address >> 8));
  out.push_back(static_cast<uint8_t>(bit_address));
}

// Reads big-endian numbers from a byte range. A read past the end gives 0 and sets a sticky
// failure, so that a sequence of reads is checked once at its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Checks both a null data pointer and the size, so an empty or missing PDU fails on its first
  // read.
  uint8_t U8(size_t at) {
    if (data_ == nullptr || at >= size_) {
      failed_ = true;
      return 0;
    }
    return data_[at];
  }
  // Both bytes go through U8, so a read that runs one byte past the end still fails, and its value
  // is partly zero.
  uint16_t Be16(size_t at) { return static_cast<uint16_t>(U8(at) << 8 | U8(at + 1)); }
  bool Failed() const { return failed_; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool failed_ = false;
};

std::string Hex2(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFFu);
  return text;
}

Answer Malformed(Answer a, std::string why) {
  a.status = Status::kMalformed;
  a.detail = std::move(why);
  return a;
}

// Checks the acknowledgement header, the reference, the error fields and the function. On kOk the
// parameters start at kAckHeaderSize and *param_length and *data_length give the sizes of the
// parameters and of the data behind them.
Answer ParseHeader(Reader& r, size_t n, uint16_t reference, Function function, size_t* param_length,
                   size_t* data_length) {
  Answer a;
  uint8_t protocol = r.U8(0);
  uint8_t type = r.U8(1);
  // Checked before the protocol byte, so a PDU shorter than two bytes is reported by its size
  // rather than as a wrong protocol.
  if (r.Failed()) return Malformed(a, "only " + std::to_string(n) + " bytes");
  if (protocol != kProtocolId) return Malformed(a, "it does not start with 0x32");
  if (type != kAck && type != kAckData) {
    a.status = Status::kNotAnAnswer;
    a.detail = "message type " + Hex2(type);
    return a;
  }
  a.reference = r.Be16(4);
  *param_length = r.Be16(6);
  *data_length = r.Be16(8);
  a.error_class = r.U8(10);
  a.error_code = r.U8(11);
  if (r.Failed()) return Malformed(a, "a header of only " + std::to_string(n) + " bytes");
  // The sizes must add up exactly: with 2 parameter bytes and 5 data bytes, n must be
  // kAckHeaderSize + 7. Both longer and shorter PDUs are malformed.
  if (kAckHeaderSize + *param_length + *data_length != n) {
    return Malformed(a, "its header announces " + std::to_string(*param_length) + " parameter and " +
                            std::to_string(*data_length) + " data bytes, but " +
                            std::to_string(n - kAckHeaderSize) + " follow");
  }
  // The reference is checked before the error fields, so an error answer to another request counts
  // as kWrongReference; the returned Answer keeps the reference and error fields in either case.
  if (a.reference != reference) {
    a.status = Status::kWrongReference;
    a.detail = "reference " + std::to_string(a.reference) + " instead of " + std::to_string(reference);
    return a;
  }
  if (a.error_class != 0 || a.error_code != 0) {
    a.status = Status::kPlcError;
    return a;
  }
  // The first parameter byte repeats the job's function.
  uint8_t answered = r.U8(kAckHeaderSize);
  if (r.Failed()) return Malformed(a, "no parameters");
  if (answered != function) {
    a.status = Status::kWrongFunction;
    a.detail = "function " + Hex2(answered) + " instead of " + Hex2(function);
    return a;
  }
  a.status = Status::kOk;
  return a;
}

}  // namespace

Bytes SetupCommunicationRequest(uint16_t reference, uint16_t pdu_length) {
  Bytes out = JobHeader(reference, 8, 0);
  out.push_back(kSetupCommunication);
  out.push_back(0x00);
  PutBe16(out, 1);  // jobs in flight, calling side
  PutBe16(out, 1);  // jobs in flight, called side
  PutBe16(out, pdu_length);
  return out;
}

Bytes ReadDbRequest(uint16_t reference, uint16_t db, uint32_t start, uint16_t count) {
  Bytes out = JobHeader(reference, kItemParamSize, 0);
  PutItem(out, kReadVar, db, start, count);
  return out;
}

Bytes ReadMarkerRequest(uint16_t reference, uint32_t start, uint16_t count) {
  Bytes out = JobHeader(reference, kItemParamSize, 0);
  PutItem(out, kReadVar, 0, start, count, kAreaMarkers);
  return out;
}

Bytes WriteDbRequest(uint16_t reference, uint16_t db, uint32_t start, const Bytes& data) {
  // 0xFFFF / 8 is 8191, the largest count whose bit length count * 8 still fits the 16-bit length
  // field; above it, an empty vector is returned.
  if (data.size() > 0xFFFF / 8) return {};
  uint16_t count = static_cast<uint16_t>(data.size());
  // The data part is a return code, a transport size, a 16-bit length and then the bytes, so its
  // size is 4 + count.
  Bytes out = JobHeader(reference, kItemParamSize, static_cast<uint16_t>(4 + count));
  PutItem(out, kWriteVar, db, start, count);
  out.push_back(0x00);  // return code: not used in a job
  out.push_back(kTransportByte);
  PutBe16(out, static_cast<uint16_t>(count * 8));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

size_t MaxReadCount(uint16_t pdu_length) {
  // The guard makes a PDU length no larger than the overhead give 0 instead of wrapping; for
  // example, 240 leaves 240 minus kReadAnswerOverhead bytes per read.
  return pdu_length > kReadAnswerOverhead ? pdu_length - kReadAnswerOverhead : 0;
}

size_t MaxWriteCount(uint16_t pdu_length) {
  // Same rule for a write, whose overhead lies on the job side: the job header, the 14 item bytes
  // and the 4 bytes of the data item's head.
  return pdu_length > kWriteRequestOverhead ? pdu_length - kWriteRequestOverhead : 0;
}

Answer ParseSetupCommunicationAnswer(const uint8_t* pdu, size_t n, uint16_t reference) {
  Reader r(pdu, n);
  size_t param_length = 0;
  size_t data_length = 0;
  Answer a = ParseHeader(r, n, reference, kSetupCommunication, &param_length, &data_length);
  if (a.status != Status::kOk) return a;
  if (param_length != 8) return Malformed(a, std::to_string(param_length) + " parameter bytes instead of 8");
  // The negotiated length is the last of the 8 parameter bytes, after the function, the reserved
  // byte and the two in-flight counts, matching the layout of SetupCommunicationRequest.
  a.pdu_length = r.Be16(kAckHeaderSize + 6);
  if (a.pdu_length == 0) return Malformed(a, "a PDU length of 0");
  return a;
}

Answer ParseReadAnswer(const uint8_t* pdu, size_t n, uint16_t reference, uint16_t count) {
  Reader r(pdu, n);
  size_t param_length = 0;
  size_t data_length = 0;
  Answer a = ParseHeader(r, n, reference, kReadVar, &param_length, &data_length);
  if (a.status != Status::kOk) return a;
  // The parameters are the function and an item count, and that count must be 1.
  if (param_length != 2 || r.U8(kAckHeaderSize + 1) != 1) return Malformed(a, "not one item");
  size_t item = kAckHeaderSize + param_length;
  a.return_code = r.U8(item);
  if (r.Failed()) return Malformed(a, "no data item");
  // The return code is checked before the length, so a refused item is reported as kItemError
  // without its data fields being read.
  if (a.return_code != kItemSuccess) {
    a.status = Status::kItemError;
    return a;
  }
  uint8_t transport = r.U8(item + 1);
  size_t length = r.Be16(item + 2);
  if (r.Failed()) return Malformed(a, "a data item of only " + std::to_string(data_length) + " bytes");
  size_t bytes = 0;
  // A byte transport counts bits and must add up to whole bytes: length 80 means 10 bytes, while
  // length 81 is malformed. Octet, real and bit transports already count in bytes.
  if (transport == kTransportByte && length % 8 == 0) {
    bytes = length / 8;
  } else if (transport == kTransportOctets || transport == kTransportReal || transport == kTransportBit) {
    bytes = length;
  } else {
    return Malformed(a, "transport size " + Hex2(transport) + " with length " + std::to_string(length));
  }
  if (bytes != count) {
    return Malformed(a, std::to_string(bytes) + " bytes where " + std::to_string(count) + " were asked for");
  }
  // A fill byte may follow an odd count.
  if (data_length != 4 + bytes && !(bytes % 2 == 1 && data_length == 5 + bytes)) {
    return Malformed(a, "a data item of " + std::to_string(bytes) + " bytes in " +
                            std::to_string(data_length) + " data bytes");
  }
  // For example, 3 requested bytes arrive with data_length 7, or 8 with the fill byte. The copy
  // starts after the 4-byte item head and takes only the counted bytes.
  a.data.assign(pdu + item + 4, pdu + item + 4 + bytes);
  return a;
}

Answer ParseWriteAnswer(const uint8_t* pdu, size_t n, uint16_t reference) {
  Reader r(pdu, n);
  size_t param_length = 0;
  size_t data_length = 0;
  Answer a = ParseHeader(r, n, reference, kWriteVar, &param_length, &data_length);
  if (a.status != Status::kOk) return a;
  // A write answer carries only the item's return code, as its single data byte.
  if (param_length != 2 || r.U8(kAckHeaderSize + 1) != 1 || data_length != 1) {
    return Malformed(a, "not one item with its return code");
  }
  a.return_code = r.U8(kAckHeaderSize + 2);
  if (a.return_code != kItemSuccess) a.status = Status::kItemError;
  return a;
}

Bytes ReadSzlRequest(uint16_t reference, uint16_t szl_id, uint16_t index) {
  // Built like a job header, without error fields; ParseSzlAnswer likewise measures its answer
  // from kJobHeaderSize.
  Bytes out = {kProtocolId, kUserData, 0x00, 0x00};
  PutBe16(out, reference);
  PutBe16(out, 8);  // parameters
  PutBe16(out, 8);  // data
  // Parameter head 00 01 12, 4 more bytes: request of the CPU-functions group (0x44), read SZL
  // (subfunction 1), sequence 0.
  const uint8_t params[] = {0x00, 0x01, 0x12, 0x04, 0x11, 0x44, 0x01, 0x00};
  out.insert(out.end(), std::begin(params), std::end(params));
  out.push_back(kItemSuccess);  // return code of a request: 0xFF
  out.push_back(kTransportOctets);
  // The data item is a return code, an octet transport and a length of 4 that covers the SZL id
  // and the index.
  PutBe16(out, 4);
  PutBe16(out, szl_id);
  PutBe16(out, index);
  return out;
}

SzlAnswer ParseSzlAnswer(const uint8_t* pdu, size_t n, uint16_t reference) {
  SzlAnswer a;
  Reader r(pdu, n);
  // Sets the fields on the shared `a` and returns a copy, so each early return carries the status
  // and detail.
  auto malformed = [&a](std::string why) {
    a.status = Status::kMalformed;
    a.detail = std::move(why);
    return a;
  };
  uint8_t protocol = r.U8(0);
  uint8_t type = r.U8(1);
  a.reference = r.Be16(4);
  size_t param_length = r.Be16(6);
  size_t data_length = r.Be16(8);
  // The header is read whole before any check, so a PDU under ten bytes is reported by its size.
  if (r.Failed()) return malformed("only " + std::to_string(n) + " bytes");
  if (protocol != kProtocolId) return malformed("it does not start with 0x32");
  if (type != kUserData) {
    a.status = Status::kNotAnAnswer;
    a.detail = "message type " + Hex2(type);
    return a;
  }
  if (kJobHeaderSize + param_length + data_length != n) {
    return malformed("its header announces " + std::to_string(param_length) + " parameter and " +
                     std::to_string(data_length) + " data bytes, but " + std::to_string(n - kJobHeaderSize) +
                     " follow");
  }
  if (a.reference != reference) {
    a.status = Status::kWrongReference;
    a.detail = "reference " + std::to_string(a.reference) + " instead of " + std::to_string(reference);
    return a;
  }
  // The answer's parameters: 00 01 12, length, type/group, subfunction, sequence, then (12 bytes
  // in all) data unit reference, last data unit and a 16-bit error code.
  if (param_length < 8 || r.U8(kJobHeaderSize + 6) != 0x01) return malformed("not a read-SZL answer");
  // Parameter byte 6 holds the subfunction, which must be 1. The 16-bit error code is read only
  // when the parameters reach 12 bytes; otherwise it keeps its initial value.
  if (param_length >= 12) a.error_code = r.Be16(kJobHeaderSize + 10);
  size_t data = kJobHeaderSize + param_length;
  a.return_code = r.U8(data);
  if (r.Failed()) return malformed("no data");
  // A nonzero error code takes precedence over the item's return code.
  if (a.error_code != 0) {
    a.status = Status::kPlcError;
    return a;
  }
  if (a.return_code != kItemSuccess) {
    a.status = Status::kItemError;
    return a;
  }
  size_t length = r.Be16(data + 2);
  a.szl_id = r.Be16(data + 4);
  a.index = r.Be16(data + 6);
  size_t entry_length = r.Be16(data + 8);
  size_t count = r.Be16(data + 10);
  // After the return code, transport and length come an 8-byte list header (id, index, entry
  // length, count). So length must cover those 8 bytes and, with the 4-byte item head, fit inside
  // the data.
  if (r.Failed() || length + 4 > data_length || length < 8) return malformed("a list header cut short");
  // All entries must fit in the list: 2 entries of 28 bytes need a length of at least 8 + 56 = 64.
  // A zero entry length is refused.
  if (entry_length == 0 || 8 + entry_length * count > length) {
    return malformed(std::to_string(count) + " entries of " + std::to_string(entry_length) +
                     " bytes do not fit " + std::to_string(length) + " bytes");
  }
  for (size_t i = 0; i < count; ++i) {
    // Entries start 12 bytes into the data item, after its 4-byte head and the 8-byte list header.
    const uint8_t* entry = pdu + data + 12 + i * entry_length;
    a.entries.emplace_back(entry, entry + entry_length);
  }
  a.status = Status::kOk;
  return a;
}

namespace {

// Printable ASCII of a field, cut at the first zero byte, trailing blanks removed.
std::string FieldText(const Bytes& entry, size_t from, size_t size) {
  std::string text;
  // Stops at from + size or at the entry's end, whichever comes first, so a short entry gives a
  // shorter text; bytes outside 0x20..0x7E become '?'.
  for (size_t i = from; i < from + size && i < entry.size(); ++i) {
    if (entry[i] == 0) break;
    text += entry[i] >= 0x20 && entry[i] < 0x7F ? static_cast<char>(entry[i]) : '?';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

uint16_t EntryIndex(const Bytes& entry) {
  // Reads the first two bytes, big-endian; an entry shorter than two bytes gives 0.
  return entry.size() >= 2 ? static_cast<uint16_t>(entry[0] << 8 | entry[1]) : 0;
}

}  // namespace

std::string SzlOrderNumber(const SzlAnswer& answer) {
  for (const Bytes& entry : answer.entries) {
    // Prefers the entry with index 0x0001, else the first entry's text, else an empty string.
    if (EntryIndex(entry) == 0x0001) return FieldText(entry, 2, 20);
  }
  return answer.entries.empty() ? std::string() : FieldText(answer.entries.front(), 2, 20);
}

std::string SzlComponentName(const SzlAnswer& answer, uint16_t index) {
  for (const Bytes& entry : answer.entries) {
    // Empty when no entry carries that index.
    if (EntryIndex(entry) == index) return FieldText(entry, 2, 32);
  }
  return {};
}

uint8_t SzlModeByte(const SzlAnswer& answer) {
  // Takes the low four bits of the first entry's fourth byte; when there is no such byte it
  // returns 0, which ModeName maps to "".
  if (answer.entries.empty() || answer.entries.front().size() < 4) return 0;
  return answer.entries.front()[3] & 0x0F;
}

const char* ModeName(uint8_t mode) {
  switch (mode) {
    case 0x08:
      return "RUN";
    case 0x03:
    case 0x04:
      return "STOP";
    case 0x05:
    case 0x06:
      return "STARTUP";
    case 0x09:
      return "HOLD";
    default:
      // Codes not listed give an empty string rather than null.
      return "";
  }
}

const char* ErrorClassText(uint8_t error_class, scpcli::Lang lang) {
  switch (error_class) {
    case 0x00:
      return L(lang, "no error", "无错误");
    case 0x81:
      return L(lang, "application relationship error", "应用关系错误");
    case 0x82:
      return L(lang, "object definition error", "对象定义错误");
    case 0x83:
      return L(lang, "no resources available", "没有可用资源");
    case 0x84:
      return L(lang, "error in service processing", "服务处理错误");
    case 0x85:
      return L(lang, "error in supplies", "供给错误");
    case 0x87:
      return L(lang, "access error", "访问错误");
    default:
      // Unlisted classes give null, and Describe then prints only the hex value.
      return nullptr;
  }
}

const char* ReturnCodeText(uint8_t return_code, scpcli::Lang lang) {
  switch (return_code) {
    case 0x01:
      return L(lang, "hardware fault", "硬件故障");
    case 0x03:
      return L(lang, "access to the object is not allowed", "不允许访问该对象");
    case 0x05:
      return L(lang, "the address is out of range", "地址超出范围");
    case 0x06:
      return L(lang, "the data type is not supported", "不支持该数据类型");
    case 0x07:
      return L(lang, "the data type or size is inconsistent", "数据类型或长度不一致");
    case 0x0A:
      return L(lang, "the object does not exist", "对象不存在");
    case 0xFF:
      return L(lang, "success", "成功");
    default:
      return nullptr;
  }
}

std::string Describe(const Answer& a, scpcli::Lang lang) {
  switch (a.status) {
    case Status::kOk:
      return L(lang, "ok", "成功");
    case Status::kMalformed:
      return Fmt(L(lang, "the PLC's answer is malformed: {0}", "PLC 的应答格式不对：{0}"), {a.detail});
    case Status::kNotAnAnswer:
      return Fmt(L(lang, "the PLC sent something other than an answer ({0})", "PLC 发来的不是应答（{0}）"),
                 {a.detail});
    case Status::kWrongReference:
      return Fmt(L(lang, "the PLC answered another request ({0})", "PLC 应答的是另一个请求（{0}）"),
                 {a.detail});
    case Status::kWrongFunction:
      return Fmt(L(lang, "the PLC answered with another function ({0})", "PLC 用另一个功能作了应答（{0}）"),
                 {a.detail});
    case Status::kPlcError: {
      // For example, class 0x85 with code 0x01 reads "the PLC reported error class 0x85 (error in
      // supplies), code 0x01".
      const char* words = ErrorClassText(a.error_class, lang);
      std::string text =
          Fmt(L(lang, "the PLC reported error class {0}", "PLC 报告错误类别 {0}"), {Hex2(a.error_class)});
      if (words != nullptr) text += Fmt(L(lang, " ({0})", "（{0}）"), {words});
      return text + Fmt(L(lang, ", code {0}", "，代码 {0}"), {Hex2(a.error_code)});
    }
    case Status::kItemError: {
      const char* words = ReturnCodeText(a.return_code, lang);
      std::string text =
          Fmt(L(lang, "the PLC refused the access: return code {0}", "PLC 拒绝了访问：返回码 {0}"),
              {Hex2(a.return_code)});
      return words != nullptr ? text + Fmt(L(lang, " ({0})", "（{0}）"), {words}) : text;
    }
  }
  // Reached only by a status value outside the enum's named cases.
  return L(lang, "unknown status", "未知状态");
}

}  // namespace s7
