/*
 * Builds the module's frames for both families and cuts a received byte stream back into
 * classified frames. Both families carry a 16-bit big-endian length at bytes 2 and 3 that counts
 * the whole frame. The builders fill it in last through PutLength16, and FrameReader reads it to
 * find where a frame ends, then classifies the frame by its header bytes. Hex and ParseHex give
 * the text forms used by the log and by behaviours.
 */
#include "tools/gwsim/frames.h"

namespace gwsim {
namespace {

constexpr std::size_t kCommandHeader = 8;
constexpr std::size_t kDataHeader = 7;

std::size_t Length16(const Bytes& b, std::size_t at) {
  // Big-endian: the bytes 01 0A read as 266.
  return static_cast<std::size_t>(b[at] << 8 | b[at + 1]);
}

void PutLength16(Bytes& b, std::size_t value) {
  // Needs a frame of at least four bytes; only the low 16 bits of value are kept.
  b[2] = static_cast<std::uint8_t>(value >> 8);
  b[3] = static_cast<std::uint8_t>(value);
}

FrameKind ClassifyCommand(const Bytes& f) {
  // Byte 6 is the command. Next classifies only frames of at least the 8-byte command header, so
  // the index is in range.
  switch (f[6]) {
    case 0x00:
      return FrameKind::kKeepAlive;
    case 0x0B:
      return FrameKind::kStationQuery;
    case 0x1A:
      return FrameKind::kRecordQuery;
    case 0x1B:
      return FrameKind::kConnectionParameters;
    default:
      return FrameKind::kOtherCommand;
  }
}

FrameKind ClassifyIso(const Bytes& f) {
  // f[4] is the COTP length indicator, f[5] the TPDU code.
  switch (f[5] & 0xF0) {
    case 0xE0:
      return FrameKind::kConnectionRequest;
    case 0xD0:
      return FrameKind::kConnectionConfirm;
    case 0xF0:
      // A fast ack is exactly the 7-byte header with 00 at byte 6. A longer frame, or another byte
      // 6, counts as data, even with an empty payload.
      return f.size() == kDataHeader && f[6] == 0x00 ? FrameKind::kFastAck : FrameKind::kData;
    default:
      return FrameKind::kOtherIso;
  }
}

}  // namespace

const char* KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kKeepAlive:
      return "keep-alive";
    case FrameKind::kStationQuery:
      return "station-query";
    case FrameKind::kRecordQuery:
      return "record-query";
    case FrameKind::kConnectionParameters:
      return "connection-parameters";
    case FrameKind::kOtherCommand:
      return "other-command";
    case FrameKind::kConnectionRequest:
      return "connection-request";
    case FrameKind::kConnectionConfirm:
      return "connection-confirm";
    case FrameKind::kData:
      return "data";
    case FrameKind::kFastAck:
      return "fast-ack";
    case FrameKind::kOtherIso:
      return "other-iso";
    case FrameKind::kGarbage:
      return "garbage";
  }
  return "?";
}

Bytes DataPayload(const Frame& frame) {
  // A data frame has at least the 7-byte header, so its payload may be empty; a fast ack also
  // gives an empty payload.
  if (frame.kind != FrameKind::kData || frame.bytes.size() < kDataHeader) return {};
  return Bytes(frame.bytes.begin() + kDataHeader, frame.bytes.end());
}

Bytes CommandFrame(std::uint8_t command, std::uint8_t byte7, const Bytes& params) {
  Bytes f = {0x00, 0xFF, 0, 0, 0x00, 0x00, command, byte7};
  f.insert(f.end(), params.begin(), params.end());
  // The length counts the whole frame: the 8 header bytes plus the parameters.
  PutLength16(f, f.size());
  return f;
}

Bytes DataFrame(const Bytes& payload, std::optional<std::uint16_t> length_field) {
  Bytes f = {0x03, 0x00, 0, 0, 0x02, 0xF0, 0x80};
  f.insert(f.end(), payload.begin(), payload.end());
  // Without an override the length is 7 plus the payload, so a 2-byte payload gives 9.
  PutLength16(f, length_field ? *length_field : f.size());
  return f;
}

Bytes FastAckFrame() { return {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00}; }

Bytes ConnectionConfirmFrame() {
  // LI 9: CC, destination reference 00 01 (the driver's source reference), source reference 00 01,
  // class 0, then TPDU size 1024.
  return {0x03, 0x00, 0x00, 0x0E, 0x09, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A};
}

Bytes ConnectionRequestFrame(std::uint16_t calling_tsap, std::uint16_t called_tsap) {
  Bytes f = {0x03,
             0x00,
             0,
             0,
             0x11,
             0xE0,
             0x00,
             0x00,
             0x00,
             0x01,
             0x00,
             0xC1,
             0x02,
             static_cast<std::uint8_t>(calling_tsap >> 8),
             static_cast<std::uint8_t>(calling_tsap),
             0xC2,
             0x02,
             static_cast<std::uint8_t>(called_tsap >> 8),
             static_cast<std::uint8_t>(called_tsap),
             0xC0,
             0x01,
             0x0A};
  PutLength16(f, f.size());
  return f;
}

void FrameReader::Append(const std::uint8_t* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Frame> FrameReader::Next() {
  // Two bytes decide the family; until they arrive, nothing is returned.
  if (buffer_.size() < 2) return std::nullopt;
  bool command = buffer_[0] == 0x00 && buffer_[1] == 0xFF;
  bool iso = buffer_[0] == 0x03 && buffer_[1] == 0x00;
  std::size_t minimum = command ? kCommandHeader : kDataHeader;
  if (command || iso) {
    if (buffer_.size() < 4) return std::nullopt;
    std::size_t length = Length16(buffer_, 2);
    // A length below the family's header size cannot be a frame, so it falls through to garbage. A
    // valid length waits until that many bytes are buffered.
    if (length >= minimum) {
      if (buffer_.size() < length) return std::nullopt;
      Frame frame{FrameKind::kGarbage,
                  Bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length))};
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
      frame.kind = command ? ClassifyCommand(frame.bytes) : ClassifyIso(frame.bytes);
      return frame;
    }
  }
  // Garbage takes the whole buffer, including any frames behind the bad bytes, and reading starts
  // afresh with the next Append.
  Frame garbage{FrameKind::kGarbage, std::move(buffer_)};
  buffer_.clear();
  return garbage;
}

std::optional<Frame> FrameReader::Rest() {
  if (buffer_.empty()) return std::nullopt;
  Frame rest{FrameKind::kGarbage, std::move(buffer_)};
  buffer_.clear();
  return rest;
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Uppercase digit pairs separated by single spaces.
    if (i) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::optional<Bytes> ParseHex(const std::string& text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ' || c == ':' || c == '-') {
      // A separator is allowed only between whole bytes; one that follows a lone digit fails.
      if (high >= 0) return std::nullopt;
      continue;
    } else {
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // An odd count of digits fails; an empty text gives an empty, valid result.
  if (high >= 0) return std::nullopt;
  return bytes;
}

}  // namespace gwsim
