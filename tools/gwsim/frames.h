// The module side of the frames on a gateway TCP connection: gateway command frames (00 FF len16 00 00
// cmd 00 ...) and ISO transport frames (TPKT 03 00 len16 + COTP). Written apart from the driver's own
// frame code on purpose, so that the simulator checks the driver rather than agreeing with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gwsim {

using Bytes = std::vector<std::uint8_t>;

enum class FrameKind {
  kKeepAlive,             // 00 FF 00 08 00 00 00 00
  kStationQuery,          // command 0x0B
  kRecordQuery,           // command 0x1A
  kConnectionParameters,  // command 0x1B, 20 parameter bytes
  kOtherCommand,          // any other gateway command
  kConnectionRequest,     // TPKT + COTP CR (0xE0)
  kConnectionConfirm,     // TPKT + COTP CC (0xD0), seen only from a bridge peer
  kData,                  // TPKT + COTP DT (0xF0) carrying a payload
  kFastAck,               // 03 00 00 07 02 F0 00
  kOtherIso,              // any other TPKT frame
  kGarbage,               // bytes that start no frame, a bad length field, or a frame cut off by a close
};

const char* KindName(FrameKind kind);

struct Frame {
  FrameKind kind;
  Bytes bytes;  // the whole frame as received
};

// Payload of a data frame (bytes from 7 on); empty for other frames.
Bytes DataPayload(const Frame& frame);

// 00 FF len16 00 00 cmd byte7 params...
Bytes CommandFrame(std::uint8_t command, std::uint8_t byte7 = 0, const Bytes& params = {});
// 03 00 len16 02 F0 80 payload; length_field replaces the true length when given.
Bytes DataFrame(const Bytes& payload, std::optional<std::uint16_t> length_field = std::nullopt);
Bytes FastAckFrame();
// The module's connection confirm for the driver: COTP CC with TPDU size 1024.
Bytes ConnectionConfirmFrame();
// A connection request as an S7 server expects it: calling and called TSAP of 2 bytes each.
Bytes ConnectionRequestFrame(std::uint16_t calling_tsap, std::uint16_t called_tsap);

// Cuts a byte stream into frames. Bytes that cannot start a frame, and length fields below the header
// size, end up in one kGarbage frame holding everything buffered, after which reading starts afresh.
class FrameReader {
 public:
  void Append(const std::uint8_t* data, std::size_t size);
  // The next whole frame, if one is buffered.
  std::optional<Frame> Next();
  // What is left when the stream ends (a frame cut off), as a kGarbage frame.
  std::optional<Frame> Rest();

 private:
  Bytes buffer_;
};

std::string Hex(const Bytes& bytes);
// Hex digits, optionally separated by spaces, into bytes ("03 00 00 07" or "03000007").
std::optional<Bytes> ParseHex(const std::string& text);

}  // namespace gwsim
