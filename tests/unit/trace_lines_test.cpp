/*
 * Tests the text forms of trace output and the splitter that rebuilds trace lines from a byte
 * stream. The dump functions print the 80-byte fixed part of a request block as named hex fields,
 * then the user data as "XX " pairs. The printed length decides which bytes count: bytes at or
 * beyond it read as zero. The buffer size given bounds every read. Line builders format handles,
 * window handles and message ids, and cut overlong device names to fit fixed line buffers.
 * TraceLineSplitter takes reads of any size from a NUL-separated stream and gives back whole
 * lines, keeping the unfinished tail pending.
 */
#include "runtime/core/trace_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The field list of an all-zero block whose l_status holds the bytes 01 80.
const std::string kZeroFieldsNegativeStatus =
    "rb2_header.reserved=00010000,length=00,user=0000,rb_type=00,priority=00,reserved_1=00,"
    "reserved_2=0000,subsystem=40,opcode=06,response=0001,fill_length_1=0000,reserved_3=00,"
    "seg_length_1=0000,offset_1=0000,reserved_4=0000,fill_length_2=0000,reserved_5=00,"
    "seg_length_2=0000,.offset_2=0000,reserved_6=0000,application_block.opcode=00,subsystem=00,"
    "id=0000,service=0000,loc_add.station=00,loc_add.segment=00,ssap=00,.dsap=00,rem_add.station=00,"
    "rem_add.segment=00,serv_class=0000,receive_l_sdu.buffer_prt=00000000,receive_l_sdu.length=00,"
    "reserved1=00,reserved2=00,send_l_sdu.buffer_prt=00000000,send_l_sdu.length=00,.l_status=FFFF8001,"
    "reserved3=00000000,//reserved=000000000000000000000000,//reference=0000,//user_data= ";

// The 82-byte data request of the send example: word 0 = 1, subsystem 0x40, opcode 6, response 1,
// l_status bytes 01 80, user data 32 07.
std::vector<uint8_t> ExampleDataRequest() {
  // Offsets match the fields in the dump: 12 is subsystem, 13 is opcode, 14 is the low byte of
  // response, 60..61 is l_status, and user data starts at 80.
  std::vector<uint8_t> block(82, 0);
  block[0] = 0x01;
  block[12] = 0x40;
  block[13] = 0x06;
  block[14] = 0x01;
  block[60] = 0x01;
  block[61] = 0x80;
  block[80] = 0x32;
  block[81] = 0x07;
  return block;
}

TEST(TraceDump, SendOfTheExampleDataRequestIsExact) {
  const std::vector<uint8_t> block = ExampleDataRequest();
  // With length 82, only bytes 80 and 81 are user data, so the dump ends with "32 07 ". l_status
  // 0x8001 is negative and prints widened as FFFF8001.
  EXPECT_EQ(TraceSendDump(3, 82, block.data(), block.size()),
            "Scp_send,Handle=3,Length=82,rb_Data= " + kZeroFieldsNegativeStatus + "32 07 ");

  // The same block in a zero-filled 600-byte queue node prints the same.
  uint8_t node[600] = {};
  std::copy(block.begin(), block.end(), node);
  // Bytes past the printed length are never shown, so a larger zero-filled buffer gives the same
  // text.
  EXPECT_EQ(TraceSendDump(3, 82, node, sizeof node), TraceSendDump(3, 82, block.data(), block.size()));
}

TEST(TraceDump, ReceiveFormCarriesTimeoutDataLenAndBufferLength) {
  std::vector<uint8_t> buffer(600, 0xEE);  // the caller's buffer: bytes past the delivered ones are stale
  const std::vector<uint8_t> block = ExampleDataRequest();
  std::copy(block.begin(), block.end(), buffer.begin());
  // Data_len, not Length, bounds what is printed: the 0xEE bytes beyond byte 82 do not appear,
  // although Length shows 600.
  EXPECT_EQ(TraceReceiveDump(7, 1000, 82, 600, buffer.data(), buffer.size()),
            "Scp_receive,Handle=7,Timeout=1000,Data_len=82,Length=600,rb_Data= " + kZeroFieldsNegativeStatus +
                "32 07 ");
  // A null buffer of size 0 still yields the full 64-character prefix; the fields after it read as
  // zero.
  EXPECT_EQ(TraceReceiveDump(0, 65535, 0, 0, nullptr, 0).substr(0, 64),
            "Scp_receive,Handle=0,Timeout=65535,Data_len=0,Length=0,rb_Data= ");
}

// Every byte of the fixed part holds its own offset, so each field shows where it was read from.
TEST(TraceDump, EachFieldReadsItsOffsetAndWidthLittleEndian) {
  std::vector<uint8_t> block(80);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  // Each field's digits name the bytes it came from. user=0605 is bytes 5 and 6 read
  // little-endian. The header's reserved field prints as two little-endian words (0100, 0302).
  // reserved3 and //reserved print in memory order.
  EXPECT_EQ(TraceSendDump(0, 80, block.data(), block.size()),
            "Scp_send,Handle=0,Length=80,rb_Data= "
            "rb2_header.reserved=01000302,length=04,user=0605,rb_type=07,priority=08,reserved_1=09,"
            "reserved_2=0B0A,subsystem=0C,opcode=0D,response=0F0E,fill_length_1=1110,reserved_3=12,"
            "seg_length_1=1413,offset_1=1615,reserved_4=1817,fill_length_2=1A19,reserved_5=1B,"
            "seg_length_2=1D1C,.offset_2=1F1E,reserved_6=2120,application_block.opcode=22,subsystem=23,"
            "id=2524,service=2726,loc_add.station=28,loc_add.segment=29,ssap=2A,.dsap=2B,"
            "rem_add.station=2C,rem_add.segment=2D,serv_class=2F2E,receive_l_sdu.buffer_prt=33323130,"
            "receive_l_sdu.length=34,reserved1=35,reserved2=36,send_l_sdu.buffer_prt=3A393837,"
            "send_l_sdu.length=3B,.l_status=3D3C,reserved3=3E3F4041,"
            "//reserved=42434445464748494A4B4C4D,//reference=4E4F,//user_data= ");
}

// service at 38, serv_class at 46 and l_status at 60 are signed and sign-extend to 32 bits when
// negative. For example, 0x8001 prints as FFFF8001, while 0x7FFF stays 7FFF. id and response stay
// four digits even with the top bit set.
TEST(TraceDump, SignedFieldsWidenWithTheirSignOthersKeepTheirDigits) {
  struct Case {
    size_t offset;
    uint8_t low, high;
    const char* expected;
  };
  const Case cases[] = {
      {38, 0x01, 0x80, ",service=FFFF8001,"},
      {38, 0xFF, 0x7F, ",service=7FFF,"},
      {46, 0xFE, 0xFF, ",serv_class=FFFFFFFE,"},
      {60, 0x00, 0x80, ",.l_status=FFFF8000,"},
      {36, 0x01, 0x80, ",id=8001,"},
      {14, 0xFF, 0xFF, ",response=FFFF,"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block(80, 0);
    block[c.offset] = c.low;
    block[c.offset + 1] = c.high;
    EXPECT_NE(TraceSendDump(1, 80, block.data(), block.size()).find(c.expected), std::string::npos)
        << c.expected;
  }
}

TEST(TraceDump, BytesAtOrBeyondThePrintedLengthReadAsZero) {
  const std::vector<uint8_t> ones(600, 0xFF);
  // With length 10, only bytes 0..9 are read: reserved_2 at 10..11 and everything after print as
  // zeros. No user data follows the fixed part.
  const std::string dump = TraceSendDump(2, 10, ones.data(), ones.size());
  EXPECT_NE(dump.find("rb2_header.reserved=FFFFFFFF,length=FF,user=FFFF,rb_type=FF,priority=FF,"
                      "reserved_1=FF,reserved_2=0000,subsystem=00,"),
            std::string::npos);
  EXPECT_NE(dump.find(",service=0000,"), std::string::npos);
  const std::string tail = "//reserved=000000000000000000000000,//reference=0000,//user_data= ";
  ASSERT_GE(dump.size(), tail.size());
  EXPECT_EQ(dump.substr(dump.size() - tail.size()), tail);

  // A field cut by the length keeps its low byte: user at 5..6 with length 6.
  EXPECT_NE(TraceSendDump(2, 6, ones.data(), ones.size()).find(",user=00FF,"), std::string::npos);
}

TEST(TraceDump, NeverReadsPastTheBytesItWasGiven) {
  // The caller claims 600 bytes but owns 82 (heap, so the sanitizer sees any stray read).
  const std::vector<uint8_t> example = ExampleDataRequest();
  auto owned = std::make_unique<uint8_t[]>(example.size());
  std::copy(example.begin(), example.end(), owned.get());
  // The length of 600 asks for more than the 82 bytes owned. Reads stop at 82 and the rest counts
  // as zero, so user data still has 520 entries: "32 07 " followed by 518 "00 ". The prefix is 38
  // characters long.
  const std::string dump = TraceSendDump(3, 600, owned.get(), example.size());
  EXPECT_EQ(dump.substr(0, 38), "Scp_send,Handle=3,Length=600,rb_Data= ");
  EXPECT_NE(dump.find("//user_data= 32 07 00 00 "), std::string::npos);
  EXPECT_EQ(dump.size(), 38 + kZeroFieldsNegativeStatus.size() + 520 * 3);
}

TEST(TraceDump, FullBlockPrintsAll520UserBytesAndFitsItsBuffer) {
  std::vector<uint8_t> block(600);
  // Multiplying by 7 makes neighbouring bytes differ, so a misplaced or skipped byte changes the
  // text.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string user_data;
  for (size_t i = 80; i < 600; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", block[i]);
    user_data += hex;
  }
  // 520 user bytes (600 - 80) at three characters each give 1560.
  ASSERT_EQ(user_data.size(), 1560u);
  // Lengths above 600 still print 520 user bytes, because the block holds 600. The 13 characters
  // checked before them are "//user_data= ". The whole dump must stay below kTraceDumpLine.
  for (uint16_t length : {uint16_t{600}, uint16_t{601}, uint16_t{65535}}) {
    const std::string dump = TraceSendDump(63, length, block.data(), block.size());
    ASSERT_GE(dump.size(), user_data.size());
    EXPECT_EQ(dump.substr(dump.size() - user_data.size()), user_data) << length;
    EXPECT_EQ(dump.substr(dump.size() - user_data.size() - 13, 13), "//user_data= ") << length;
    EXPECT_LT(dump.size(), kTraceDumpLine);
  }
  const std::string received = TraceReceiveDump(63, 0, 600, 600, block.data(), block.size());
  EXPECT_EQ(received.substr(received.size() - user_data.size()), user_data);
}

TEST(TraceLines, FixedAndNumericLines) {
  const struct {
    std::string actual;
    const char* expected;
  } cases[] = {
      {TraceCloseLine(3), "SCP_close: handle=3"},
      {TraceCloseLine(-2147483647 - 1), "SCP_close: handle=-2147483648"},
      {TraceGetErrnoLine(), "SCP_get_errno"},
      {TraceReceiveNotReadyLine(), "Receive data not ready."},
      {TraceExitInstanceLine(), "ExitInstance"},
      {TraceSetHWndMsgLine(64, 0x1234567890ABCDEFull, 0xC123),
       "SetSinecHWndMsg: handle=64, hwnd=-1867788817, msg_id= 49443"},
      {TraceSetHWndMsgLine(0, 0x30F2A, 0x400), "SetSinecHWndMsg: handle=0, hwnd=200490, msg_id= 1024"},
      {TraceSetHWndLine(5, 0xFFFFFFFF00030F2Aull), "SetSinecHWnd: handle=5, hwnd=200490"},
      {TraceSetHWndLine(-1, 0xFFFFFFFFull), "SetSinecHWnd: handle=-1, hwnd=-1"},
      {TraceOpenLine("TalvoPD(MPI)"), "SCP_open: TalvoPD(MPI)"},
      {TraceOpenWLine("TalvoPD(PROFIBUS)"), "SCP_openW: TalvoPD(PROFIBUS)"},
      {TraceOpenLine(nullptr), "SCP_open: (null)"},
      {TraceOpenLine(""), "SCP_open: "},
  };
  // Window handles print only their low 32 bits as a signed number: 0x90ABCDEF gives -1867788817,
  // and 0xFFFFFFFF gives -1. msg_id prints unsigned after a space, so 0xC123 gives 49443. A null
  // name prints "(null)".
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TraceLines, OverlongDeviceNamesAreCutToFillTheLineBuffer) {
  const struct {
    std::string (*make)(const char*);
    const char* prefix;
    size_t room;
  } lines[] = {{TraceOpenLine, "SCP_open: ", kTraceShortLine},
               {TraceOpenWLine, "SCP_openW: ", kTraceMediumLine}};
  for (const auto& l : lines) {
    const std::string prefix = l.prefix;
    // One byte of each buffer is kept for the terminator. With an 80-byte short line, "SCP_open: "
    // (10 characters) leaves 69 for the name.
    const size_t fits = l.room - 1 - prefix.size();  // 69 and 244
    for (size_t n : {fits - 1, fits, fits + 1, size_t{1000}}) {
      std::string name;
      for (size_t i = 0; i < n; ++i) name += static_cast<char>('A' + i % 26);
      const size_t kept = n < fits ? n : fits;
      EXPECT_EQ(l.make(name.c_str()), prefix + name.substr(0, kept)) << prefix << n;
    }
    // A name without its NUL is read no further than the characters that fit.
    auto unterminated = std::make_unique<char[]>(fits);
    // Exactly fits characters with no NUL, on the heap: reading one more would go past the
    // allocation.
    std::fill(unterminated.get(), unterminated.get() + fits, 'x');
    EXPECT_EQ(l.make(unterminated.get()), prefix + std::string(fits, 'x'));
  }
  // A 70-character name is cut to 69, giving 10 + 69 = 79 characters. The medium line gives 11 +
  // 244 = 255.
  EXPECT_EQ(TraceOpenLine(std::string(70, 'n').c_str()).size(), 79u);
  EXPECT_EQ(TraceOpenWLine(std::string(245, 'n').c_str()).size(), 255u);
}

TEST(TraceLineSplitter, ReassemblesLinesWhateverTheReadsReturn) {
  // Each NUL ends a line, so the double NUL yields an empty line. The trailing "ExitInst" has no
  // NUL and stays pending. Piece sizes 23 and 24 end reads right after the first NUL and after the
  // second.
  const std::string stream("SCP_open: TalvoPD(MPI)\0\0SCP_get_errno\0ExitInst", 46);
  const std::vector<std::string> expected = {"SCP_open: TalvoPD(MPI)", "", "SCP_get_errno"};
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{23}, size_t{24}, stream.size()}) {
    TraceLineSplitter splitter;
    std::vector<std::string> lines;
    for (size_t at = 0; at < stream.size(); at += piece) {
      for (std::string& line : splitter.Feed(stream.data() + at, std::min(piece, stream.size() - at)))
        lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, expected) << piece;
    EXPECT_EQ(splitter.Pending(), "ExitInst") << piece;
    // The literal's own NUL is fed too (5 bytes), which completes the pending line.
    EXPECT_EQ(splitter.Feed("ance", 5), std::vector<std::string>{"ExitInstance"}) << piece;
    EXPECT_EQ(splitter.Pending(), "");
  }
}

TEST(TraceLineSplitter, RunWithoutNulIsHandedOutAtTheBound) {
  TraceLineSplitter splitter;
  // A run longer than kMaxPending with no NUL is cut at the bound. The first kMaxPending
  // characters come out as a line and the last 10 stay pending. TakePending hands them out and
  // clears them.
  const std::string run(TraceLineSplitter::kMaxPending + 10, 'z');
  const std::vector<std::string> lines = splitter.Feed(run.data(), run.size());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), TraceLineSplitter::kMaxPending);
  EXPECT_EQ(splitter.TakePending(), std::string(10, 'z'));
  EXPECT_EQ(splitter.Pending(), "");
  EXPECT_TRUE(splitter.Feed(nullptr, 0).empty());
}

}  // namespace
