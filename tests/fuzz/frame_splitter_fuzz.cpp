// Receive splitter against arbitrary receives: input is a series of [2-byte big-endian size][bytes].
// Every frame handed out must be exactly the next frame of the byte stream, within bounds, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "scp/core/module_frames.h"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

namespace {

size_t LengthField(const std::vector<uint8_t>& stream, size_t at) {
  return (static_cast<size_t>(stream[at + 2]) << 8) | stream[at + 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto splitter = std::make_unique<CFrameSplitter>();
  std::vector<uint8_t> stream;  // every byte the splitter accepted
  size_t consumed = 0;          // stream bytes handed out as frames
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t chunk = ((static_cast<size_t>(data[pos]) << 8) | data[pos + 1]) % 2048;
    pos += 2;
    if (chunk > size - pos) chunk = size - pos;
    // The receive lives in its own exactly-sized allocation, so a read past it is caught.
    std::vector<uint8_t> receive(data + pos, data + pos + chunk);
    pos += chunk;

    const bool failed_before = splitter->Failed();
    const size_t room = splitter->Room();
    const size_t pending_before = splitter->Pending();
    const bool ok = splitter->Append(receive.data(), receive.size());
    if (failed_before || chunk > room) {
      FUZZ_CHECK(!ok && splitter->Failed());
    } else {
      FUZZ_CHECK(ok);
      stream.insert(stream.end(), receive.begin(), receive.end());
      FUZZ_CHECK(splitter->LastReceiveWasOneFrame() ==
                 (chunk > 0 && pending_before == 0 && IsOneWholeFrame(receive.data(), receive.size())));
    }

    size_t frames = 0;
    for (;;) {
      const uint8_t* payload = nullptr;
      size_t n = 0;
      const CFrameSplitter::Result r = splitter->Next(&payload, &n);
      if (r == CFrameSplitter::Result::kFrame) {
        FUZZ_CHECK(++frames <= kReceiveBufferSize / kDataHeaderSize);
        FUZZ_CHECK(n <= kMaxPayloadSize);
        FUZZ_CHECK(consumed + n + kDataHeaderSize <= stream.size());
        FUZZ_CHECK(LengthField(stream, consumed) == n + kDataHeaderSize);
        FUZZ_CHECK(n == 0 || std::memcmp(payload, stream.data() + consumed + kDataHeaderSize, n) == 0);
        consumed += n + kDataHeaderSize;
        continue;
      }
      if (r == CFrameSplitter::Result::kNeedMore) {
        FUZZ_CHECK(!splitter->Failed());
        FUZZ_CHECK(splitter->Pending() == stream.size() - consumed);
        if (splitter->Pending() >= 4) {
          const size_t frame = LengthField(stream, consumed);
          FUZZ_CHECK(frame >= kDataHeaderSize && frame <= kMaxDataFrameSize && frame > splitter->Pending());
        }
      } else {
        FUZZ_CHECK(splitter->Failed());
        FUZZ_CHECK(splitter->Room() == 0);
        // Only a bad length field fails the splitter, unless a receive did not fit.
        if (!failed_before && ok) {
          FUZZ_CHECK(stream.size() - consumed >= 4);
          const size_t frame = LengthField(stream, consumed);
          FUZZ_CHECK(frame < kDataHeaderSize || frame > kMaxDataFrameSize);
        }
      }
      break;
    }
    // Sometimes start over after an error, as the worker does with a new connection.
    if (splitter->Failed() && (pos & 1) != 0) {
      splitter->Reset();
      FUZZ_CHECK(splitter->Pending() == 0 && splitter->Room() == kReceiveBufferSize);
      stream.clear();
      consumed = 0;
    }
  }
  return 0;
}
