// Classification and every answer builder on arbitrary blocks and lengths.
// Input: [length LE16][counter][station][connection][payload count LE16][block bytes...]; the
// payload repeats the block bytes. Each answer must write only its own fields, keep l_status, get
// its length right, and come out the same when built in place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "scp/core/module_frames.h"
#include "scp/core/request_block.h"

// Wrapped in do/while(0) so that it acts as one statement, as in the unbraced if (!fits) further
// down.
#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

namespace {

// A field an answer is allowed to write: its byte offset and its width.
struct Range {
  size_t offset;
  size_t width;
};

// Four bytes from rb::kWord0, listed as writable for every answer except the repeated job
// indication.
constexpr Range kWords = {rb::kWord0, 4};

// Bytes outside `written` keep the template's value; l_status always does.
void CheckKept(const CMsgNode& t, const CMsgNode& o, std::initializer_list<Range> written) {
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool inside = false;
    for (const Range& r : written) inside = inside || (i >= r.offset && i < r.offset + r.width);
    if (!inside) FUZZ_CHECK(o.block[i] == t.block[i]);
  }
  // l_status is checked on its own, so it must keep its value even when a listed range covers it.
  FUZZ_CHECK(GetLe16(o, rb::kLStatus) == GetLe16(t, rb::kLStatus));
}

// Builds into a separate node and into a copy of the template itself; both must agree.
template <typename Build>
bool BuildBoth(const CMsgNode& t, Build build, CMsgNode* out) {
  // Serves only as a marker for next: a builder must leave the link field alone.
  CMsgNode link;
  // The 0xA5 fill and the 0xBEEF length make any byte the builder fails to write differ from the
  // template, so CheckKept catches it.
  std::memset(out->block, 0xA5, kBlockSize);
  out->length = 0xBEEF;
  out->next = &link;
  const bool ok = build(t, out);
  FUZZ_CHECK(out->next == &link);
  CMsgNode in_place = t;
  // Building from a node into itself must give the same result. This holds only if a builder never
  // reads a field it has already overwritten.
  FUZZ_CHECK(build(in_place, &in_place) == ok);
  if (ok) {
    FUZZ_CHECK(in_place.length == out->length);
    FUZZ_CHECK(std::memcmp(in_place.block, out->block, kBlockSize) == 0);
  }
  // Cleared so that out does not keep pointing at the local link after return.
  out->next = nullptr;
  return ok;
}

// An independent statement of the classification from the raw bytes: subsystem byte 12, opcode
// byte 13, response LE at 14..15, and service as a signed LE value at 38..39. For example,
// subsystem 0x40 with opcode 0 gives 16 only when the length is 80, and 255 otherwise.
uint8_t Reference(const CMsgNode& n) {
  const uint8_t sub = n.block[12];
  const uint8_t op = n.block[13];
  const int response = n.block[14] | (n.block[15] << 8);
  const int service = static_cast<int16_t>(n.block[38] | (n.block[39] << 8));
  if (sub == 0x22) return service == 11 ? 5 : service == 23 ? 1 : service == 26 ? 3 : 255;
  if (sub == 0x40) {
    if (op == 0) return n.length == 80 ? 16 : 255;
    if (op == 1) return 18;
    if (op == 12) return n.length == 80 ? 20 : 255;
    // For opcode 6, the result depends on user data bytes 80 and 81.
    if (op == 6) return n.block[80] == 0x32 && (n.block[81] == 1 || n.block[81] == 7) ? 32 : 38;
    if (op == 7) return response == 0 ? 35 : response == 255 ? 39 : 255;
    return 255;
  }
  return sub == 0x28 && op == 0x30 ? 40 : 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The seven header bytes are required; shorter inputs are ignored.
  if (size < 7) return 0;
  CMsgNode t;
  t.length = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint8_t counter = data[2];
  const uint8_t station = data[3];
  const uint8_t connection = data[4];
  // The payload count is limited to 0..1023 bytes.
  const size_t n = (data[5] | (data[6] << 8)) % 1024;
  const size_t rest = size - 7;
  std::memcpy(t.block, data + 7, rest < kBlockSize ? rest : kBlockSize);
  std::vector<uint8_t> payload(n);
  // The payload repeats the block bytes cyclically; with 3 block bytes, payload[4] is data[8].
  // With no block bytes it counts 0, 1, 2 and so on.
  for (size_t i = 0; i < n; ++i) payload[i] = rest > 0 ? data[7 + i % rest] : static_cast<uint8_t>(i);

  const CMsgNode before = t;
  FUZZ_CHECK(t.Classify() == Reference(t));
  // Classification must leave the block and its length unchanged.
  FUZZ_CHECK(std::memcmp(t.block, before.block, kBlockSize) == 0 && t.length == before.length);

  CMsgNode o;
  BuildBoth(
      t, [](const CMsgNode& a, CMsgNode* b) { return BuildSubsystem28Answer(a, b), true; }, &o);
  CheckKept(
      t, o,
      {kWords, {rb::kLength, 1}, {rb::kResponse, 2}, {rb::kAppOpcode, 2}, {rb::kId, 4}, {rb::kUserData, 10}});
  FUZZ_CHECK(o.length == 90 && GetLe16(o, rb::kResponse) == 2 && GetLe16(o, rb::kId) == 0x1100);

  BuildBoth(
      t, [&](const CMsgNode& a, CMsgNode* b) { return BuildService23Answer(a, counter, b), true; }, &o);
  CheckKept(t, o, {kWords, {rb::kOpcode, 3}, {rb::kAppOpcode, 2}, {rb::kRemStation, 2}});
  FUZZ_CHECK(o.length == t.length && o.block[rb::kAppOpcode] == counter && o.block[rb::kRemSegment] == 0x30);

  const bool query_ok = BuildBoth(
      t, [&](const CMsgNode& a, CMsgNode* b) { return BuildModuleQueryAnswer(a, payload.data(), n, b); }, &o);
  // The module query answer succeeds only for a payload of exactly kRecordReplySize bytes.
  FUZZ_CHECK(query_ok == (n == kRecordReplySize));
  // Takes the first 127 payload bytes when there are at least that many, and is empty otherwise.
  const std::vector<uint8_t> reply(payload.size() >= 127 ? payload.begin() : payload.end(),
                                   payload.size() >= 127 ? payload.begin() + 127 : payload.end());
  if (reply.size() == 127) {
    BuildBoth(
        t, [&](const CMsgNode& a, CMsgNode* b) { return BuildModuleQueryAnswer(a, reply.data(), 127, b); },
        &o);
    CheckKept(
        t, o,
        {kWords, {rb::kOpcode, 3}, {rb::kFillLength1, 2}, {rb::kReceiveLength, 1}, {rb::kUserData, 127}});
    // The length is the 80-byte header plus the 127 record bytes.
    FUZZ_CHECK(o.length == 207 && std::memcmp(o.block + rb::kUserData, reply.data(), 127) == 0);
  }

  BuildBoth(
      t, [](const CMsgNode& a, CMsgNode* b) { return BuildModuleUnreachableAnswer(a, b), true; }, &o);
  CheckKept(t, o,
            {kWords, {rb::kLength, 1}, {rb::kResponse, 2}, {rb::kFillLength1, 2}, {rb::kReceiveLength, 1}});
  FUZZ_CHECK(o.length == 80 && GetLe16(o, rb::kResponse) == 28);

  BuildBoth(
      t, [&](const CMsgNode& a, CMsgNode* b) { return BuildStationAnswer(a, station, b), true; }, &o);
  CheckKept(t, o,
            {kWords, {rb::kOpcode, 3}, {rb::kFillLength1, 2}, {rb::kAppOpcode, 1}, {rb::kUserData, 242}});
  FUZZ_CHECK(o.length == t.length && o.block[81] == station && o.block[80] == 0x1F && o.block[107] == 0x01);
  // Between the station record and kStationZeroedSize, every byte of user data must be cleared.
  for (size_t i = 80 + kStationRecordSize; i < 80 + kStationZeroedSize; ++i) FUZZ_CHECK(o.block[i] == 0);

  BuildBoth(
      t, [&](const CMsgNode& a, CMsgNode* b) { return BuildOpenConfirmation(a, connection, b), true; }, &o);
  CheckKept(t, o, {kWords, {rb::kResponse, 2}, {rb::kAppOpcode, 2}});
  FUZZ_CHECK(o.length == t.length && o.block[rb::kAppOpcode] == connection && GetLe16(o, rb::kResponse) == 1);

  BuildBoth(
      t, [](const CMsgNode& a, CMsgNode* b) { return BuildAcceptedConfirmation(a, b), true; }, &o);
  CheckKept(t, o, {kWords, {rb::kResponse, 2}});
  FUZZ_CHECK(o.length == t.length && GetLe16(o, rb::kResponse) == 1);

  BuildBoth(
      t, [](const CMsgNode& a, CMsgNode* b) { return BuildDisconnectConfirmation(a, b), true; }, &o);
  CheckKept(t, o, {kWords, {rb::kResponse, 2}});
  FUZZ_CHECK(o.length == t.length && GetLe16(o, rb::kResponse) == 6);

  BuildBoth(
      t, [](const CMsgNode& a, CMsgNode* b) { return BuildAbortIndication(a, b), true; }, &o);
  CheckKept(t, o, {kWords, {rb::kLength, 3}, {rb::kOpcode, 3}, {rb::kFillLength1, 2}, {rb::kSegLength1, 2}});
  FUZZ_CHECK(o.length == 80 && o.block[rb::kOpcode] == 7 && GetLe16(o, rb::kResponse) == 14);

  const bool fits = n <= kUserDataSize;
  CMsgNode untouched = t;
  // When the payload does not fit, the builder must return false and leave the target node exactly
  // as it was.
  FUZZ_CHECK(BuildDataIndication(t, payload.data(), n, &untouched) == fits);
  if (!fits)
    FUZZ_CHECK(std::memcmp(untouched.block, t.block, kBlockSize) == 0 && untouched.length == t.length);
  if (fits) {
    BuildBoth(
        t, [&](const CMsgNode& a, CMsgNode* b) { return BuildDataIndication(a, payload.data(), n, b); }, &o);
    CheckKept(t, o,
              {kWords,
               {rb::kOpcode, 3},
               {rb::kFillLength1, 2},
               {rb::kSegLength1, 4},
               {rb::kFillLength2, 2},
               {rb::kSegLength2, 4},
               {rb::kUserData, n}});
    const size_t first = GetLe16(o, rb::kSegLength1);
    const size_t second = GetLe16(o, rb::kSegLength2);
    // The payload is split into two segments: the first holds up to 260 bytes at offset 80, the
    // second the rest. For example, n = 300 gives 260 at offset 80 and 40 at offset 340; n = 100
    // gives 100 and 0, with the second offset 0.
    FUZZ_CHECK(o.length == n + 80 && first + second == n && first <= 260 && (second == 0 || first == 260));
    FUZZ_CHECK(GetLe16(o, rb::kFillLength1) == first && GetLe16(o, rb::kFillLength2) == second);
    FUZZ_CHECK(GetLe16(o, rb::kOffset1) == 80 && GetLe16(o, rb::kOffset2) == (second > 0 ? 340 : 0));
    FUZZ_CHECK(n == 0 || std::memcmp(o.block + 80, payload.data(), n) == 0);

    BuildBoth(
        t,
        [&](const CMsgNode& a, CMsgNode* b) { return BuildRepeatedJobIndication(a, payload.data(), n, b); },
        &o);
    // kWords is missing from the allowed ranges, so this answer must keep them. The user field
    // rises by one and wraps at 16 bits, so 0xFFFF becomes 0.
    CheckKept(t, o, {{rb::kUser, 2}, {rb::kFillLength1, 2}, {rb::kSegLength1, 2}, {rb::kUserData, n}});
    FUZZ_CHECK(o.length == n + 80 &&
               GetLe16(o, rb::kUser) == static_cast<uint16_t>(GetLe16(t, rb::kUser) + 1));
    FUZZ_CHECK(GetLe16(o, rb::kSegLength1) == n && GetLe16(o, rb::kFillLength1) == n);
    FUZZ_CHECK(n == 0 || std::memcmp(o.block + 80, payload.data(), n) == 0);
  } else {
    // An oversized payload must fail here as well.
    FUZZ_CHECK(!BuildRepeatedJobIndication(t, payload.data(), n, &untouched));
  }

  // The request's user data as a data frame, and as connection parameters.
  std::vector<uint8_t> frame(kMaxDataFrameSize);
  // The frame holds only blocks of length 80..kBlockSize, and its size is the length minus 73. For
  // example, length 100 gives 27: a 7-byte header followed by the 20 user bytes from offset 80.
  const size_t frame_size = BuildDataFrame(t, frame.data(), frame.size());
  const bool sendable = t.length >= 80 && t.length <= kBlockSize;
  FUZZ_CHECK(frame_size == (sendable ? t.length - 73u : 0u));
  if (sendable) {
    FUZZ_CHECK(IsOneWholeFrame(frame.data(), frame_size));
    FUZZ_CHECK(std::memcmp(frame.data() + 7, t.block + 80, frame_size - 7) == 0);
  }
  const ParamsFrame params = BuildConnectionParamsFrame(t);
  // The parameters frame copies 20 user bytes from offset 80 to offset 8, with byte 3 set to 28
  // and byte 6 to 0x1B, whatever the block's length.
  FUZZ_CHECK(std::memcmp(params.data() + 8, t.block + 80, 20) == 0 && params[3] == 28 && params[6] == 0x1B);
  return 0;
}
