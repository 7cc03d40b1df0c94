// The SCP interface end to end: the host's requests through the exports, a simulated module on
// loopback, completions and notices back.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/wine/scp_host.h"
#include "tests/wine/ui_texts.h"

namespace scptest {
namespace {

using gwsim::DataBehaviour;
using gwsim::FrameKind;

// Adds no members; it only gives the tests in this file their own suite name.
class Session : public ScpTest {};

// Gives the number the first open should return. With traits::kSlotTable it is 1; otherwise it is
// handle + 1, so handle 0 also gets 1 and handle 3 gets 4.
uint8_t FirstConnection(int handle) { return traits::kSlotTable ? 1 : static_cast<uint8_t>(handle + 1); }

// Runs a full session step by step: open answers with response 1 and a connection number, connect
// with response 1 and the request's 100 bytes, and data with a confirmation followed by the
// module's reply.
TEST_F(Session, OpenConnectDataInOrderWithOneNoticePerBlock) {
  const int h = OpenHandle();
  Send(h, OpenRequest());
  auto open = Collect(h, 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(Response(open[0].block), 1);
  EXPECT_EQ(Connection(open[0].block), FirstConnection(h));
  EXPECT_EQ(GetU8(open[0].block, rb::kAppSubsystem), 1);
  const uint8_t c = Connection(open[0].block);

  Send(h, ConnectRequest(c, 0x40));
  auto connect = Collect(h, 1);
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(Response(connect[0].block), 1);
  EXPECT_EQ(connect[0].block.length, 100);
  ASSERT_EQ(sim->Count(FrameKind::kConnectionParameters), 1u);
  // The frame checked here has 28 bytes: 8 before the 20 parameter bytes, which must run
  // 0x40..0x53 as ConnectRequest(c, 0x40) filled them.
  const gwsim::Frame params = sim->Received(1)[0];
  EXPECT_EQ(params.bytes.size(), 28u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(params.bytes[8 + i], 0x40 + i);
  EXPECT_EQ(sim->Count(FrameKind::kConnectionRequest), 1u);

  const std::vector<uint8_t> pdu = {0x32, 0x01, 0x00, 0x00, 0x44, 0x55, 0x00, 0x08};
  Send(h, DataRequest(c, pdu));
  auto data = Collect(h, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(Response(data[0].block), 1) << "the send confirmation comes before the reply";
  // The confirmation keeps the request's length, here 80 + 8 = 88.
  EXPECT_EQ(data[0].block.length, 80 + pdu.size());
  EXPECT_EQ(Response(data[1].block), 3);
  EXPECT_EQ(Opcode(data[1].block), 7);
  EXPECT_EQ(Connection(data[1].block), c);
  EXPECT_EQ(UserData(data[1].block), pdu) << "the simulator echoes the payload";
  // All four blocks must keep the l_status marker and come from a receive that returned 0.
  for (const auto& r : {open[0], connect[0], data[0], data[1]}) {
    EXPECT_EQ(GetLe16(r.block, rb::kLStatus), kLStatusMarker);
    EXPECT_EQ(r.result, 0);
  }
  // Once the fast acknowledge has reached the module and 100 ms have passed, asking for five
  // notices must still yield only four, one for each block received.
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Count(FrameKind::kFastAck) == 1; }));
  Sleep(100);
  EXPECT_EQ(notices->WaitNotices(5, 300), 4) << "one notice per block";
  EXPECT_EQ(driver()->close(h), 0);
}

TEST_F(Session, EveryFrameOfAReplyIsOneIndicationEvenWhenSplitOrMerged) {
  struct Case {
    const char* name;
    DataBehaviour reply;
    std::vector<std::vector<uint8_t>> payloads;
  };
  // One case merges two reply frames into one send. The other splits a six-byte frame into three
  // sends, apparently at offsets 3 and 5, 30 ms apart. Either way each frame must become exactly
  // one indication.
  const std::vector<Case> cases = {
      {"two frames in one send",
       [] { auto b = DataBehaviour::Reply({{0x32, 0x03, 1}, {0x32, 0x03, 2}}); b.merged = true; return b; }(),
       {{0x32, 0x03, 1}, {0x32, 0x03, 2}}},
      {"one frame in three sends",
       [] { auto b = DataBehaviour::Reply({{0x32, 0x03, 7, 7, 7, 7}}); b.split = {3, 5}; b.delay_ms = 30; return b; }(),
       {{0x32, 0x03, 7, 7, 7, 7}}},
  };
  const int h = OpenHandle();
  const uint8_t c = OpenConnectExchange(h);
  for (const Case& k : cases) {
    sim->QueueDataBehaviour(k.reply);
    Send(h, DataRequest(c, {0x32, 0x01, 9}));
    // The send confirmation comes first, so the case expects 1 + the number of frames, and the
    // frames start at index 1.
    auto got = Collect(h, 1 + k.payloads.size());
    ASSERT_EQ(got.size(), 1 + k.payloads.size()) << k.name;
    for (size_t i = 0; i < k.payloads.size(); ++i) {
      EXPECT_EQ(Response(got[1 + i].block), 3) << k.name;
      EXPECT_EQ(Connection(got[1 + i].block), c) << k.name;
      EXPECT_EQ(UserData(got[1 + i].block), k.payloads[i]) << k.name;
    }
  }
  // After both cases nothing more may arrive within 300 ms: no frame is delivered twice, and no
  // split piece is counted as a frame of its own.
  EXPECT_TRUE(Collect(h, 1, 300).empty());
}

TEST_F(Session, UnaskedFramesAndJobFramesArePickedUpAtOnce) {
  const int h = OpenHandle();
  const uint8_t c = OpenConnectExchange(h);
  const DWORD t0 = GetTickCount();
  // The module sends on its connection 1 with no request pending; SendUnasked returning 1 is taken
  // as the frame having gone out.
  ASSERT_EQ(sim->SendUnasked(1, {{0x32, 0x07, 0xAB}}), 1);
  auto plain = Collect(h, 1);
  ASSERT_EQ(plain.size(), 1u);
  // Under a second counts as at once. The keep-alive test shows that an idle poll otherwise runs
  // for about five seconds.
  EXPECT_LT(GetTickCount() - t0, 1000u);
  EXPECT_EQ(Response(plain[0].block), 3);
  EXPECT_EQ(Connection(plain[0].block), c);
  EXPECT_EQ(UserData(plain[0].block), (std::vector<uint8_t>{0x32, 0x07, 0xAB}));
  // The user field of this indication is kept so the job frame that follows can be compared with
  // it.
  const uint16_t user = GetLe16(plain[0].block, rb::kUser);

  ASSERT_EQ(sim->SendUnasked(1, {{0x32, 0x01, 0x00, 0x05}}), 1);
  auto job = Collect(h, 1);
  ASSERT_EQ(job.size(), 1u);
  // The frame starting 0x32 0x01 is expected to carry the previous user value plus one, unlike the
  // plain 0x32 0x07 frame before it.
  EXPECT_EQ(GetLe16(job[0].block, rb::kUser), user + 1) << "a job frame repeats the last indication";
  EXPECT_EQ(UserData(job[0].block), (std::vector<uint8_t>{0x32, 0x01, 0x00, 0x05}));
  EXPECT_EQ(Response(job[0].block), 3);
}

// As many connections polled at once as a session has (in the 64-bit build more than one wait
// can watch beside the worker's wake event): an unasked frame on any of them reaches the host
// with that connection's number, and a wake-up that finds nothing is no lost connection.
TEST_F(Session, UnaskedFramesArePickedUpOnEveryPolledConnection) {
  const int h = OpenHandle();
  std::vector<uint8_t> numbers;
  // Opens as many connections as traits::kConnectionCount allows and keeps their numbers in the
  // order the opens were answered.
  for (int i = 0; i < traits::kConnectionCount; ++i) {
    Send(h, OpenRequest());
    auto open = Collect(h, 1);
    ASSERT_EQ(open.size(), 1u);
    numbers.push_back(Connection(open[0].block));
  }
  // One exchange each connects it and turns polling on; the module sees them in this order.
  for (uint8_t c : numbers) Send(h, DataRequest(c, {0x32, 0x01, c}));
  // Each exchange gives two blocks. The 20 s limit leaves room for every connection to be set up
  // in turn.
  ASSERT_EQ(Collect(h, 2 * numbers.size(), 20000).size(), 2 * numbers.size());
  ASSERT_EQ(sim->ConnectionCount(), traits::kConnectionCount);
  // Tries the last, the first and a middle connection; with eight connections that is 8, 1 and 4.
  // Module connection k maps to numbers[k - 1] because the exchanges went out in that order.
  for (int k : {traits::kConnectionCount, 1, traits::kConnectionCount / 2}) {
    const uint8_t mark = static_cast<uint8_t>(k);
    ASSERT_EQ(sim->SendUnasked(k, {{0x32, 0x07, mark}}), 1);
    auto got = Collect(h, 1, 2000);
    ASSERT_EQ(got.size(), 1u) << k;
    EXPECT_EQ(Response(got[0].block), 3) << k;
    EXPECT_EQ(Connection(got[0].block), numbers[k - 1]) << k;
    EXPECT_EQ(UserData(got[0].block), (std::vector<uint8_t>{0x32, 0x07, mark})) << k;
  }
  EXPECT_TRUE(Collect(h, 1, 300).empty()) << "no abort, nothing twice";
  // All connections are still open, so no wake-up that found nothing was taken for a lost
  // connection.
  EXPECT_EQ(sim->OpenConnections(), traits::kConnectionCount);
}

// A frame that comes unasked on one connection while the worker waits for another's reply is
// seen during that wait and handed on right after the reply, never lost.
TEST_F(Session, UnaskedFrameDuringAnotherExchangeFollowsItsReply) {
  const int h = OpenHandle();
  Send(h, OpenRequest());
  Send(h, OpenRequest());
  auto opens = Collect(h, 2);
  ASSERT_EQ(opens.size(), 2u);
  const uint8_t a = Connection(opens[0].block), b = Connection(opens[1].block);
  for (uint8_t c : {a, b}) Send(h, DataRequest(c, {0x32, 0x01, c}));
  ASSERT_EQ(Collect(h, 4).size(), 4u);  // both polled now; the module's connections 1 and 2
  DataBehaviour slow = DataBehaviour::Reply({{0x32, 0x03, 0xAA}});
  slow.delay_ms = 400;
  sim->QueueDataBehaviour(slow);
  // This request gets the reply delayed by 400 ms, so the worker is still waiting on a when b's
  // frame arrives.
  Send(h, DataRequest(a, {0x32, 0x01, 0x11}));
  ASSERT_EQ(Collect(h, 1).size(), 1u);  // the send confirmation: the worker waits for the reply
  // Module connection 2 is b, since b's exchange reached the module second.
  ASSERT_EQ(sim->SendUnasked(2, {{0x32, 0x07, 0xBB}}), 1);
  auto got = Collect(h, 2, 3000);
  ASSERT_EQ(got.size(), 2u);
  // a's delayed reply must come first and b's unasked frame right after it.
  EXPECT_EQ(Connection(got[0].block), a);
  EXPECT_EQ(UserData(got[0].block), (std::vector<uint8_t>{0x32, 0x03, 0xAA}));
  EXPECT_EQ(Connection(got[1].block), b);
  EXPECT_EQ(UserData(got[1].block), (std::vector<uint8_t>{0x32, 0x07, 0xBB}));
  EXPECT_TRUE(Collect(h, 1, 300).empty());
}

TEST_F(Session, ALostConnectionGivesExactlyOneAbort) {
  const int h = OpenHandle();
  const uint8_t c = OpenConnectExchange(h);
  // The module drops its connection 1, the one OpenConnectExchange set up.
  ASSERT_EQ(sim->CloseConnection(1), 1);
  auto got = Collect(h, 1);
  ASSERT_EQ(got.size(), 1u);
  // The abort is response 14 with opcode 7 and only the 80-byte header, sent for the connection
  // that was lost.
  EXPECT_EQ(Response(got[0].block), 14);
  EXPECT_EQ(Opcode(got[0].block), 7);
  EXPECT_EQ(got[0].block.length, 80);
  EXPECT_EQ(Connection(got[0].block), c);
  EXPECT_TRUE(Collect(h, 1, 500).empty()) << "no second abort";

  // The next data request connects again.
  Send(h, DataRequest(c, {0x32, 0x01, 1}));
  EXPECT_EQ(Collect(h, 2).size(), 2u);
  // A second connection count shows the module really saw a new connection, not the old one
  // reused.
  EXPECT_EQ(sim->ConnectionCount(), 2);
}

TEST_F(Session, AnIdlePolledConnectionIsKeptAliveAfterFiveSeconds) {
  const int h = OpenHandle();
  OpenConnectExchange(h);
  const DWORD t0 = GetTickCount();
  // After the last exchange the idle connection must get its keep-alive between 4.5 and 6.5 s
  // later; the wait allows up to 8 s.
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Count(FrameKind::kKeepAlive) == 1; }, 8000));
  const DWORD idle = GetTickCount() - t0;
  EXPECT_GT(idle, 4500u);
  EXPECT_LT(idle, 6500u);
  EXPECT_TRUE(Collect(h, 1, 500).empty()) << "an answered keep-alive completes nothing";
  EXPECT_TRUE(sim->IsOpen(1));
}

TEST_F(Session, BrokenFramesAndSilenceAreALostConnection) {
  struct Case {
    const char* name;
    DataBehaviour reply;
  };
  // Four cases: a length field of 3, a 521-byte payload (80 + 521 = 601 bytes as a block), no
  // answer at all, and the module closing. Each must end in a confirmation followed by one abort.
  const std::vector<Case> cases = {
      {"length field below 7", [] { auto b = DataBehaviour::Reply({{1, 2}}); b.length_field = 3; return b; }()},
      {"payload longer than a block", DataBehaviour::Reply({std::vector<uint8_t>(521, 0x32)})},
      {"silence", DataBehaviour::Silence()},
      {"close", DataBehaviour::Close()},
  };
  // A 500 ms timeout lets the silence case end well within Collect's 3 s.
  WriteDeviceSettings(500, true);
  const int h = OpenHandle();
  // Every case runs on the same connection number, since a data request after an abort connects
  // again.
  const uint8_t c = OpenConnectExchange(h);
  for (const Case& k : cases) {
    sim->QueueDataBehaviour(k.reply);
    Send(h, DataRequest(c, {0x32, 0x01, 2}));
    auto got = Collect(h, 2, 3000);
    ASSERT_EQ(got.size(), 2u) << k.name;
    EXPECT_EQ(Response(got[0].block), 1) << k.name;
    EXPECT_EQ(Response(got[1].block), 14) << k.name;
    EXPECT_TRUE(Collect(h, 1, 300).empty()) << k.name;
  }
}

// Connects two connections and then sends a disconnect for connection 0.
TEST_F(Session, DisconnectOfConnectionZero) {
  const int h = OpenHandle();
  Send(h, OpenRequest());
  Send(h, OpenRequest());
  auto opens = Collect(h, 2);
  ASSERT_EQ(opens.size(), 2u);
  for (const auto& o : opens) Send(h, ConnectRequest(Connection(o.block)));
  ASSERT_EQ(Collect(h, 2).size(), 2u);
  ASSERT_EQ(sim->OpenConnections(), 2);
  Send(h, DisconnectRequest(0));
  // Whether connection 0 closes every connection, unanswered, or is answered like any other
  // disconnect depends on traits::kDisconnectZeroClosesAll.
  if (traits::kDisconnectZeroClosesAll) {
    EXPECT_TRUE(sim->WaitFor([&] { return sim->OpenConnections() == 0; }));
    EXPECT_TRUE(Collect(h, 1, 500).empty()) << "closing all is not answered";
  } else {
    auto got = Collect(h, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Response(got[0].block), 6);
  }
  // Either way, disconnecting the second connection by its own number gets response 6.
  Send(h, DisconnectRequest(Connection(opens[1].block)));
  auto got = Collect(h, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Response(got[0].block), 6);
}

// Each round's opens must get FirstConnection(h) and then 2, so after close the numbering starts
// again while the same handle stays usable.
TEST_F(Session, OpensNumberTheConnectionsAndCloseStartsAgain) {
  const int h = OpenHandle();
  for (int round = 0; round < 2; ++round) {
    Send(h, OpenRequest());
    Send(h, OpenRequest());
    auto got = Collect(h, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Connection(got[0].block), FirstConnection(h));
    EXPECT_EQ(Connection(got[1].block), 2);
    EXPECT_EQ(driver()->close(h), 0);
  }
}

TEST_F(Session, LocalAnswersComeBeforeWorkerCompletions) {
  const int h = OpenHandle();
  Send(h, OpenRequest());
  ASSERT_TRUE(notices->WaitNotices(1, 2000) >= 1);
  // The subsystem 0x28 request is sent only after the open's notice has arrived.
  Send(h, Subsystem28Request());  // queued after the open confirmation
  Sleep(200);
  auto got = Drain(h);
  ASSERT_EQ(got.size(), 2u);
  // The drain must give the local answer first (response 2, keeping the request's 90 bytes), then
  // the open confirmation (response 1).
  EXPECT_EQ(Response(got[0].block), 2);
  EXPECT_EQ(got[0].block.length, 90);
  EXPECT_EQ(Response(got[1].block), 1);
}

TEST_F(Session, ServiceTwentyThreeCountsAcrossTheProcess) {
  const int h = OpenHandle();
  // Service 23 is answered at once, so each query is drained right away without waiting. The
  // connection byte counts up: the 256th query carries 255 and the 257th wraps to 0.
  for (int i = 0; i < 257; ++i) {
    Send(h, QueryRequest(23));
    auto got = Drain(h);
    ASSERT_EQ(got.size(), 1u);
    if (i == 255) EXPECT_EQ(Connection(got[0].block), 255);
    if (i == 256) EXPECT_EQ(Connection(got[0].block), 0);
  }
}

TEST_F(Session, ModuleQueries) {
  struct Case {
    const char* name;
    int16_t service;
    size_t reply_length;
    bool closed_port;
    int errno_after;
    int block_length;  // -1: nothing to receive
    uint16_t response;
    uint16_t request_length = 80;
  };
  // A 135-byte record reply gives a 207-byte block, 80 + 127 data bytes; a reply one byte shorter
  // or longer gives errno 219 and nothing to receive. If the module cannot be reached, the record
  // query answers with response 28 and no errno, while the station query sets errno 207 and queues
  // an empty block.
  const std::vector<Case> cases = {
      {"record", 26, 135, false, 0, 207, 0},
      {"record, one byte short", 26, 134, false, 219, -1, 0},
      {"record, one byte long", 26, 136, false, 219, -1, 0},
      {"record, module unreachable", 26, 135, true, 0, 80, 28},
      {"station", 11, 135, false, 0, 322, 0, 322},  // the station answer keeps the request's length
      {"station, module unreachable", 11, 135, true, 207, 0, 0},
  };
  sim->SetStation(0x05);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim->SetRecordReplyLength(k.reply_length);
    // Each case reopens a handle after rewriting the settings; port 1 stands for a module nobody
    // answers on.
    WriteDeviceSettings(1000, true, k.closed_port ? 1 : sim->Port());
    const int h = OpenHandle();
    const int before = notices->notices();
    Send(h, QueryRequest(k.service, k.request_length));
    EXPECT_EQ(driver()->get_errno(), k.errno_after);
    EXPECT_GE(notices->WaitNotices(before + 1, 2000), before + 1) << "every query ends with a notice";
    Received r{};
    // len starts at 0xFFFF so the checks below prove that receive wrote it.
    unsigned short len = 0xFFFF;
    const int result = driver()->receive(h, 0, &len, kBlockSize, reinterpret_cast<char*>(r.block.block));
    // receive returns -1 exactly in the cases where the query left an errno.
    EXPECT_EQ(result, k.errno_after == 0 ? 0 : -1);
    if (k.block_length < 0) {
      EXPECT_EQ(len, 0);
      continue;
    }
    EXPECT_EQ(len, k.block_length);
    EXPECT_EQ(Response(r.block), k.response);
    if (k.service == 26 && k.block_length == 207) {
      // ASSERT stops at the first wrong byte instead of reporting up to 127 failures.
      for (int i = 0; i < 127; ++i) ASSERT_EQ(r.block.block[80 + i], i + 1);
    }
    if (k.service == 11 && k.block_length > 0) {
      EXPECT_EQ(r.block.block[80], 0x1F);
      // 0x05 is the value set through SetStation.
      EXPECT_EQ(r.block.block[81], 0x05) << "the station byte of the module's reply";
    }
  }
}

TEST_F(Session, SettingsTextsLoadAsTheRuntimeConvertsThem) {
  // Digits followed by letters count as the digits; a missing FastAck keeps what was read before.
  harness::DeleteSinecTree();
  // A leading space and trailing letters must be tolerated, as " 800ms" and "<port>abc" show.
  // Leaving out FastAck must raise the FastAck message box.
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_ADDR", "127.0.0.1"},
                                          {"TCP_TIMEOUT", " 800ms"},
                                          {"TCP_PORT", std::to_string(sim->Port()) + "abc"}});
  const int h = OpenHandle();
  ASSERT_TRUE(boxes().WaitFor(1));
  EXPECT_EQ(boxes().Boxes()[0].text, ui::FastAckMessage());
  Send(h, QueryRequest(11));
  // errno 0 shows that the address and port loaded despite the missing FastAck.
  EXPECT_EQ(driver()->get_errno(), 0) << "address and port were loaded before the failure";

  // A port of letters loads as 0: nothing listens there.
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_PORT", "abc"}, {"FastAck", "1"}});
  const int h2 = OpenHandle();
  Send(h2, QueryRequest(11));
  // 207 is the same errno the unreachable station case gives.
  EXPECT_EQ(driver()->get_errno(), 207);
}

TEST_F(Session, FastAcknowledgeOffSendsOnlyTheDataFrame) {
  WriteDeviceSettings(2000, false);
  const int h = OpenHandle();
  OpenConnectExchange(h);
  ASSERT_EQ(sim->SendUnasked(1, {{0x32, 0x07, 1}}), 1);
  EXPECT_EQ(Collect(h, 1).size(), 1u);
  // With fast acknowledge off, no acknowledge frame reaches the module. The one data frame counted
  // is the one from OpenConnectExchange.
  EXPECT_EQ(sim->Count(FrameKind::kFastAck), 0u);
  EXPECT_EQ(sim->Count(FrameKind::kData), 1u);
}

TEST_F(Session, BadInputIsRefusedNotMishandled) {
  const int h = OpenHandle();
  // A block longer than 600 bytes.
  std::vector<char> big(700, 0x40);
  // send still returns 0 for the refused block; only errno 236 reports the refusal.
  EXPECT_EQ(driver()->send(h, 700, big.data()), 0);
  EXPECT_EQ(driver()->get_errno(), 236);
  EXPECT_TRUE(Drain(h).empty());

  // Subsystem-0x40 traffic before any open request is dropped silently.
  Send(h, DataRequest(1, {0x32, 0x01}));
  Sleep(100);
  EXPECT_TRUE(Drain(h).empty());
  // A connection count of 0 shows the dropped request never reached the module.
  EXPECT_EQ(sim->ConnectionCount(), 0);

  // A connection number without a record is answered with an abort.
  Send(h, OpenRequest());
  ASSERT_EQ(Collect(h, 1).size(), 1u);
  // After the open, connection 65 has no record, so the request is answered with abort 14.
  Send(h, DataRequest(65, {0x32, 0x01}));
  auto got = Collect(h, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Response(got[0].block), 14);

  // A block too long for the caller's buffer stays queued.
  Send(h, QueryRequest(26));
  CMsgNode out;
  unsigned short len = 1;
  // A 100-byte buffer cannot hold the 207-byte record answer: receive returns -1, sets len to 0
  // and errno to 237.
  EXPECT_EQ(driver()->receive(h, 0, &len, 100, reinterpret_cast<char*>(out.block)), -1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(driver()->get_errno(), 237);
  EXPECT_EQ(driver()->receive(h, 0, &len, kBlockSize, reinterpret_cast<char*>(out.block)), 0)
      << "delivering it ends the error";
  EXPECT_EQ(len, 207);
}

TEST_F(Session, CloseWaitsForTheWorkersReceiveToEnd) {
  // The 4000 ms timeout with a silent module keeps the worker in its receive. close must wait for
  // that to time out, so it should take between 3 and 5.5 s.
  WriteDeviceSettings(4000, true);
  const int h = OpenHandle();
  const uint8_t c = OpenConnectExchange(h);
  sim->QueueDataBehaviour(DataBehaviour::Silence());
  Send(h, DataRequest(c, {0x32, 0x01, 3}));
  ASSERT_EQ(Collect(h, 1).size(), 1u);  // the send confirmation
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(driver()->close(h), 0);
  const DWORD took = GetTickCount() - t0;
  EXPECT_GT(took, 3000u);
  EXPECT_LT(took, 5500u);
  // Once close returns, the module must see all its connections closed.
  EXPECT_TRUE(sim->WaitFor([&] { return sim->OpenConnections() == 0; }));
}

// A host thread that keeps sending open requests while another closes the handle: the close ends
// the session that was live when it was called and returns, however the opens fall around it.
TEST_F(Session, CloseReturnsWhileAnotherThreadKeepsOpening) {
  const int h = OpenHandle();
  // Five rounds, each racing a fresh closer against a thread that sends an open request every
  // millisecond or so.
  for (int round = 0; round < 5; ++round) {
    Send(h, OpenRequest());
    ASSERT_FALSE(Collect(h, 1).empty());
    std::atomic<bool> stop_opening{false};
    std::thread opener([&] {
      while (!stop_opening) {
        CMsgNode open = OpenRequest();
        driver()->send(h, open.length, reinterpret_cast<char*>(open.block));
        Sleep(1);
      }
    });
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      driver()->close(h);
      closed = true;
    });
    const DWORD t0 = GetTickCount();
    while (!closed && GetTickCount() - t0 < 3000) Sleep(10);
    stop_opening = true;
    opener.join();
    if (!closed) {
      // Joining a thread that never returns would block forever, so it is detached.
      closer.detach();  // stuck for good; the process ends it
      FAIL() << "SCP_close still waiting after 3 s (round " << round << ")";
    }
    closer.join();
    // The opener may have started a new session after the first close; a second close must end
    // that one too and return 0.
    EXPECT_EQ(driver()->close(h), 0) << "the session the opener started closes as well";
    // Leftover answers are thrown away so the next round's Collect sees only its own open.
    Drain(h);
  }
}

// Eight threads each run their own notice window and handle, with three connections and five
// rounds of data. They only add to an atomic failure count, which the main thread checks once at
// the end.
TEST_F(Session, EightHandlesInParallelEachRequestAnsweredOnce) {
  constexpr int kHandles = 8, kConnections = 3, kRounds = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHandles; ++t) {
    hosts.emplace_back([&, t] {
      harness::NoticeWindow window;
      const int h = driver()->open("TalvoPD(MPI)");
      driver()->set_hwnd_msg(h, window.hwnd(), harness::NoticeWindow::kMessage);
      int blocks = 0;
      // Works like Collect, but against this thread's own window, with a 10 s limit, and adds
      // every block it receives to blocks for the notice check.
      auto receive_all = [&](size_t want) {
        std::vector<CMsgNode> got;
        const DWORD t0 = GetTickCount();
        while (got.size() < want && GetTickCount() - t0 < 10000) {
          window.WaitNotices(window.notices() + 1, 20);
          for (;;) {
            CMsgNode n;
            unsigned short len = 0;
            driver()->receive(h, 0, &len, kBlockSize, reinterpret_cast<char*>(n.block));
            if (len == 0) break;
            n.length = len;
            got.push_back(n);
          }
        }
        blocks += static_cast<int>(got.size());
        return got;
      };
      std::vector<uint8_t> numbers;
      for (int i = 0; i < kConnections; ++i) {
        CMsgNode open = OpenRequest();
        driver()->send(h, open.length, reinterpret_cast<char*>(open.block));
        auto got = receive_all(1);
        if (got.size() != 1) {
          ++failures;
        } else {
          numbers.push_back(Connection(got[0]));
        }
      }
      for (int round = 0; round < kRounds; ++round) {
        for (uint8_t c : numbers) {
          // Bytes 82..84 of the user data carry the thread, the round and the connection, so each
          // echoed reply (response 3) can be traced back to its request.
          CMsgNode d = DataRequest(c, {0x32, 0x01, static_cast<uint8_t>(t), static_cast<uint8_t>(round), c});
          driver()->send(h, d.length, reinterpret_cast<char*>(d.block));
        }
        auto got = receive_all(2 * numbers.size());
        if (got.size() != 2 * numbers.size()) ++failures;
        for (const CMsgNode& n : got) {
          if (Response(n) == 3 && (n.block[82] != t || n.block[83] != round || n.block[84] != Connection(n)))
            ++failures;  // an answer of another handle, round or connection
        }
      }
      Sleep(200);
      // Waiting for one notice more than the number of blocks catches a surplus notice. The count
      // must match the blocks exactly.
      window.WaitNotices(blocks + 1, 200);
      if (window.notices() != blocks) ++failures;
      // A block still queued here would be one that nobody asked for.
      if (!Drain(h).empty()) ++failures;
      driver()->close(h);
    });
  }
  for (auto& t : hosts) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace scptest
