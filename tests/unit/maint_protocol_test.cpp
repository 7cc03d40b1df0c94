// Requests, address and serial encoding and the acceptance tests of the maintenance protocol.
#include "maintenance/core/maint_protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace maint {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies a fixed-size request array into a vector so it can be compared with a vector literal and
// printed byte by byte when a test fails.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Checks the two port constants and that the mode code, label and index lookups agree in both
// directions for all four modes, with each index one more than the last.
TEST(MaintProtocol, PortsAndModeTable) {
  EXPECT_EQ(kDiscoveryPort, 0x6328);
  EXPECT_EQ(kMaintenancePort, 0x6329);
  struct Row {
    uint8_t code;
    const char* label;
    int index;
  };
  const Row rows[] = {
      {0x11, "PPI从站", 0}, {0x22, "MPI从站", 1}, {0x33, "MPI主从站", 2}, {0x44, "PROFIBUS", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_NE(ModeLabel(r.code), nullptr);
    EXPECT_STREQ(ModeLabel(r.code), r.label);
    EXPECT_EQ(ModeIndexFromCode(r.code), r.index);
    EXPECT_EQ(ModeCodeFromIndex(r.index), r.code);
  }
  // Codes outside the table have no label and no index. 0x55 is among them, which is why the
  // patterned read reply below uses it as an unknown mode.
  for (uint8_t code : {0x00, 0x10, 0x55, 0xFF}) {
    EXPECT_EQ(ModeLabel(code), nullptr);
    EXPECT_FALSE(ModeIndexFromCode(code).has_value());
  }
  // Only indices 0 to 3 map back to a code, so -1 and 4 fall on either side of the range.
  for (int index : {-1, 4, 100}) EXPECT_FALSE(ModeCodeFromIndex(index).has_value());
}

// The three fixed requests are identical except for byte 6. Byte 3, 0x08, equals their total
// length of 8.
TEST(MaintProtocol, EightByteRequestsAreTheHeaderAlone) {
  EXPECT_EQ(ToBytes(BuildSearchRequest()), (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x67, 0x00}));
  EXPECT_EQ(ToBytes(BuildReadParametersRequest()), (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x52, 0x00}));
  EXPECT_EQ(ToBytes(BuildDiagnosisRequest()), (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x44, 0x00}));
}

// The length byte 0x17 is 23, made up of the 8 header bytes, 3 serial bytes and three 4-byte
// addresses. The serial and addresses follow the header in that order, most significant byte
// first.
TEST(MaintProtocol, SetIpRequestWithTheDialogsInitialValues) {
  const auto r = BuildSetIpRequest("000258", ParseDottedAddress("192.168.1.188"),
                                   ParseDottedAddress("255.255.255.0"), ParseDottedAddress("192.168.1.1"));
  EXPECT_EQ(ToBytes(r), (Bytes{0x00, 0xFF, 0x00, 0x17, 0x00, 0x42, 0x50, 0x00,  // header
                               0x00, 0x01, 0x02,                                // serial 258
                               0xC0, 0xA8, 0x01, 0xBC,                          // 192.168.1.188
                               0xFF, 0xFF, 0xFF, 0x00,                          // 255.255.255.0
                               0xC0, 0xA8, 0x01, 0x01}));                       // 192.168.1.1
}

// The serial text is read as decimal digits until the first non-digit. Only its low 24 bits go
// out, big-endian, at bytes 8 to 10 of the set-IP request.
TEST(MaintProtocol, SerialNumberTextToThreeBytes) {
  struct Case {
    const char* text;
    uint32_t value;
    Bytes bytes;
  };
  // For example, 258 is 0x000102, so the bytes are 00 01 02. 16777216 is 0x1000000, whose low 24
  // bits are all zero.
  const Case cases[] = {
      {"000258", 258, {0x00, 0x01, 0x02}},
      {"16777215", 16777215, {0xFF, 0xFF, 0xFF}},
      {"1000000", 1000000, {0x0F, 0x42, 0x40}},
      {"12a34", 12, {0x00, 0x00, 0x0C}},  // stops at the first non-digit
      {" 12", 0, {0x00, 0x00, 0x00}},     // no leading blank is skipped
      {"", 0, {0x00, 0x00, 0x00}},
      {"16777216", 0, {0x00, 0x00, 0x00}},            // only the low 24 bits travel
      {"99999999999", 0x76E7FF, {0x76, 0xE7, 0xFF}},  // 0x174876E7FF: its low 24 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SerialFromText(c.text), c.value);
    // Zero addresses are used because only the serial bytes at offsets 8 to 10 are compared.
    const auto r = BuildSetIpRequest(c.text, Ipv4{}, Ipv4{}, Ipv4{});
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 11), c.bytes);
  }
}

// Each part may be decimal, 0x-prefixed hexadecimal or 0-prefixed octal, and the last part fills
// all the bytes that are left. A part that does not fit its width, an empty part, a sign, or a
// stray character rejects the whole text and yields kAddressNone.
TEST(MaintProtocol, DottedAddressParsesLikeTheSocketsInterface) {
  struct Case {
    const char* text;
    Ipv4 bytes;
  };
  const Ipv4 none = kAddressNone;
  // 3232235964 is 0xC0A801BC, giving 192.168.1.188. In "1.2.65535" the last part covers two bytes,
  // so 65535 becomes 255.255, while 65536 no longer fits.
  const Case cases[] = {
      {"192.168.1.188", {192, 168, 1, 188}},
      {"255.255.255.0", {255, 255, 255, 0}},
      {"0.1.2.3", {0, 1, 2, 3}},
      {"10.0.0.0", {10, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"1.2.3", {1, 2, 0, 3}},             // last number fills 16 bits
      {"10.1", {10, 0, 0, 1}},             // ... or 24 bits
      {"3232235964", {192, 168, 1, 188}},  // ... or all 32
      {"1.2.65535", {1, 2, 255, 255}},
      {"0x7f.1", {127, 0, 0, 1}},          // hexadecimal
      {"010.0.0.1", {8, 0, 0, 1}},         // octal
      {"1.2.3.4 trailing", {1, 2, 3, 4}},  // white space ends the address
      {"", none},
      {"256.1.1.1", none},
      {"1.2.3.256", none},
      {"1.2.65536", none},
      {"4294967296", none},
      {"1.2.3.4.5", none},
      {"1..2.3", none},
      {"1.2.3.4.", none},
      {".1.2.3", none},
      {" 1.2.3.4", none},
      {"1.2.3.4x", none},
      {"08.1.1.1", none},  // 8 is no octal digit
      {"0x", none},
      {"a.b.c.d", none},
      {"-1.2.3.4", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDottedAddress(c.text), c.bytes);
  }
  // The length is passed explicitly so that the embedded NUL reaches the parser, and the parser
  // stops there just as it does at white space.
  EXPECT_EQ(ParseDottedAddress(std::string("1.2.3.4\0junk", 12)), (Ipv4{1, 2, 3, 4}));
}

// Only a first byte of zero is refused. Unparsable text becomes all-ones, which starts with 0xFF,
// so it passes the check.
TEST(MaintProtocol, SetIpRefusesAnAddressStartingWithZero) {
  EXPECT_TRUE(IsRefusedModuleAddress(ParseDottedAddress("0.1.2.3")));
  EXPECT_FALSE(IsRefusedModuleAddress(ParseDottedAddress("10.0.0.0")));
  EXPECT_FALSE(IsRefusedModuleAddress(ParseDottedAddress("not an address")));  // FF FF FF FF goes out
}

// A read reply whose every byte differs from its neighbours, so a misplaced copy shows.
Bytes PatternedReadReply(size_t size) {
  // Each byte is i*7+3 mod 256, so neighbouring bytes differ by 7 and a copy shifted by one
  // position cannot match.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  // These header bytes make the block look like a read reply, with the big-endian length at bytes
  // 2 and 3 equal to the real size. For example, a size of 120 gives 00 78.
  b[0] = 0xFF;
  b[1] = 0x00;
  b[2] = static_cast<uint8_t>(size >> 8);
  b[3] = static_cast<uint8_t>(size);
  b[5] = 'B';
  b[6] = 'R';
  // Byte 13 is set to 0x55, a code with no mode, so the tests can see whether an invalid mode
  // index leaves the reply's mode untouched.
  b[13] = 0x55;
  return b;
}

// Edits that differ from the patterned reply at every written offset, so each overwrite shows up
// in the comparison.
ParameterEdits SampleEdits() {
  ParameterEdits e;
  e.station = 2;
  e.highest = 126;
  e.retries = 8;
  e.gap_factor = 100;
  e.mode_index = 2;
  e.ip = {192, 168, 1, 188};
  e.mask = {255, 255, 255, 0};
  e.gateway = {192, 168, 1, 1};
  e.port = 102;
  e.target_plc = 2;
  return e;
}

// Every byte the edits do not own must come through unchanged from the reply. The header is
// replaced, with byte 3 set to 0x64, that is 100.
TEST(MaintProtocol, WriteRequestOverwritesTheEditedFieldsAndCarriesTheRest) {
  const Bytes reply = PatternedReadReply(120);
  const auto w = BuildWriteRequest(reply.data(), reply.size(), SampleEdits());

  // Station, highest, retries and gap factor land at bytes 8 to 11 in that order, one byte each.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 8), (Bytes{0x00, 0xFF, 0x00, 0x64, 0x00, 0x42, 0x42, 0x00}));
  EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 12), (Bytes{2, 126, 8, 100}));
  EXPECT_EQ(w[13], 0x33);
  EXPECT_EQ(Bytes(w.begin() + 44, w.begin() + 56),
            (Bytes{0xC0, 0xA8, 0x01, 0xBC, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01}));
  // The port is written little-endian at bytes 64 and 65, so 102 becomes 66 00. The target PLC
  // follows at byte 66. Mode index 2 was written as 0x33 at byte 13.
  EXPECT_EQ(Bytes(w.begin() + 64, w.begin() + 67), (Bytes{0x66, 0x00, 0x02}));

  // These are the offsets the builder overwrites; every other index below kWriteRequestSize is
  // compared with the reply.
  std::set<size_t> written = {8, 9, 10, 11, 13, 64, 65, 66};
  for (size_t i = 0; i < 8; ++i) written.insert(i);
  for (size_t i = 44; i < 56; ++i) written.insert(i);
  for (size_t i = 0; i < kWriteRequestSize; ++i) {
    if (written.count(i) == 0) EXPECT_EQ(w[i], reply[i]) << "byte " << i;
  }
}

// Port and station are narrowed by truncation. 65536+502 keeps its low 16 bits, 502, which is F6
// 01, and 256+5 keeps 5. A mode index with no code leaves byte 13 as read.
TEST(MaintProtocol, WriteRequestNarrowsValuesAndKeepsAnUnknownMode) {
  struct Case {
    const char* what;
    unsigned port;
    unsigned station;
    int mode_index;
    Bytes port_bytes;
    uint8_t station_byte;
    uint8_t mode_byte;
  };
  const Case cases[] = {
      {"port 102", 102, 0, 0, {0x66, 0x00}, 0, 0x11},
      {"port 502", 502, 126, 3, {0xF6, 0x01}, 126, 0x44},
      {"port above 65535", 65536 + 502, 256 + 5, 1, {0xF6, 0x01}, 5, 0x22},
      {"no selection", 0, 0, -1, {0x00, 0x00}, 0, 0x55},
      {"index 4", 0, 0, 4, {0x00, 0x00}, 0, 0x55},
  };
  const Bytes reply = PatternedReadReply(100);  // byte 13 reads 0x55
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParameterEdits e = SampleEdits();
    e.port = c.port;
    e.station = c.station;
    e.mode_index = c.mode_index;
    const auto w = BuildWriteRequest(reply.data(), reply.size(), e);
    EXPECT_EQ(Bytes(w.begin() + 64, w.begin() + 66), c.port_bytes);
    EXPECT_EQ(w[8], c.station_byte);
    EXPECT_EQ(w[13], c.mode_byte);
  }
}

// Bytes past the end of a short reply are zero, except the fields the edits write, which are still
// filled in.
TEST(MaintProtocol, WriteRequestFromAShortReplyIsZeroPadded) {
  const Bytes reply = PatternedReadReply(20);
  ParameterEdits e = SampleEdits();
  e.mode_index = -1;
  const auto w = BuildWriteRequest(reply.data(), reply.size(), e);
  EXPECT_EQ(Bytes(w.begin() + 12, w.begin() + 20), Bytes(reply.begin() + 12, reply.end()));
  EXPECT_EQ(w[13], 0x55);
  // These offsets lie just outside the edited address block (44 to 55) and port block (64 to 66),
  // or at the last byte, 99.
  for (size_t i : {20u, 43u, 56u, 63u, 67u, 99u}) EXPECT_EQ(w[i], 0) << "byte " << i;

  // With no reply at all, the unknown mode leaves byte 13 as zero, while edited fields such as the
  // target PLC at byte 66 are still written.
  const auto from_nothing = BuildWriteRequest(nullptr, 0, e);
  EXPECT_EQ(from_nothing[13], 0);
  EXPECT_EQ(from_nothing[12], 0);
  EXPECT_EQ(from_nothing[66], 2);
}

// Acceptance: one datagram, what each test says about it.
TEST(MaintProtocol, AcceptanceOfReplies) {
  struct Case {
    const char* what;
    Bytes data;
    bool module_record, set_ip_ack, write_ack, diagnosis;
  };
  // A diagnosis record needs a length field equal to its real size, here 0xCC = 204, and the 'B'
  // 'D' command bytes.
  Bytes diag = {0xFF, 0x00, 0x00, 0xCC, 0x00, 'B', 'D', 0x00};
  diag.resize(204, 0x00);
  Bytes diag_wrong_length = diag;
  diag_wrong_length[3] = 0xCD;
  Bytes diag_wrong_command = diag;
  diag_wrong_command[6] = 'd';
  // A module record is recognised only by its size and length field, 54 = 0x36. The header and
  // command bytes are not checked, as the next case shows.
  Bytes module(54, 0x00);
  module[3] = 0x36;
  Bytes module_odd_header = module;
  module_odd_header[0] = 0x12;
  module_odd_header[6] = 'x';
  // The set-IP and write acks must be exactly 8 bytes. The set-IP ack ignores bytes 2, 4 and 7,
  // but a nonzero byte 2 rejects a write ack.
  const Case cases[] = {
      {"module record", module, true, false, false, false},
      {"module record, other header bytes arbitrary", module_odd_header, true, false, false, false},
      {"3 bytes", {0x00, 0x00, 0x00}, false, false, false, false},
      {"set-IP ack", {0xFF, 0x00, 0x00, 0x08, 0x00, 'B', 'P', 0x00}, false, true, false, false},
      {"set-IP ack, bytes 2, 4, 7 not tested",
       {0xFF, 0x00, 0x77, 0x08, 0x99, 'B', 'P', 0x99},
       false,
       true,
       false,
       false},
      {"set-IP ack of 9 bytes",
       {0xFF, 0x00, 0x00, 0x08, 0x00, 'B', 'P', 0x00, 0x00},
       false,
       false,
       false,
       false},
      {"set-IP ack, byte 1 wrong",
       {0xFF, 0x01, 0x00, 0x08, 0x00, 'B', 'P', 0x00},
       false,
       false,
       false,
       false},
      {"write ack", {0xFF, 0x00, 0x00, 0x08, 0x00, 'B', 'B', 0x00}, false, false, true, false},
      {"write ack, byte 2 wrong", {0xFF, 0x00, 0x01, 0x08, 0x00, 'B', 'B', 0x00}, false, false, false, false},
      {"write ack, byte 5 wrong", {0xFF, 0x00, 0x00, 0x08, 0x00, 'b', 'B', 0x00}, false, false, false, false},
      {"diagnosis record", diag, false, false, false, true},
      {"diagnosis, length disagrees", diag_wrong_length, false, false, false, false},
      {"diagnosis, wrong command", diag_wrong_command, false, false, false, false},
      {"length 6 in 6 bytes", {0xFF, 0x00, 0x00, 0x06, 0x00, 'B'}, false, false, false, false},
      {"empty", {}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsModuleRecord(c.data.data(), c.data.size()), c.module_record);
    EXPECT_EQ(IsSetIpAck(c.data.data(), c.data.size()), c.set_ip_ack);
    EXPECT_EQ(IsWriteAck(c.data.data(), c.data.size()), c.write_ack);
    EXPECT_EQ(IsDiagnosisRecord(c.data.data(), c.data.size()), c.diagnosis);
  }
}

// A length field that disagrees with the datagram size is ignored. A matching 8-byte datagram that
// is not a write ack is kOtherEightBytes rather than a read block, even with the read command
// bytes.
TEST(MaintProtocol, ClassifyParameterReply) {
  struct Case {
    const char* what;
    Bytes data;
    ParameterReply expected;
  };
  const Bytes read_reply = PatternedReadReply(100);
  Bytes bad_header = read_reply;
  bad_header[6] = 'D';
  Bytes short_count = read_reply;
  short_count.pop_back();
  // The smallest datagram taken as a read block: 9 bytes, with 9 in the length field.
  const Bytes nine = {0xFF, 0x00, 0x00, 0x09, 0x00, 'B', 'R', 0x00, 0x00};
  const Case cases[] = {
      {"read reply", read_reply, ParameterReply::kReadWithHeader},
      {"read reply, wrong command", bad_header, ParameterReply::kReadBadHeader},
      {"count disagrees with length", short_count, ParameterReply::kIgnore},
      {"9 bytes", nine, ParameterReply::kReadWithHeader},
      {"write ack", {0xFF, 0x00, 0x00, 0x08, 0x00, 'B', 'B', 0x00}, ParameterReply::kWriteAck},
      {"8-byte read reply is no block",
       {0xFF, 0x00, 0x00, 0x08, 0x00, 'B', 'R', 0x00},
       ParameterReply::kOtherEightBytes},
      {"8 bytes whose length says 9",
       {0xFF, 0x00, 0x00, 0x09, 0x00, 'B', 'B', 0x00},
       ParameterReply::kOtherEightBytes},
      {"7 bytes", {0xFF, 0x00, 0x00, 0x07, 0x00, 'B', 'R'}, ParameterReply::kIgnore},
      {"empty", {}, ParameterReply::kIgnore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyParameterReply(c.data.data(), c.data.size()), c.expected);
  }
}

// 0x8010 read as a signed 16-bit number is -32752, so it never equals the size of 32784. 0x7FF0 is
// 32752 and stays positive.
TEST(MaintProtocol, CountIsComparedAsSigned16Bit) {
  // 0x8010 bytes with 0x8010 in the length field: the count reads negative and matches nothing.
  Bytes big(0x8010, 0x00);
  big[0] = 0xFF;
  big[2] = 0x80;
  big[3] = 0x10;
  big[5] = 'B';
  big[6] = 'R';
  // The same length rule applies to the parameter classifier and to the diagnosis test, so both
  // reject this datagram.
  EXPECT_EQ(ClassifyParameterReply(big.data(), big.size()), ParameterReply::kIgnore);
  big[6] = 'D';
  EXPECT_FALSE(IsDiagnosisRecord(big.data(), big.size()));
  // Just below the sign bit the same datagram is taken.
  big.resize(0x7FF0);
  big[2] = 0x7F;
  big[3] = 0xF0;
  EXPECT_TRUE(IsDiagnosisRecord(big.data(), big.size()));
}

}  // namespace
}  // namespace maint
