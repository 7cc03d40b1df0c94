// Frames on the TCP connection to the gateway module: the module's command frames, the ISO
// transport frames (TPKT + COTP class 0) and the splitter that cuts received bytes into frames.
// Multi-byte numbers in frames are big-endian.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/core/msg_node.h"

inline constexpr size_t kReceiveBufferSize = 1024;  // one receive from the module, at most

// Gateway command frames: 00 FF, total length, 00 00, command, 00, parameters.
enum GatewayCommand : uint8_t {
  kCmdKeepAlive = 0x00,
  kCmdStationQuery = 0x0B,
  kCmdRecordQuery = 0x1A,
  kCmdConnectionParams = 0x1B,
};
inline constexpr size_t kCommandFrameSize = 8;
inline constexpr size_t kConnectionParamCount = 20;  // user data bytes 0..19 of the connect request
inline constexpr size_t kParamsFrameSize = kCommandFrameSize + kConnectionParamCount;  // 28
// Replies of the module queries that count as answers.
inline constexpr size_t kStationReplySize = 8;  // station byte at index 7
inline constexpr size_t kStationByteIndex = 7;
inline constexpr size_t kRecordReplySizeTotal = 135;  // 8 header bytes, then 127 data bytes
inline constexpr size_t kRecordReplyDataOffset = 8;

// ISO transport frames.
inline constexpr size_t kConnectionRequestSize = 74;
inline constexpr size_t kDataHeaderSize = 7;                                    // 03 00 LL LL 02 F0 80
inline constexpr size_t kMaxPayloadSize = kUserDataSize;                        // 520
inline constexpr size_t kMaxDataFrameSize = kDataHeaderSize + kMaxPayloadSize;  // 527
inline constexpr std::array<uint8_t, 7> kFastAckFrame = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};

using CommandFrame = std::array<uint8_t, kCommandFrameSize>;
using ParamsFrame = std::array<uint8_t, kParamsFrameSize>;
using ConnectionRequestFrame = std::array<uint8_t, kConnectionRequestSize>;

// The 8-byte frame of a command without parameters (keep-alive, station query, record query).
CommandFrame BuildCommandFrame(GatewayCommand command);
// Command 0x1B with user data bytes 0..19 of the connect request, unchanged.
ParamsFrame BuildConnectionParamsFrame(const CMsgNode& connect_request);
// The fixed connection request (TSAPs and TPDU size 1024).
const ConnectionRequestFrame& ConnectionRequest();

// Data frame of n payload bytes into out: returns the frame size n + 7, or 0 (nothing written) when
// n > 520 or out has less room.
size_t BuildDataFrame(const uint8_t* payload, size_t n, uint8_t* out, size_t out_size);
// Data frame of a request's user data, block bytes 80..length-1: length - 73 bytes. 0 when the
// request is shorter than 80 or longer than 600 bytes, or out has less room.
size_t BuildDataFrame(const CMsgNode& request, uint8_t* out, size_t out_size);

// A job payload starts 32 01.
bool IsJobPayload(const uint8_t* payload, size_t n);
// The n received bytes are exactly one frame: its length field (bytes 2..3) equals n.
bool IsOneWholeFrame(const uint8_t* bytes, size_t n);

// Cuts the byte stream of one connection into frames. A frame split across receives is kept until
// the rest arrives. A length field below 7 or a payload above 520 bytes is a protocol error: the
// splitter fails and stays failed until Reset, and the connection is to be treated as lost.
class CFrameSplitter {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  // Bytes the next receive may bring; receive at most this many.
  size_t Room() const;
  // Takes the bytes of one receive. False, and the splitter fails, when they exceed Room().
  bool Append(const uint8_t* bytes, size_t n);
  // The next whole frame's payload (from frame byte 7). The pointer stays valid until the next
  // Append or Reset. kNeedMore: no whole frame held; kError: protocol error (sticky).
  Result Next(const uint8_t** payload, size_t* n);
  // The last Append started at a frame boundary and brought exactly one whole frame.
  bool LastReceiveWasOneFrame() const { return last_was_one_frame_; }
  // Received bytes not yet handed out as frames.
  size_t Pending() const { return end_ - begin_; }
  bool Failed() const { return failed_; }
  // Forget everything held, e.g. when the connection is closed.
  void Reset();

 private:
  uint8_t buffer_[kReceiveBufferSize] = {};
  size_t begin_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // one past the last byte received
  bool failed_ = false;
  bool last_was_one_frame_ = false;
};
