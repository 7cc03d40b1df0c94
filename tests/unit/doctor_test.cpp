// scpcli doctor's portable part: the system status list reads it sends and parses (golden bytes
// of an S7 server's answers, recorded on loopback), and the report: exit code, table, advice, JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/scpcli/doctor/report.h"
#include "tools/scpcli/options.h"
#include "tools/scpcli/s7_pdu.h"

namespace {

using s7::Bytes;
using s7::Status;

// Parses spaced hex into bytes; a parse failure is recorded as a non-fatal failure that names the
// text, and the test goes on with the returned bytes.
Bytes Hex(const std::string& text) {
  Bytes bytes;
  EXPECT_TRUE(scpcli::ParseHexBytes(text, &bytes)) << text;
  return bytes;
}

// SZL 0x0011 (module identification) and 0x0424 (operating mode), references 2 and 4.
const char* const kSzl0011 =
    "32 07 00 00 00 02 00 0C 00 7C 00 01 12 08 12 84 01 00 00 00 00 00 FF 09 00 78 00 11 00 00 00 1C 00 04 "
    "00 01 36 45 53 37 20 33 31 35 2D 32 45 48 31 34 2D 30 41 42 30 20 00 C0 00 04 00 01 "
    "00 06 36 45 53 37 20 33 31 35 2D 32 45 48 31 34 2D 30 41 42 30 20 00 C0 00 04 00 01 "
    "00 07 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 00 C0 56 03 02 06 "
    "00 81 42 6F 6F 74 20 4C 6F 61 64 65 72 20 20 20 20 20 20 20 20 20 00 00 41 20 09 09";
const char* const kSzl0424 =
    "32 07 00 00 00 04 00 0C 00 20 00 01 12 08 12 84 01 00 00 00 00 00 FF 09 00 1C 04 24 00 00 00 14 00 01 "
    "51 44 FF 08 00 00 00 00 00 00 00 00 26 12 13 17 23 07 00 00";

// The two expected requests differ only in bytes 4–5, which hold the first argument (0x1234
// appears as 12 34), and in the last four bytes, which hold the second and third arguments.
TEST(DoctorSzlTest, TheRequestIsAReadSzlOfTheCpuFunctions) {
  EXPECT_EQ(s7::ReadSzlRequest(2, 0x0011, 0),
            Hex("32 07 00 00 00 02 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 00 11 00 00"));
  EXPECT_EQ(s7::ReadSzlRequest(0x1234, 0x0424, 1),
            Hex("32 07 00 00 12 34 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 04 24 00 01"));
}

TEST(DoctorSzlTest, ReadsTheIdentityOfAnS7Server) {
  Bytes order = Hex(kSzl0011);
  // The third argument is the reference the answer must carry. The check with reference 5 below
  // shows that a mismatch gives kWrongReference rather than a parse.
  s7::SzlAnswer a = s7::ParseSzlAnswer(order.data(), order.size(), 2);
  ASSERT_EQ(a.status, Status::kOk) << a.detail;
  EXPECT_EQ(a.szl_id, 0x0011);
  // Both answers use the same golden bytes. This one holds four entries, and SzlOrderNumber picks
  // the order number out of them with the trailing space gone.
  EXPECT_EQ(a.entries.size(), 4u);
  EXPECT_EQ(s7::SzlOrderNumber(a), "6ES7 315-2EH14-0AB0");

  Bytes mode = Hex(kSzl0424);
  s7::SzlAnswer m = s7::ParseSzlAnswer(mode.data(), mode.size(), 4);
  ASSERT_EQ(m.status, Status::kOk) << m.detail;
  // The mode byte read from the 0x0424 answer is 0x08, which ModeName turns into "RUN".
  EXPECT_EQ(s7::SzlModeByte(m), 0x08);
  EXPECT_STREQ(s7::ModeName(s7::SzlModeByte(m)), "RUN");
  EXPECT_EQ(s7::ParseSzlAnswer(mode.data(), mode.size(), 5).status, Status::kWrongReference);
}

TEST(DoctorSzlTest, RefusalsAndCutAnswersAreNoIdentity) {
  // The PLC's error code in the parameters (0xD401: list not available), no data.
  Bytes refused = Hex("32 07 00 00 00 02 00 0C 00 04 00 01 12 08 12 84 01 00 00 00 D4 01 0A 00 00 00");
  // An error code in the parameters gives kPlcError, not kMalformed, even though the frame itself
  // is well formed.
  EXPECT_EQ(s7::ParseSzlAnswer(refused.data(), refused.size(), 2).status, Status::kPlcError);
  // An entry count larger than the list holds.
  Bytes lying = Hex(kSzl0424);
  // Only byte 33 changes and the rest of the answer stays intact, so the count check alone has to
  // turn it into kMalformed.
  lying[33] = 0x02;
  EXPECT_EQ(s7::ParseSzlAnswer(lying.data(), lying.size(), 4).status, Status::kMalformed);
  for (const char* golden : {kSzl0011, kSzl0424}) {
    Bytes whole = Hex(golden);
    // Every proper prefix, from zero bytes to one short of the whole, must fail. For n == 0 a null
    // pointer with length 0 is passed, so the parser meets that case too.
    for (size_t n = 0; n < whole.size(); ++n) {
      Bytes cut(whole.begin(), whole.begin() + n);  // exactly n bytes, for the sanitizer
      // As the request test shows, byte 5 is the low byte of the reference, so the reference
      // always matches and only the cut can cause the failure.
      EXPECT_NE(s7::ParseSzlAnswer(n == 0 ? nullptr : cut.data(), n, whole[5]).status, Status::kOk) << n;
    }
  }
}

// Builds a report where every step passes except these. Step 5 warns, step 7 is skipped, and steps
// 6 and 9 fail, each with its own remedy. Steps are numbered from 1 to kStepCount.
doctor::Report Broken() {
  doctor::Report r;
  for (int n = 1; n <= doctor::kStepCount; ++n) r.step(n).status = doctor::Status::kPass;
  r.step(5).status = doctor::Status::kWarn;
  r.step(6).status = doctor::Status::kFail;
  r.step(6).message = "10.0.0.5:102 refused the connection";
  r.step(6).causes = {"the port is wrong"};
  r.step(6).remedy = "set the port";
  r.step(7).status = doctor::Status::kSkip;
  r.step(9).status = doctor::Status::kFail;
  r.step(9).message = "no PLC";
  r.step(9).remedy = "the advice of a later failure";
  return r;
}

TEST(DoctorReportTest, TheExitCodeIsTheFirstFailedStepAndWarningsDoNotCount) {
  doctor::Report r = Broken();
  // The exit code is 6, the number of the first failed step; step 9's later failure does not
  // change it.
  EXPECT_EQ(r.ExitCode(), 6);
  r.step(6).status = doctor::Status::kWarn;
  r.step(9).status = doctor::Status::kPass;
  // Once no step fails, the warnings on 5 and 6 and the skip on 7 leave the exit code at 0.
  EXPECT_EQ(r.ExitCode(), 0);
}

TEST(DoctorReportTest, TheTableMarksEveryStepAndAdvisesOnTheFirstFailureOnly) {
  doctor::Marks marks;
  // Only the pass mark is overridden. The expectations below show the default marks for warn (!),
  // fail (✗) and skip (–).
  marks.pass = "v";
  std::string text = doctor::RenderConsole(Broken(), doctor::Lang::kEn, marks, "1.0");
  EXPECT_NE(text.find(" v  1  driver "), std::string::npos) << text;
  EXPECT_NE(text.find(" !  5  search "), std::string::npos) << text;
  // A failed row carries its message after the title, which is padded to a fixed column.
  EXPECT_NE(text.find(" \u2717  6  TCP          10.0.0.5:102 refused the connection\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" \u2013  7  module "), std::string::npos) << text;
  EXPECT_NE(text.find("Step 6 (TCP) failed"), std::string::npos) << text;
  EXPECT_NE(text.find("  1. the port is wrong\nWhat to do: set the port\n"), std::string::npos) << text;
  // Only step 6, the first failure, gets a cause list and a remedy; step 9's remedy never appears.
  EXPECT_EQ(text.find("the advice of a later failure"), std::string::npos) << text;

  std::string zh = doctor::RenderConsole(Broken(), doctor::Lang::kZh, marks, "1.0");
  EXPECT_NE(zh.find("第 6 步（TCP 连接）失败"), std::string::npos) << zh;
  // Each of the two CJK characters counts as two columns, so "TCP " (4) plus 4 gives 8.
  EXPECT_EQ(doctor::DisplayWidth("TCP 连接"), 8u);
}

TEST(DoctorReportTest, JsonCarriesTheSameFindingsEscaped) {
  doctor::Report r = Broken();
  r.device = "TalvoPD(MPI)";
  // The message holds backslashes, double quotes, a newline and the control byte 0x01, which
  // together exercise every kind of escape.
  r.step(1).message = "C:\\Windows\\System32\\TalvoPDN64.dll \"64\"\n\x01";
  r.step(1).figures.push_back(doctor::Number("bits", 64));
  std::string json = doctor::RenderJson(r, doctor::Lang::kEn, "1.0");
  EXPECT_NE(json.find("\"message\": \"C:\\\\Windows\\\\System32\\\\TalvoPDN64.dll \\\"64\\\"\\n\\u0001\""),
            std::string::npos)
      << json;
  // A figure is written as a JSON number inside a "figures" object, not as a string.
  EXPECT_NE(json.find("\"figures\": {\"bits\": 64}"), std::string::npos) << json;
  // exit_code and first_failure are both 6 and come on consecutive lines in that order.
  EXPECT_NE(json.find("\"exit_code\": 6,\n  \"first_failure\": 6"), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\": \"tcp\", \"title\": \"TCP\", \"status\": \"fail\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"causes\": [\"the port is wrong\"], \"remedy\": \"set the port\""), std::string::npos)
      << json;
}

TEST(DoctorOptionsTest, DoctorTakesADeviceAndItsOptions) {
  scpcli::Options o;
  std::string error;
  // The device is the positional argument after "doctor"; --mpi fills params.plc_address.
  ASSERT_TRUE(scpcli::ParseOptions({"doctor", "TalvoPD(PPI)", "--mpi", "3", "--slot", "1", "--json", "--fix",
                                    "--no-search", "--lang", "en"},
                                   scpcli::Lang::kEn, &o, &error))
      << error;
  EXPECT_EQ(o.command, scpcli::Command::kDoctor);
  EXPECT_EQ(o.device, "TalvoPD(PPI)");
  EXPECT_EQ(o.params.plc_address, 3);
  EXPECT_EQ(o.params.slot, 1);
  EXPECT_TRUE(o.json && o.fix && o.no_search);
  EXPECT_EQ(o.lang, "en");
  scpcli::Options bad;
  // A --lang value outside the accepted set, here "de", makes parsing fail.
  EXPECT_FALSE(scpcli::ParseOptions({"doctor", "--lang", "de"}, scpcli::Lang::kEn, &bad, &error));
  // A second positional argument is also an error, because doctor takes only one device.
  EXPECT_FALSE(scpcli::ParseOptions({"doctor", "A", "B"}, scpcli::Lang::kEn, &bad, &error));
}

}  // namespace
