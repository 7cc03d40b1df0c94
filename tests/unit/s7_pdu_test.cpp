// scpcli's portable part: the S7 PDUs it sends and reads, and the request blocks it hands to the
// driver. The golden PDUs are the bytes an S7 server and its own client exchanged on loopback.
#include "tools/scpcli/s7_pdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scp/core/request_block.h"
#include "tools/scpcli/options.h"
#include "tools/scpcli/requests.h"

namespace {

using s7::Bytes;
using s7::Status;

// Parses spaced hex text; a parse failure is reported here, and the test goes on with whatever was
// parsed.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  EXPECT_TRUE(scpcli::ParseHexBytes(text, &bytes)) << text;
  return bytes;
}

TEST(S7PduTest, JobsMatchTheBytesOfAnotherS7Client) {
  // Pairs a PDU built here with the hex of the same job as another client sent it.
  struct Case {
    const char* name;
    Bytes built;
    const char* golden;
  };
  // The last case pushes each argument to a large value, with kMaxStart as the start, so a field
  // written too narrow or in the wrong byte order fails.
  const Case cases[] = {
      {"set-up communication, 480 bytes", s7::SetupCommunicationRequest(0, 480),
       "32 01 00 00 00 00 00 08 00 00 F0 00 00 01 00 01 01 E0"},
      {"read DB1 bytes 10..25", s7::ReadDbRequest(1, 1, 10, 16),
       "32 01 00 00 00 01 00 0E 00 00 04 01 12 0A 10 02 00 10 00 01 84 00 00 50"},
      {"read DB1 bytes 60..67", s7::ReadDbRequest(4, 1, 60, 8),
       "32 01 00 00 00 04 00 0E 00 00 04 01 12 0A 10 02 00 08 00 01 84 00 01 E0"},
      {"read DB7 bytes 0..3", s7::ReadDbRequest(3, 7, 0, 4),
       "32 01 00 00 00 03 00 0E 00 00 04 01 12 0A 10 02 00 04 00 07 84 00 00 00"},
      {"write 'AB' into DB1 from byte 2", s7::WriteDbRequest(2, 1, 2, {'A', 'B'}),
       "32 01 00 00 00 02 00 0E 00 06 05 01 12 0A 10 02 00 02 00 01 84 00 00 10 00 04 00 10 41 42"},
      {"large numbers", s7::ReadDbRequest(0xABCD, 0x1234, s7::kMaxStart, 0x0102),
       "32 01 00 00 AB CD 00 0E 00 00 04 01 12 0A 10 02 01 02 12 34 84 FF FF F8"},
  };
  // Comparing hex strings makes a failure print both PDUs readably.
  for (const Case& c : cases) EXPECT_EQ(scpcli::HexBytes(c.built), scpcli::HexBytes(Hex(c.golden))) << c.name;
}

TEST(S7PduTest, TheLargestJobsFillThePduExactly) {
  // MaxWriteCount gives the data size whose write job fills a 480-byte PDU exactly.
  Bytes data(s7::MaxWriteCount(480), 0x5A);
  EXPECT_EQ(s7::WriteDbRequest(1, 1, 0, data).size(), 480u);
  // The answer to the largest read: 12 header, 2 parameter, 4 item bytes and the data.
  EXPECT_EQ(12 + 2 + 4 + s7::MaxReadCount(480), 480u);
  // PDU lengths too small to hold even the fixed bytes give 0 instead of wrapping below zero.
  EXPECT_EQ(s7::MaxReadCount(18), 0u);
  EXPECT_EQ(s7::MaxWriteCount(20), 0u);
  // The item's length counts bits in 16 bits: 8191 bytes is the most it can say.
  EXPECT_EQ(s7::WriteDbRequest(1, 1, 0, Bytes(8191)).size(), 10u + 14 + 4 + 8191);
  EXPECT_TRUE(s7::WriteDbRequest(1, 1, 0, Bytes(8192)).empty());
}

// These answers also serve the cut test below.
const char* kSetupAnswer = "32 03 00 00 00 00 00 08 00 00 00 00 F0 00 00 01 00 01 01 E0";
const char* kReadAnswer =
    "32 03 00 00 00 01 00 02 00 14 00 00 04 01 FF 04 00 80 "
    "4F 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19";
const char* kWriteAnswer = "32 03 00 00 00 02 00 02 00 01 00 00 05 01 FF";

TEST(S7PduTest, ReadsTheAnswersOfAnS7Server) {
  Bytes setup = Hex(kSetupAnswer);
  // The last argument is the reference the answer must carry; the agreed PDU length comes back in
  // pdu_length.
  s7::Answer a = s7::ParseSetupCommunicationAnswer(setup.data(), setup.size(), 0);
  EXPECT_EQ(a.status, Status::kOk);
  EXPECT_EQ(a.pdu_length, 480);

  Bytes read = Hex(kReadAnswer);
  // Checked against reference 1 and the 16 bytes asked for.
  a = s7::ParseReadAnswer(read.data(), read.size(), 1, 16);
  EXPECT_EQ(a.status, Status::kOk) << s7::Describe(a);
  EXPECT_EQ(scpcli::HexBytes(a.data), "4F 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19");

  Bytes odd = Hex("32 03 00 00 00 05 00 02 00 07 00 00 04 01 FF 04 00 18 42 4F 20");
  // An odd count of 3 bytes parses without a fill byte; the next answer adds a trailing zero after
  // the item, and the parser keeps only the 3 bytes asked for.
  a = s7::ParseReadAnswer(odd.data(), odd.size(), 5, 3);
  EXPECT_EQ(a.status, Status::kOk) << s7::Describe(a);
  EXPECT_EQ(scpcli::HexBytes(a.data), "42 4F 20");

  Bytes odd_filled = Hex("32 03 00 00 00 05 00 02 00 08 00 00 04 01 FF 04 00 18 42 4F 20 00");
  a = s7::ParseReadAnswer(odd_filled.data(), odd_filled.size(), 5, 3);
  EXPECT_EQ(a.status, Status::kOk) << s7::Describe(a);
  EXPECT_EQ(a.data.size(), 3u);

  // An item with another transport size also yields its bytes.
  Bytes octets = Hex("32 03 00 00 00 05 00 02 00 06 00 00 04 01 FF 09 00 02 AA BB");
  a = s7::ParseReadAnswer(octets.data(), octets.size(), 5, 2);
  EXPECT_EQ(a.status, Status::kOk) << s7::Describe(a);
  EXPECT_EQ(scpcli::HexBytes(a.data), "AA BB");

  Bytes write = Hex(kWriteAnswer);
  EXPECT_EQ(s7::ParseWriteAnswer(write.data(), write.size(), 2).status, Status::kOk);
}

TEST(S7PduTest, RefusalsAndStrangeAnswersAreToldApart) {
  // Selects which parser a case runs.
  enum Parser { kSetup, kRead, kWrite };
  struct Case {
    const char* name;
    Parser parser;
    const char* bytes;
    Status status;
    const char* words;  // part of Describe()
  };
  // The cases tell a PLC refusal (kItemError, kPlcError) from answers that belong to another job
  // (kWrongReference, kWrongFunction, kNotAnAnswer) and from broken bytes (kMalformed); the two
  // length cases show that the announced lengths must match the bytes that follow exactly, neither
  // fewer nor more.
  const Case cases[] = {
      {"data block missing", kRead, "32 03 00 00 00 04 00 02 00 04 00 00 04 01 0A 00 00 04",
       Status::kItemError, "return code 0x0A (the object does not exist)"},
      {"address out of range", kRead, "32 03 00 00 00 04 00 02 00 04 00 00 04 01 05 00 00 04",
       Status::kItemError, "0x05 (the address is out of range)"},
      {"write refused", kWrite, "32 03 00 00 00 02 00 02 00 01 00 00 05 01 03", Status::kItemError,
       "access to the object is not allowed"},
      {"unknown return code", kWrite, "32 03 00 00 00 02 00 02 00 01 00 00 05 01 42", Status::kItemError,
       "return code 0x42"},
      {"error in the header", kRead, "32 02 00 00 00 04 00 00 00 00 85 00", Status::kPlcError,
       "error class 0x85 (error in supplies), code 0x00"},
      {"unknown error class", kSetup, "32 02 00 00 00 00 00 00 00 00 99 04", Status::kPlcError,
       "error class 0x99, code 0x04"},
      {"stale answer", kRead, "32 03 00 00 00 07 00 02 00 05 00 00 04 01 FF 04 00 08 41",
       Status::kWrongReference, "reference 7 instead of 4"},
      {"answer of a write to a read", kRead, "32 03 00 00 00 04 00 02 00 01 00 00 05 01 FF",
       Status::kWrongFunction, "function 0x05 instead of 0x04"},
      {"a job instead of an answer", kWrite, "32 01 00 00 00 02 00 02 00 01 05 01 FF", Status::kNotAnAnswer,
       "message type 0x01"},
      {"not an S7 PDU", kSetup, "33 03 00 00 00 00 00 08 00 00 00 00 F0 00 00 01 00 01 01 E0",
       Status::kMalformed, "0x32"},
      {"lengths that disagree", kWrite, "32 03 00 00 00 02 00 02 00 02 00 00 05 01 FF", Status::kMalformed,
       "announces 2 parameter and 2 data bytes, but 3 follow"},
      {"a byte behind the announced ones", kWrite, "32 03 00 00 00 02 00 02 00 01 00 00 05 01 FF 00",
       Status::kMalformed, "announces 2 parameter and 1 data bytes, but 4 follow"},
      {"fewer bytes than asked", kRead, "32 03 00 00 00 04 00 02 00 05 00 00 04 01 FF 04 00 08 41",
       Status::kMalformed, "1 bytes where 2 were asked for"},
      {"bit length not whole bytes", kRead, "32 03 00 00 00 04 00 02 00 06 00 00 04 01 FF 04 00 0F 41 42",
       Status::kMalformed, "transport size 0x04"},
      {"item longer than the data", kRead, "32 03 00 00 00 04 00 02 00 05 00 00 04 01 FF 09 00 02 41",
       Status::kMalformed, "a data item of 2 bytes in 5 data bytes"},
      {"two items", kRead, "32 03 00 00 00 04 00 02 00 06 00 00 04 02 FF 09 00 02 41 42", Status::kMalformed,
       "not one item"},
      {"PDU length 0", kSetup, "32 03 00 00 00 00 00 08 00 00 00 00 F0 00 00 01 00 01 00 00",
       Status::kMalformed, "PDU length of 0"},
  };
  for (const Case& c : cases) {
    Bytes b = Hex(c.bytes);
    // Setup answers are parsed with 0, reads with reference 4 and count 2, writes with reference
    // 2, so the stale answer with 7 and the short one with one byte fail on these expectations.
    s7::Answer a = c.parser == kSetup  ? s7::ParseSetupCommunicationAnswer(b.data(), b.size(), 0)
                   : c.parser == kRead ? s7::ParseReadAnswer(b.data(), b.size(), 4, 2)
                                       : s7::ParseWriteAnswer(b.data(), b.size(), 2);
    // Each case needs the exact status, and Describe must contain the words, so the message names
    // what went wrong.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << s7::Describe(a);
    EXPECT_NE(s7::Describe(a).find(c.words), std::string::npos) << c.name << ": " << s7::Describe(a);
  }
}

TEST(S7PduTest, NoCutOfAnAnswerPassesOrReadsPastIt) {
  // Every prefix of each golden answer, from empty to one byte short, must be rejected by all
  // three parsers, not only by the matching one.
  for (const char* golden : {kSetupAnswer, kReadAnswer, kWriteAnswer}) {
    Bytes whole = Hex(golden);
    for (size_t n = 0; n < whole.size(); ++n) {
      // A copy of exactly n bytes, so that the sanitizer sees any read past it.
      Bytes cut(whole.begin(), whole.begin() + n);
      // Empty input comes as a null pointer, so each parser must check the size before touching
      // the data.
      const uint8_t* p = n == 0 ? nullptr : cut.data();
      EXPECT_NE(s7::ParseSetupCommunicationAnswer(p, n, 0).status, Status::kOk) << golden << " cut to " << n;
      EXPECT_NE(s7::ParseReadAnswer(p, n, 1, 16).status, Status::kOk) << golden << " cut to " << n;
      EXPECT_NE(s7::ParseWriteAnswer(p, n, 2).status, Status::kOk) << golden << " cut to " << n;
    }
  }
}

// The blocks scpcli sends are of the request kinds the driver acts on.
TEST(ScpcliRequestsTest, BlocksClassifyAsTheDriverExpects) {
  Bytes job = s7::ReadDbRequest(1, 1, 0, 16);
  CMsgNode data;
  // DataRequest wraps the job in a block for connection 3 and returns false when the job does not
  // fit.
  ASSERT_TRUE(scpcli::DataRequest(3, job.data(), job.size(), &data));
  struct Case {
    const char* name;
    CMsgNode block;
    uint8_t kind;
    uint16_t length;
  };
  // The station query is 80 + 242 long, leaving room for the 242 bytes the station answer writes
  // from offset 80; the connect block is 100 long for its 20 parameter bytes.
  const Case cases[] = {
      {"station query, room for the answer", scpcli::StationQuery(), kKindStationQuery, 80 + 242},
      {"record query", scpcli::RecordQuery(), kKindRecordQuery, 80},
      {"open", scpcli::OpenRequest(), kKindOpen, 80},
      {"connect", scpcli::ConnectRequest(3, {}), kKindConnect, 100},
      {"data with reply", data, kKindDataWithReply, static_cast<uint16_t>(80 + job.size())},
      {"disconnect", scpcli::DisconnectRequest(3), kKindDisconnect, 80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.block.Classify(), c.kind) << c.name;
    EXPECT_EQ(c.block.length, c.length) << c.name;
  }
  EXPECT_EQ(scpcli::ConnectionOf(data), 3);
  // The job is stored from offset 80 up to the block's length.
  EXPECT_EQ(Bytes(data.block + 80, data.block + data.length), job);
  // 521 bytes exceed the 520 a block holds behind its 80-byte head, so the request is refused.
  EXPECT_FALSE(scpcli::DataRequest(3, Bytes(521).data(), 521, &data));
}

TEST(ScpcliRequestsTest, ConnectRequestCarriesTheConnectionParameters) {
  scpcli::ConnectionParams params;
  params.plc_address = 5;
  params.rack = 1;
  params.slot = 3;
  CMsgNode connect = scpcli::ConnectRequest(2, params);
  EXPECT_EQ(scpcli::ConnectionOf(connect), 2);
  // The twenty parameter bytes start at 80 and carry plc_address, rack and slot as set here (5, 1,
  // 3); kOffset1 and kSegLength1 describe that same segment.
  EXPECT_EQ(scpcli::HexBytes(Bytes(connect.block + 80, connect.block + 100)),
            "05 00 01 03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(GetLe16(connect, rb::kSegLength1), 20);
  EXPECT_EQ(GetLe16(connect, rb::kOffset1), 80);
}

// The answers as the driver's own builders make them.
TEST(ScpcliRequestsTest, ReadsTheDriversAnswers) {
  CMsgNode open = scpcli::OpenRequest();
  CMsgNode connect = scpcli::ConnectRequest(4, {});
  Bytes job = s7::ReadDbRequest(1, 1, 0, 4);
  CMsgNode data;
  ASSERT_TRUE(scpcli::DataRequest(4, job.data(), job.size(), &data));
  CMsgNode out;

  BuildOpenConfirmation(open, 4, &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kOpenConfirmation);
  EXPECT_EQ(scpcli::ConnectionOf(out), 4);
  // BuildAcceptedConfirmation writes the same fields for both requests, so KindOf must tell
  // connect and send confirmations apart by what the answer keeps from its request.
  BuildAcceptedConfirmation(connect, &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kConnectConfirmation);
  BuildAcceptedConfirmation(data, &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kSendConfirmation);
  BuildDisconnectConfirmation(scpcli::DisconnectRequest(4), &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kDisconnectConfirmation);
  BuildAbortIndication(data, &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kAbort);
  BuildModuleUnreachableAnswer(scpcli::RecordQuery(), &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kUnreachable);

  BuildStationAnswer(scpcli::StationQuery(), 0x2A, &out);
  EXPECT_EQ(scpcli::KindOf(out), scpcli::AnswerKind::kLocalData);
  uint8_t station = 0;
  ASSERT_TRUE(scpcli::StationByte(out, &station));
  EXPECT_EQ(station, 0x2A);
  // The answer is as long as its request: a query without room for user data gets none back.
  BuildStationAnswer(scpcli::RecordQuery(), 0x2A, &out);
  // RecordQuery() is 80 long, so its station answer is too, and StationByte finds no user data to
  // read.
  EXPECT_FALSE(scpcli::StationByte(out, &station));

  uint8_t record[127];
  for (int i = 0; i < 127; ++i) record[i] = static_cast<uint8_t>(0x80 + i);
  ASSERT_TRUE(BuildModuleQueryAnswer(scpcli::RecordQuery(), record, sizeof record, &out));
  Bytes got;
  ASSERT_TRUE(scpcli::RecordBytes(out, &got));
  EXPECT_EQ(got, Bytes(record, record + 127));
  // 200 falls short of the 207 the record answer had, 80 plus 127, so RecordBytes refuses it.
  out.length = 200;
  EXPECT_FALSE(scpcli::RecordBytes(out, &got));
}

TEST(ScpcliRequestsTest, IndicationPayloadJoinsBothSegments) {
  CMsgNode data;
  Bytes job = s7::ReadDbRequest(1, 1, 0, 4);
  ASSERT_TRUE(scpcli::DataRequest(1, job.data(), job.size(), &data));
  // The sizes cover an empty payload, one segment, a full first segment, one byte into the second,
  // and both full.
  for (size_t n : {size_t{0}, size_t{20}, size_t{260}, size_t{261}, size_t{520}}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    CMsgNode indication;
    ASSERT_TRUE(BuildDataIndication(data, payload.data(), n, &indication));
    EXPECT_EQ(scpcli::KindOf(indication), scpcli::AnswerKind::kDataIndication);
    Bytes got;
    ASSERT_TRUE(scpcli::IndicationPayload(indication, &got)) << n;
    EXPECT_EQ(got, payload) << n;
  }
  // Segment fields that point past the block's length are refused.
  CMsgNode indication;
  // 300 bytes give 260 at 80 and 40 at 340, so the block length is 380.
  Bytes payload(300, 1);
  ASSERT_TRUE(BuildDataIndication(data, payload.data(), payload.size(), &indication));
  Bytes got;
  // 340 + 41 = 381 ends past the length of 380.
  PutLe16(indication, rb::kSegLength2, 41);
  EXPECT_FALSE(scpcli::IndicationPayload(indication, &got));
  PutLe16(indication, rb::kSegLength2, 40);
  // An offset of 70 points into the 80-byte head.
  PutLe16(indication, rb::kOffset1, 70);
  EXPECT_FALSE(scpcli::IndicationPayload(indication, &got));
  PutLe16(indication, rb::kOffset1, 80);
  // A length of 379 cuts off the last payload byte.
  indication.length = 379;
  EXPECT_FALSE(scpcli::IndicationPayload(indication, &got));
}

TEST(ScpcliOptionsTest, CommandLines) {
  // Each case gives the arguments, whether parsing succeeds, and a fragment its error message must
  // contain.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* error;  // part of the message when !ok
  };
  // Values come as separate arguments or after '=', numbers may be hex with 0x, global options
  // such as --dll and --no-window may precede the command, and only one command is allowed.
  const Case cases[] = {
      {{"read", "--db", "1", "--start", "4", "--count", "16"}, true, ""},
      {{"--dll=x.dll", "watch", "--db=2", "--count=0x10", "--interval", "0"}, true, ""},
      {{"write", "--db", "1", "--hex", "48 45 4c"}, true, ""},
      {{"station", "-v"}, true, ""},
      {{"--no-window", "read", "--db", "1", "--count", "4"}, true, ""},
      {{"--version"}, true, ""},
      {{}, false, "no command"},
      {{"read", "--db", "1"}, false, "need --db and --count"},
      {{"write", "--db", "1"}, false, "--hex or --text"},
      {{"read", "--db", "0", "--count", "1"}, false, "--db wants"},
      {{"read", "--db", "1", "--count", "70000"}, false, "--count wants"},
      {{"read", "--db", "1", "--count", "2", "--start", "2097152"}, false, "--start wants"},
      {{"write", "--db", "1", "--hex", "4"}, false, "--hex wants"},
      {{"station", "record"}, false, "one command at a time"},
      {{"station", "--frobnicate"}, false, "unknown option --frobnicate"},
      {{"read", "--db"}, false, "--db needs a value"},
  };
  for (const Case& c : cases) {
    scpcli::Options o;
    std::string error;
    EXPECT_EQ(scpcli::ParseOptions(c.args, scpcli::Lang::kEn, &o, &error), c.ok)
        << c.args.size() << " " << error;
    if (!c.ok) EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  scpcli::Options o;
  std::string error;
  // "0x10" for --start gives 16, and --text stores the bytes of its text as data.
  ASSERT_TRUE(scpcli::ParseOptions({"watch", "--db=2", "--start=0x10", "--count", "8", "--text", "HI"},
                                   scpcli::Lang::kEn, &o, &error));
  EXPECT_EQ(o.command, scpcli::Command::kWatch);
  EXPECT_EQ(o.db, 2);
  EXPECT_EQ(o.start, 16u);
  EXPECT_EQ(o.count, 8);
  EXPECT_EQ(o.data, Bytes({'H', 'I'}));
  // --no-window stays off unless given, and it is also accepted after the command.
  EXPECT_FALSE(o.no_window);
  scpcli::Options waiting;
  ASSERT_TRUE(scpcli::ParseOptions({"station", "--no-window"}, scpcli::Lang::kEn, &waiting, &error));
  EXPECT_TRUE(waiting.no_window);
}

// The language: --lang wins wherever it stands, else the user's UI language; the command line's
// own errors, the help and the PLC's refusals come in that language.
TEST(ScpcliOptionsTest, SpeaksTheChosenLanguage) {
  using scpcli::Lang;
  // --lang is found in either form and at any position; with no value behind it the result is
  // empty.
  EXPECT_EQ(scpcli::LangArgument({"read", "--lang", "zh", "--db", "1"}), "zh");
  EXPECT_EQ(scpcli::LangArgument({"--lang=en", "station"}), "en");
  EXPECT_EQ(scpcli::LangArgument({"station", "--lang"}), "");
  // An explicit language wins; only an empty one falls back to the second argument, true giving
  // kZh and false kEn.
  EXPECT_EQ(scpcli::ChooseLang("en", true), Lang::kEn);
  EXPECT_EQ(scpcli::ChooseLang("zh", false), Lang::kZh);
  EXPECT_EQ(scpcli::ChooseLang("", true), Lang::kZh);
  EXPECT_EQ(scpcli::ChooseLang("", false), Lang::kEn);

  std::string error;
  scpcli::Options bad_db;
  EXPECT_FALSE(scpcli::ParseOptions({"read", "--db", "0", "--count", "1"}, Lang::kZh, &bad_db, &error));
  // The Chinese message is compared whole, so its wording, quotation marks and punctuation are
  // fixed.
  EXPECT_EQ(error, "--db 需要数据块号 1..65535，而不是“0”");
  scpcli::Options unknown;
  EXPECT_FALSE(scpcli::ParseOptions({"station", "--frobnicate"}, Lang::kZh, &unknown, &error));
  EXPECT_EQ(error, "未知选项 --frobnicate");
  scpcli::Options o;
  ASSERT_TRUE(scpcli::ParseOptions({"station", "--lang", "zh"}, Lang::kZh, &o, &error)) << error;
  EXPECT_EQ(o.language, Lang::kZh);

  // The DLL name given is printed into the help, and the word list below checks that it is there.
  const std::string zh = scpcli::Usage("TalvoPDN64.dll", Lang::kZh);
  const std::string en = scpcli::Usage("TalvoPDN64.dll", Lang::kEn);
  EXPECT_EQ(zh.rfind("用法：scpcli", 0), 0u) << zh;
  EXPECT_EQ(en.rfind("usage: scpcli", 0), 0u) << en;
  // Both name every command and option.
  for (const char* word :
       {"register", "station",   "record",    "read ",       "write ", "watch ",        "doctor ",
        "--dll",    "--device",  "--timeout", "--no-window", "--mpi",  "--rack",        "--verbose",
        "--lang",   "--version", "--json",    "--no-search", "--fix",  "TalvoPDN64.dll"}) {
    // Each word must appear in the help of both languages.
    EXPECT_NE(zh.find(word), std::string::npos) << word;
    EXPECT_NE(en.find(word), std::string::npos) << word;
  }

  s7::Answer refused;
  refused.status = Status::kItemError;
  // Only the status and return code are set, and Describe builds the whole sentence from these
  // two.
  refused.return_code = 0x0A;
  EXPECT_EQ(s7::Describe(refused, Lang::kZh), "PLC 拒绝了访问：返回码 0x0A（对象不存在）");
  EXPECT_EQ(s7::Describe(refused, Lang::kEn),
            "the PLC refused the access: return code 0x0A (the object does not exist)");
}

TEST(ScpcliOptionsTest, HexDumpShowsAddressesBytesAndText) {
  Bytes bytes = {'H', 'E', 'L', 'L', 'O', 0x00, 0x7F, 0x20, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'};
  // 17 bytes from address 100 make one full line of 16 and a second line of one byte at 116.
  std::vector<std::string> lines = scpcli::HexDumpLines(bytes, 100);
  ASSERT_EQ(lines.size(), 2u);
  // 0x00 and 0x7F print as dots in the text column, while 0x20 stays a space.
  EXPECT_EQ(lines[0], "   100  48 45 4C 4C 4F 00 7F 20 41 42 43 44 45 46 47 48  HELLO.. ABCDEFGH");
  // 47 spaces pad the 15 missing byte columns of three characters each, 45, plus the two-space gap
  // before the text.
  EXPECT_EQ(lines[1], "   116  49" + std::string(47, ' ') + "I");
}

}  // namespace
