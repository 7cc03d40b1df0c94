// Request blocks: classification and the exact answer blocks.
#include "scp/core/request_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// One classification case: the bytes put into the block at the rb offsets, the block length, and
// the kind Classify() must return, 255 being the kind every unmatched case expects.
struct ClassifyCase {
  const char* name;
  uint8_t subsystem;
  uint8_t opcode;
  uint16_t response;
  uint16_t service;
  uint8_t ud0;
  uint8_t ud1;
  uint16_t length;
  uint8_t kind;
};

// The rules apply in order: subsystem 0x22 decides by the whole 16-bit service alone, whatever the
// opcode, so 0x010B and 0x800B do not count as 11.
TEST(RequestBlockTest, ClassifiesByTheOrderedRules) {
  // Subsystem 0x40 decides by opcode: open and disconnect also need a length of exactly 80 while
  // opcode 1 takes any length, opcode 6 splits on the first two user data bytes, and opcode 7 on
  // the whole response word; subsystem 0x28 matches only with opcode 0x30.
  const ClassifyCase cases[] = {
      {"service 11", 0x22, 0, 0, 11, 0, 0, 80, 5},
      {"service 23", 0x22, 0, 0, 23, 0, 0, 80, 1},
      {"service 26", 0x22, 0, 0, 26, 0, 0, 120, 3},
      {"other service", 0x22, 0, 0, 12, 0, 0, 80, 255},
      {"service 11 in the low byte only", 0x22, 0, 0, 0x010B, 0, 0, 80, 255},
      {"negative service, low byte 11", 0x22, 0, 0, 0x800B, 0, 0, 80, 255},
      {"negative service -1", 0x22, 0, 0, 0xFFFF, 0, 0, 80, 255},
      {"subsystem 0x22 wins over opcode", 0x22, 1, 0, 23, 0, 0, 80, 1},
      {"open", 0x40, 0, 0, 0, 0, 0, 80, 16},
      {"open of length 81", 0x40, 0, 0, 0, 0, 0, 81, 255},
      {"open of length 79", 0x40, 0, 0, 0, 0, 0, 79, 255},
      {"connect of any length", 0x40, 1, 0, 0, 0, 0, 100, 18},
      {"disconnect", 0x40, 12, 0, 0, 0, 0, 80, 20},
      {"disconnect of length 81", 0x40, 12, 0, 0, 0, 0, 81, 255},
      {"data 32 01", 0x40, 6, 0, 0, 0x32, 0x01, 90, 32},
      {"data 32 07", 0x40, 6, 0, 0, 0x32, 0x07, 90, 32},
      {"data 32 02", 0x40, 6, 0, 0, 0x32, 0x02, 90, 38},
      {"data 31 01", 0x40, 6, 0, 0, 0x31, 0x01, 90, 38},
      {"opcode 7 response 0", 0x40, 7, 0, 0, 0, 0, 80, 35},
      {"opcode 7 response 255", 0x40, 7, 255, 0, 0, 0, 80, 39},
      {"opcode 7 response 0x01FF", 0x40, 7, 0x01FF, 0, 0, 0, 80, 255},
      {"opcode 7 response 1", 0x40, 7, 1, 0, 0, 0, 80, 255},
      {"other opcode of 0x40", 0x40, 2, 0, 0, 0, 0, 80, 255},
      {"subsystem 0x28 opcode 0x30", 0x28, 0x30, 0, 0, 0, 0, 80, 40},
      {"subsystem 0x28 opcode 0x31", 0x28, 0x31, 0, 0, 0, 0, 80, 255},
      {"subsystem 0x30 opcode 0x28", 0x30, 0x28, 0, 0, 0, 0, 80, 255},
      {"subsystem 0x41", 0x41, 0, 0, 0, 0, 0, 80, 255},
  };
  for (const auto& c : cases) {
    CMsgNode node;
    node.length = c.length;
    node.block[rb::kSubsystem] = c.subsystem;
    node.block[rb::kOpcode] = c.opcode;
    PutLe16(node, rb::kResponse, c.response);
    PutLe16(node, rb::kService, c.service);
    node.block[rb::kUserData] = c.ud0;
    node.block[rb::kUserData + 1] = c.ud1;
    // A copy taken before the call lets the test prove that Classify() only reads the block.
    const CMsgNode before = node;
    EXPECT_EQ(node.Classify(), c.kind) << c.name;
    EXPECT_EQ(std::memcmp(node.block, before.block, kBlockSize), 0) << c.name;
  }
}

// A template whose every byte differs from its neighbours, so any stray write shows.
CMsgNode PatternedTemplate(uint16_t length) {
  CMsgNode node;
  for (size_t i = 0; i < kBlockSize; ++i) node.block[i] = static_cast<uint8_t>(i * 37 + 11);
  // The status word gets a known value so every answer can be checked for keeping it.
  PutLe16(node, rb::kLStatus, 0x8001);
  node.length = length;
  return node;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Bytes step by 3 from the seed, so a shifted or reversed copy does not match.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

// A field a builder must write; two-byte fields go in little-endian through PutLe16.
struct Field {
  size_t offset;
  size_t width;  // 1 or 2
  uint16_t value;
};
// A run of bytes the answer must hold from a given offset.
struct Bytes {
  size_t offset;
  std::vector<uint8_t> bytes;
};
// The expected answer is the request block with only the listed fields and byte runs changed.
struct AnswerCase {
  const char* name;
  // Builders that return nothing are wrapped with the comma operator so they yield true, while the
  // payload builders return their own result.
  std::function<bool(const CMsgNode&, CMsgNode*)> build;
  int length;  // -1: the request's length
  std::vector<Field> fields;
  std::vector<Bytes> bytes;  // applied in order, after the fields
};

TEST(RequestBlockTest, AnswerFormsWriteExactlyTheirFields) {
  const std::vector<uint8_t> record_reply = Pattern(127, 0x40);
  const std::vector<uint8_t> payload10 = Pattern(10, 0x90);
  const std::vector<uint8_t> station_record = {0x1F, 0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00,
                                               0x02, 0x3E, 0x9F, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x14, 0x00,
                                               0x3C, 0x00, 0x00, 0x86, 0x00, 0x00, 0x05, 0x01};
  // Byte runs apply in order, so the station answer first clears 242 bytes from 80 and then lays
  // the 28-byte record over their start; the module query answer's 207 is 80 plus the 127-byte
  // reply.
  const std::vector<AnswerCase> cases = {
      {"subsystem-28 answer",
       [](const CMsgNode& t, CMsgNode* o) { return BuildSubsystem28Answer(t, o), true; },
       90,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kLength, 1, 20},
        {rb::kResponse, 2, 2},
        {rb::kAppOpcode, 1, 3},
        {rb::kAppSubsystem, 1, 0x30},
        {rb::kId, 2, 0x1100},
        {rb::kService, 2, 0}},
       {{80, std::vector<uint8_t>(10, 0)}}},
      {"service-23 answer, counter 255",
       [](const CMsgNode& t, CMsgNode* o) { return BuildService23Answer(t, 255, o), true; },
       -1,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kOpcode, 1, 1},
        {rb::kResponse, 2, 0},
        {rb::kAppOpcode, 1, 255},
        {rb::kAppSubsystem, 1, 1},
        {rb::kRemStation, 1, 2},
        {rb::kRemSegment, 1, 0x30}},
       {}},
      {"service-23 answer, counter 0",
       [](const CMsgNode& t, CMsgNode* o) { return BuildService23Answer(t, 0, o), true; },
       -1,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kOpcode, 1, 1},
        {rb::kResponse, 2, 0},
        {rb::kAppOpcode, 1, 0},
        {rb::kAppSubsystem, 1, 1},
        {rb::kRemStation, 1, 2},
        {rb::kRemSegment, 1, 0x30}},
       {}},
      {"module query answer",
       [&](const CMsgNode& t, CMsgNode* o) {
         return BuildModuleQueryAnswer(t, record_reply.data(), record_reply.size(), o);
       },
       207,
       {{rb::kWord0, 2, 0},
        {rb::kWord1, 2, 0},
        {rb::kOpcode, 1, 1},
        {rb::kResponse, 2, 0},
        {rb::kFillLength1, 2, 127},
        {rb::kReceiveLength, 1, 127}},
       {{80, record_reply}}},
      {"module unreachable answer",
       [](const CMsgNode& t, CMsgNode* o) { return BuildModuleUnreachableAnswer(t, o), true; },
       80,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kLength, 1, 80},
        {rb::kResponse, 2, 28},
        {rb::kFillLength1, 2, 0},
        {rb::kReceiveLength, 1, 0}},
       {}},
      {"station answer, station 5",
       [](const CMsgNode& t, CMsgNode* o) { return BuildStationAnswer(t, 5, o), true; },
       -1,
       {{rb::kWord0, 2, 0},
        {rb::kWord1, 2, 0},
        {rb::kOpcode, 1, 1},
        {rb::kResponse, 2, 0},
        {rb::kFillLength1, 2, 242},
        {rb::kAppOpcode, 1, 1}},
       {{80, std::vector<uint8_t>(242, 0)}, {80, station_record}}},
      {"open confirmation, connection 7",
       [](const CMsgNode& t, CMsgNode* o) { return BuildOpenConfirmation(t, 7, o), true; },
       -1,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kResponse, 2, 1},
        {rb::kAppOpcode, 1, 7},
        {rb::kAppSubsystem, 1, 1}},
       {}},
      {"connect/send confirmation",
       [](const CMsgNode& t, CMsgNode* o) { return BuildAcceptedConfirmation(t, o), true; },
       -1,
       {{rb::kWord0, 2, 1}, {rb::kWord1, 2, 0}, {rb::kResponse, 2, 1}},
       {}},
      {"disconnect confirmation",
       [](const CMsgNode& t, CMsgNode* o) { return BuildDisconnectConfirmation(t, o), true; },
       -1,
       {{rb::kWord0, 2, 1}, {rb::kWord1, 2, 0}, {rb::kResponse, 2, 6}},
       {}},
      {"abort indication",
       [](const CMsgNode& t, CMsgNode* o) { return BuildAbortIndication(t, o), true; },
       80,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kLength, 1, 80},
        {rb::kUser, 2, 0},
        {rb::kOpcode, 1, 7},
        {rb::kResponse, 2, 14},
        {rb::kFillLength1, 2, 0},
        {rb::kSegLength1, 2, 240}},
       {}},
      {"data indication, 10 bytes",
       [&](const CMsgNode& t, CMsgNode* o) {
         return BuildDataIndication(t, payload10.data(), payload10.size(), o);
       },
       90,
       {{rb::kWord0, 2, 1},
        {rb::kWord1, 2, 0},
        {rb::kOpcode, 1, 7},
        {rb::kResponse, 2, 3},
        {rb::kOffset1, 2, 80},
        {rb::kFillLength1, 2, 10},
        {rb::kSegLength1, 2, 10},
        {rb::kOffset2, 2, 0},
        {rb::kFillLength2, 2, 0},
        {rb::kSegLength2, 2, 0}},
       {{80, payload10}}},
      {"repeated job indication, 10 bytes",
       [&](const CMsgNode& t, CMsgNode* o) {
         // Only the user word, raised by one from the request's, the two first-segment lengths and
         // the payload change; opcode, response and every other field stay as in the request.
         return BuildRepeatedJobIndication(t, payload10.data(), payload10.size(), o);
       },
       90,
       {{rb::kUser, 2, static_cast<uint16_t>(GetLe16(PatternedTemplate(0), rb::kUser) + 1)},
        {rb::kFillLength1, 2, 10},
        {rb::kSegLength1, 2, 10}},
       {{80, payload10}}},
  };

  // Length 333 matches none of the fixed answer lengths, so the -1 cases prove the request's
  // length is kept.
  const CMsgNode request = PatternedTemplate(333);
  for (const auto& c : cases) {
    // The expected block starts as a full copy of the request, so every byte a case does not list
    // must come through unchanged.
    CMsgNode expected = request;
    for (const Field& f : c.fields) {
      if (f.width == 1) {
        expected.block[f.offset] = static_cast<uint8_t>(f.value);
      } else {
        PutLe16(expected, f.offset, f.value);
      }
    }
    for (const Bytes& b : c.bytes) std::memcpy(expected.block + b.offset, b.bytes.data(), b.bytes.size());
    expected.length = c.length < 0 ? request.length : static_cast<uint16_t>(c.length);

    CMsgNode link;
    CMsgNode separate;
    // The separate output starts as 0xEE bytes with length 599, so a builder must write the whole
    // block and its length, not just the listed fields.
    std::memset(separate.block, 0xEE, kBlockSize);
    separate.length = 599;
    // The builders must leave this link alone, which is checked after the comparison.
    separate.next = &link;
    ASSERT_TRUE(c.build(request, &separate)) << c.name;
    // Building into the request itself must give the same bytes, so a builder may not read a
    // template field after overwriting it in the output.
    CMsgNode in_place = request;
    ASSERT_TRUE(c.build(in_place, &in_place)) << c.name;

    for (const CMsgNode* out : {&separate, &in_place}) {
      EXPECT_EQ(out->length, expected.length) << c.name;
      // kLStatus is in no field list, so each builder must keep the request's 0x8001.
      EXPECT_EQ(GetLe16(*out, rb::kLStatus), 0x8001) << c.name;
      for (size_t i = 0; i < kBlockSize; ++i) {
        ASSERT_EQ(out->block[i], expected.block[i]) << c.name << ", byte " << i;
      }
    }
    EXPECT_EQ(separate.next, &link) << c.name;
  }
}

TEST(RequestBlockTest, DataIndicationSplitsAbove260Bytes) {
  struct Case {
    size_t n;
    uint16_t first;
    uint16_t second;
    uint16_t offset2;
  };
  // Up to 260 payload bytes go into the first segment at 80 and the rest into a second at 340 = 80
  // + 260: 261 bytes give 260 and 1, and 520 fill both; with 0 or 260 bytes all second-segment
  // fields are zero.
  const Case cases[] = {{0, 0, 0, 0}, {260, 260, 0, 0}, {261, 260, 1, 340}, {520, 260, 260, 340}};
  const CMsgNode request = PatternedTemplate(90);
  for (const Case& c : cases) {
    const std::vector<uint8_t> payload = Pattern(c.n, 0x21);
    CMsgNode out;
    ASSERT_TRUE(BuildDataIndication(request, payload.data(), c.n, &out)) << c.n;
    // The block grows to 80 plus the payload, so 520 bytes give 600.
    EXPECT_EQ(out.length, c.n + 80) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kOffset1), 80) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kFillLength1), c.first) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kSegLength1), c.first) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kOffset2), c.offset2) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kFillLength2), c.second) << c.n;
    EXPECT_EQ(GetLe16(out, rb::kSegLength2), c.second) << c.n;
    EXPECT_EQ(std::vector<uint8_t>(out.block + 80, out.block + 80 + c.first),
              std::vector<uint8_t>(payload.begin(), payload.begin() + c.first))
        << c.n;
    // The second segment directly follows the first, so the payload reads in order from 80 through
    // the end of the second segment.
    EXPECT_EQ(std::vector<uint8_t>(out.block + 340, out.block + 340 + c.second),
              std::vector<uint8_t>(payload.begin() + c.first, payload.end()))
        << c.n;
  }
}

TEST(RequestBlockTest, PayloadsAbove520BytesAreRefusedUntouched) {
  const std::vector<uint8_t> payload = Pattern(521, 0x11);
  const CMsgNode request = PatternedTemplate(90);
  // A patterned output with an extra mark in the user data shows that a refusal writes nothing.
  CMsgNode out = PatternedTemplate(123);
  out.block[rb::kUserData] = 0xAB;
  const CMsgNode before = out;
  EXPECT_FALSE(BuildDataIndication(request, payload.data(), 521, &out));
  EXPECT_FALSE(BuildRepeatedJobIndication(request, payload.data(), 521, &out));
  // The module query answer takes exactly 127 bytes: 126 and 128 are both refused.
  EXPECT_FALSE(BuildModuleQueryAnswer(request, payload.data(), 126, &out));
  EXPECT_FALSE(BuildModuleQueryAnswer(request, payload.data(), 128, &out));
  EXPECT_EQ(out.length, before.length);
  EXPECT_EQ(std::memcmp(out.block, before.block, kBlockSize), 0);
}

TEST(RequestBlockTest, RepeatedJobIndicationKeepsOneSegmentOverASplitIndication) {
  const std::vector<uint8_t> first = Pattern(300, 0x01);
  CMsgNode last;
  // A 300-byte indication leaves a second segment of 40 bytes at 340, and it serves as the
  // template for the next answer.
  ASSERT_TRUE(BuildDataIndication(PatternedTemplate(90), first.data(), first.size(), &last));
  // 0xFFFF is the largest user word, so the increment has to wrap.
  PutLe16(last, rb::kUser, 0xFFFF);

  const std::vector<uint8_t> job = Pattern(400, 0x77);
  CMsgNode out;
  ASSERT_TRUE(BuildRepeatedJobIndication(last, job.data(), job.size(), &out));
  // The 400 bytes stay in one segment, although a data indication splits above 260; the length is
  // 80 + 400.
  EXPECT_EQ(out.length, 480);
  EXPECT_EQ(GetLe16(out, rb::kUser), 0);  // wraps
  EXPECT_EQ(GetLe16(out, rb::kFillLength1), 400);
  EXPECT_EQ(GetLe16(out, rb::kSegLength1), 400);
  EXPECT_EQ(std::memcmp(out.block + 80, job.data(), job.size()), 0);
  // The second-segment fields of the last indication stay as they were.
  EXPECT_EQ(GetLe16(out, rb::kOffset2), 340);
  EXPECT_EQ(GetLe16(out, rb::kSegLength2), 40);
}

TEST(RequestBlockTest, ByteHelpersStayInsideTheRange) {
  const uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56};
  // The helpers take a buffer, its size and an offset: a read that does not fit entirely gives 0,
  // and a write that does not fit entirely writes nothing.
  EXPECT_EQ(GetLe16(bytes, 4, 0), 0x1234);
  EXPECT_EQ(GetLe32(bytes, 4, 0), 0x56781234u);
  EXPECT_EQ(GetLe16(bytes, 4, 3), 0);  // would read byte 4
  EXPECT_EQ(GetLe32(bytes, 4, 1), 0u);
  EXPECT_EQ(GetU8(bytes, 4, 4), 0);
  uint8_t out[3] = {};
  // Offset 2 of a 3-byte buffer has room for one byte only, so not even the low byte is written
  // and out[2] stays 0.
  PutLe16(out, 3, 2, 0xFFFF);
  PutU8(out, 3, 3, 0xFF);
  EXPECT_EQ(out[2], 0);
  // Offset 1 fits both bytes, stored low byte first.
  PutLe16(out, 3, 1, 0xBEEF);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(out[2], 0xBE);
}

}  // namespace
