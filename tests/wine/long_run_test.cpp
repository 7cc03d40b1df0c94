// A host that runs for months: handles and connection numbers that never run out, local answers
// that stay with their handle, and empty data frames that never reach the host.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/wine/scp_host.h"

namespace scptest {
namespace {

using gwsim::Bytes;
using gwsim::DataBehaviour;
using gwsim::FrameKind;

class LongRun : public ScpTest {
 protected:
  // Open requests on a live session; the connection number each confirmation carries.
  std::vector<int> Opens(int handle, int count) {
    for (int i = 0; i < count; ++i) Send(handle, OpenRequest());
    std::vector<int> numbers;
    for (const Received& r : Collect(handle, count)) numbers.push_back(Connection(r.block));
    return numbers;
  }
  void Disconnect(int handle, int number) {
    Send(handle, DisconnectRequest(static_cast<uint8_t>(number)));
    auto got = Collect(handle, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(Response(got[0].block), 6) << "disconnect confirmation of " << number;
  }
};

TEST_F(LongRun, HandlesAreReusedClosedLongestAgoFirstOnceTheFreshOnesRanOut) {
  const int n = traits::kHandleCount;
  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), 0);
  EXPECT_EQ(driver()->close(0), 0);
  // While fresh numbers remain a closed handle is not reused.
  for (int h = 1; h < n; ++h) ASSERT_EQ(driver()->open("TalvoPD(MPI)"), h);

  // Handle 5 had a window, a local answer queued and a session when it was closed.
  ASSERT_EQ(driver()->set_hwnd_msg(5, notices->hwnd(), harness::NoticeWindow::kMessage), 0);
  Send(5, OpenRequest());
  ASSERT_EQ(Collect(5, 1).size(), 1u);
  Send(5, Subsystem28Request());
  ASSERT_EQ(notices->WaitNotices(2, 2000), 2);
  ASSERT_EQ(driver()->close(5), 0);
  ASSERT_EQ(driver()->close(2), 0);

  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), 0) << "closed longest ago";
  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), 5);
  EXPECT_TRUE(Drain(5).empty()) << "a reused handle starts with nothing queued";
  Send(5, QueryRequest(23));
  EXPECT_EQ(notices->WaitNotices(3, 300), 2)
      << "nor with the old owner's window (two notices were the old session's)";
  EXPECT_EQ(Drain(5).size(), 1u);
  Send(5, OpenRequest());
  auto reopened = Drain(5);
  for (DWORD t0 = GetTickCount(); reopened.empty() && GetTickCount() - t0 < 2000; Sleep(10))
    reopened = Drain(5);
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(Connection(reopened[0].block), traits::kSlotTable ? 1 : 6) << "a new session numbers afresh";

  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), 2);
  const size_t boxes_before = boxes().Boxes().size();
  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), -1) << "every handle open";
  EXPECT_EQ(driver()->get_errno(), 225);
  EXPECT_EQ(driver()->openW(L"TalvoPD(MPI)"), -1);
  Sleep(200);
  EXPECT_EQ(boxes().Boxes().size(), boxes_before) << "nothing shown";
  ASSERT_EQ(driver()->close(7), 0);
  EXPECT_EQ(driver()->close(7), 0) << "closing twice queues the handle once";
  EXPECT_EQ(driver()->openW(L"TalvoPD(MPI)"), 7);
  EXPECT_EQ(driver()->open("TalvoPD(MPI)"), -1);
}

TEST_F(LongRun, ConnectionNumbersOfDisconnectedConnectionsComeBackOnceTheFreshOnesRanOut) {
  const int h0 = OpenHandle();
  const int h1 = OpenHandle();
  ASSERT_EQ(h1, 1);
  const int records = traits::kConnectionCount;
  std::vector<int> numbers = Opens(h1, 3);
  ASSERT_EQ(numbers.size(), 3u);
  if (traits::kSlotTable) {
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  } else {
    EXPECT_EQ(numbers, (std::vector<int>{2, 3, 4})) << "the second open skips the number the first took";
  }
  // A disconnect before the fresh numbers ran out gives nothing back early.
  Disconnect(h1, numbers[1]);
  const std::vector<int> rest = Opens(h1, records - 3);
  std::set<int> all(numbers.begin(), numbers.end());
  for (int n : rest) EXPECT_TRUE(all.insert(n).second) << n << " handed out twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(records));
  EXPECT_EQ(*all.rbegin(), records);

  // All fresh numbers are out: the disconnected ones come back, lowest first.
  Disconnect(h1, 9);
  EXPECT_EQ(Opens(h1, 3), (std::vector<int>{numbers[1], 9, traits::kSlotTable ? 0 : records + 1}));
  // The other handle's session numbers on its own.
  EXPECT_EQ(Opens(h0, 1).size(), 1u);
}

TEST_F(LongRun, AnOpenEmptiesOnlyTheLocalAnswersOfTheHandleItReturns) {
  const int h0 = OpenHandle();
  Send(h0, Subsystem28Request());
  Send(h0, QueryRequest(23));
  const int h1 = OpenHandle();
  driver()->openW(L"TalvoPD(MPI)");
  Sleep(100);
  auto got = Drain(h0);
  ASSERT_EQ(got.size(), 2u) << "the first handle's answers survive later opens";
  EXPECT_EQ(Response(got[0].block), 2);
  EXPECT_TRUE(Drain(h1).empty());
}

TEST_F(LongRun, EmptyDataFramesNeverReachTheHost) {
  const Bytes empty = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};
  const Bytes frame = {0x03, 0x00, 0x00, 0x0B, 0x02, 0xF0, 0x80, 0x32, 0x07, 0x00, 0x01};
  const int h = OpenHandle();
  const uint8_t c = OpenConnectExchange(h);
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Count(FrameKind::kFastAck) == 1; }));
  const size_t acks = 1;

  // In polling: nothing, no fast acknowledge, the connection stays.
  ASSERT_EQ(sim->SendUnasked(1, DataBehaviour::Raw(empty)), 1);
  EXPECT_TRUE(Collect(h, 1, 500).empty());
  EXPECT_EQ(sim->Count(FrameKind::kFastAck), acks);
  EXPECT_TRUE(sim->IsOpen(1));

  // Among other frames of one receive: skipped.
  Bytes merged = empty;
  merged.insert(merged.end(), frame.begin(), frame.end());
  merged.insert(merged.end(), empty.begin(), empty.end());
  ASSERT_EQ(sim->SendUnasked(1, DataBehaviour::Raw(merged)), 1);
  auto unasked = Collect(h, 1);
  ASSERT_EQ(unasked.size(), 1u);
  EXPECT_EQ(UserData(unasked[0].block), (std::vector<uint8_t>{0x32, 0x07, 0x00, 0x01}));
  EXPECT_TRUE(Collect(h, 1, 300).empty());
  sim->QueueDataBehaviour(DataBehaviour::Raw(merged));
  Send(h, DataRequest(c, {0x32, 0x01, 3}));
  auto reply = Collect(h, 2);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(Response(reply[1].block), 3);
  EXPECT_EQ(UserData(reply[1].block), (std::vector<uint8_t>{0x32, 0x07, 0x00, 0x01}));
  EXPECT_TRUE(Collect(h, 1, 300).empty());

  // Alone as the reply: the connection is lost (send confirmation, one abort, socket closed).
  sim->QueueDataBehaviour(DataBehaviour::Raw(empty));
  Send(h, DataRequest(c, {0x32, 0x01, 4}));
  auto lost = Collect(h, 2);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(Response(lost[0].block), 1);
  EXPECT_EQ(Response(lost[1].block), 14);
  EXPECT_TRUE(Collect(h, 1, 300).empty()) << "one abort";
  EXPECT_TRUE(sim->WaitFor([&] { return !sim->IsOpen(1); }));
  Send(h, DataRequest(c, {0x32, 0x01, 5}));
  EXPECT_EQ(Collect(h, 2).size(), 2u);
  EXPECT_EQ(sim->ConnectionCount(), 2) << "the next data request connects again";
}

}  // namespace
}  // namespace scptest
