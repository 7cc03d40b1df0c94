/*
 * Builds the bytes sent to the gateway module and cuts the bytes received from it into frames.
 * Command frames share one header template, with the total length at bytes 2..3 and the command at
 * byte 6. The 74-byte connection request is assembled once and handed out by reference.
 * CFrameSplitter holds received bytes between begin_ and end_ of a fixed buffer: Append adds one
 * receive, Next takes whole frames off the front by their length fields, and a protocol error
 * stays until Reset.
 */
#include "scp/core/module_frames.h"

#include <cstring>
#include <initializer_list>

namespace {

// A null buffer or a range past size reads as 0; bytes 01 FE at offset 2 give 510.
uint16_t GetBe16(const uint8_t* data, size_t size, size_t offset) {
  if (data == nullptr || size < 2 || offset > size - 2) return 0;
  return static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
}

// There is no range check here: every caller writes at offset 2 of a frame at least 7 bytes long.
void PutBe16(uint8_t* data, size_t offset, uint16_t value) {
  data[offset] = static_cast<uint8_t>(value >> 8);
  data[offset + 1] = static_cast<uint8_t>(value & 0xFF);
}

// Bytes 4, 5 and 7 stay 0 from the value-initialised array; for the params frame N is 28, so the
// header is 00 FF 00 1C 00 00 1B 00.
template <size_t N>
std::array<uint8_t, N> CommandHeader(uint8_t command) {
  std::array<uint8_t, N> frame{};
  frame[0] = 0x00;
  frame[1] = 0xFF;
  PutBe16(frame.data(), 2, static_cast<uint16_t>(N));
  frame[6] = command;
  return frame;
}

// put writes bytes and advances i, while zeros only advances, because the array starts all zero.
// The pieces add up to 4+2+4+1+6+22+2+13+15+2+3 = 74 bytes, the size the TPKT header announces.
ConnectionRequestFrame MakeConnectionRequest() {
  ConnectionRequestFrame f{};
  size_t i = 0;
  auto put = [&f, &i](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) f[i++] = b;
  };
  auto zeros = [&i](size_t n) { i += n; };
  put({0x03, 0x00, 0x00, 0x4A});              // TPKT, 74 bytes
  put({0x45, 0xE0});                          // length indicator 69, connection request
  put({0x00, 0x00, 0x00, 0x01});              // destination and source reference
  put({0x00});                                // class 0, no options
  put({0xC1, 0x1C, 0x01, 0x00, 0x00, 0x02});  // calling TSAP, 28 bytes
  zeros(22);
  put({0x01, 0x00});
  put({0xC2, 0x1C, 0x01, 0x06, 0x01, 0x02, 0x00, 0x25, 0x00, 0x00, 0x00, 0x01, 0x02});  // called TSAP
  zeros(15);
  put({0x01, 0x02});
  put({0xC0, 0x01, 0x0A});  // TPDU size 1024
  return f;
}

}  // namespace

CommandFrame BuildCommandFrame(GatewayCommand command) { return CommandHeader<kCommandFrameSize>(command); }

// Copies block bytes 80..99 as they stand, whatever the request's length is.
ParamsFrame BuildConnectionParamsFrame(const CMsgNode& connect_request) {
  ParamsFrame frame = CommandHeader<kParamsFrameSize>(kCmdConnectionParams);
  std::memcpy(frame.data() + kCommandFrameSize, connect_request.block + kUserDataOffset,
              kConnectionParamCount);
  return frame;
}

const ConnectionRequestFrame& ConnectionRequest() {
  static const ConnectionRequestFrame frame = MakeConnectionRequest();
  return frame;
}

// All checks come before any write, so a 0 result leaves out untouched; memmove lets the payload
// already lie inside out. For n = 10 the size is 17 and bytes 2..3 become 00 11.
size_t BuildDataFrame(const uint8_t* payload, size_t n, uint8_t* out, size_t out_size) {
  if (out == nullptr || n > kMaxPayloadSize || (n > 0 && payload == nullptr)) return 0;
  const size_t size = n + kDataHeaderSize;
  if (out_size < size) return 0;
  if (n > 0) std::memmove(out + kDataHeaderSize, payload, n);
  out[0] = 0x03;
  out[1] = 0x00;
  PutBe16(out, 2, static_cast<uint16_t>(size));
  out[4] = 0x02;
  out[5] = 0xF0;
  out[6] = 0x80;
  return size;
}

size_t BuildDataFrame(const CMsgNode& request, uint8_t* out, size_t out_size) {
  if (request.length < kUserDataOffset || request.length > kBlockSize) return 0;
  return BuildDataFrame(request.block + kUserDataOffset, request.length - kUserDataOffset, out, out_size);
}

bool IsJobPayload(const uint8_t* payload, size_t n) {
  return payload != nullptr && n >= 2 && payload[0] == 0x32 && payload[1] == 0x01;
}

bool IsOneWholeFrame(const uint8_t* bytes, size_t n) {
  return bytes != nullptr && n >= kDataHeaderSize && GetBe16(bytes, n, 2) == n;
}

size_t CFrameSplitter::Room() const { return failed_ ? 0 : kReceiveBufferSize - Pending(); }

bool CFrameSplitter::Append(const uint8_t* bytes, size_t n) {
  last_was_one_frame_ = false;
  if (failed_) return false;
  if (n == 0) return true;
  if (bytes == nullptr || n > Room()) {
    failed_ = true;
    return false;
  }
  // Only a receive that arrives with nothing held begins at a frame boundary, so only then can it
  // count as one whole frame.
  last_was_one_frame_ = Pending() == 0 && IsOneWholeFrame(bytes, n);
  // Keep the unfinished frame at the start so the new bytes always fit behind it.
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, Pending());
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(buffer_ + end_, bytes, n);
  end_ += n;
  return true;
}

CFrameSplitter::Result CFrameSplitter::Next(const uint8_t** payload, size_t* n) {
  if (failed_) return Result::kError;
  const size_t held = Pending();
  // Four bytes are needed to read the length field. With 10 bytes held and a length of 17 this
  // gives kNeedMore; once 17 are held, the payload is the 10 bytes behind the header and begin_
  // moves on by 17.
  if (held < 4) return Result::kNeedMore;
  const size_t frame = GetBe16(buffer_ + begin_, held, 2);
  if (frame < kDataHeaderSize || frame > kMaxDataFrameSize) {
    failed_ = true;
    return Result::kError;
  }
  if (held < frame) return Result::kNeedMore;
  if (payload != nullptr) *payload = buffer_ + begin_ + kDataHeaderSize;
  if (n != nullptr) *n = frame - kDataHeaderSize;
  begin_ += frame;
  return Result::kFrame;
}

// The buffer's bytes are not cleared; zeroing begin_ and end_ is enough to make them unreachable.
void CFrameSplitter::Reset() {
  begin_ = 0;
  end_ = 0;
  failed_ = false;
  last_was_one_frame_ = false;
}
