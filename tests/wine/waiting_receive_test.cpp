// A client without a notice window (as third-party S7 libraries are): SCP_receive waits up to its
// timeout for the handle's next block. A host with a window keeps the receive that never waits.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/wine/scp_host.h"

namespace scptest {
namespace {

class WaitingReceive : public ScpTest {
 protected:
  struct Timed {
    Received r;
    unsigned short length;
    DWORD elapsed_ms;
  };
  Timed Receive(int handle, unsigned short timeout) {
    Timed t{};
    const DWORD t0 = GetTickCount();
    t.r.result =
        driver()->receive(handle, timeout, &t.length, kBlockSize, reinterpret_cast<char*>(t.r.block.block));
    t.elapsed_ms = GetTickCount() - t0;
    t.r.block.length = t.length;
    return t;
  }
};

TEST_F(WaitingReceive, WaitsForTheNextBlockOfAHandleWithoutAWindow) {
  const int h = driver()->open("TalvoPD(MPI)");
  // The open confirmation is queued by another thread 300 ms after the receive began.
  std::atomic<DWORD> sent_at{0};
  std::thread sender([&] {
    Sleep(300);
    sent_at = GetTickCount();
    Send(h, OpenRequest());
  });
  const DWORD t0 = GetTickCount();
  const Timed open = Receive(h, 2000);
  const DWORD returned_at = GetTickCount();
  sender.join();
  ASSERT_EQ(open.length, 80);
  EXPECT_EQ(Response(open.r.block), 1);
  EXPECT_EQ(open.r.result, 0);
  EXPECT_GE(returned_at, sent_at.load()) << "no earlier than the answer was queued";
  EXPECT_GE(returned_at - t0, 280u);
  EXPECT_LT(returned_at - sent_at, 200u);

  // Nothing coming: empty after the timeout; 0 returns at once.
  const Timed none = Receive(h, 100);
  EXPECT_EQ(none.length, 0);
  EXPECT_GE(none.elapsed_ms, 90u);
  EXPECT_LT(none.elapsed_ms, 400u);
  const Timed now = Receive(h, 0);
  EXPECT_EQ(now.length, 0);
  EXPECT_LT(now.elapsed_ms, 50u);

  // A local answer wakes it too, and a whole exchange runs without any window.
  std::thread query([&] {
    Sleep(100);
    Send(h, Subsystem28Request());
  });
  const Timed local = Receive(h, 2000);
  query.join();
  EXPECT_EQ(Response(local.r.block), 2);
  EXPECT_EQ(local.length, 90);
  const uint8_t c = Connection(open.r.block);
  Send(h, ConnectRequest(c));
  EXPECT_EQ(Response(Receive(h, 3000).r.block), 1);
  Send(h, DataRequest(c, {0x32, 0x01, 0x00, 0x07}));
  const Timed confirmation = Receive(h, 3000);
  const Timed indication = Receive(h, 3000);
  EXPECT_EQ(Response(confirmation.r.block), 1);
  EXPECT_EQ(Response(indication.r.block), 3);
  EXPECT_EQ(UserData(indication.r.block), (std::vector<uint8_t>{0x32, 0x01, 0x00, 0x07}));
}

// A module query that fails with a wrong reply queues no block but announces itself: the waiting
// receive that follows returns empty at once with the error, as the host's receive after the notice.
TEST_F(WaitingReceive, AFailedModuleQueryEndsTheWaitWithItsError) {
  const int h = driver()->open("TalvoPD(MPI)");
  sim->SetRecordReplyLength(134);
  Send(h, QueryRequest(26));
  const Timed failed = Receive(h, 5000);
  EXPECT_EQ(failed.length, 0);
  EXPECT_EQ(failed.r.result, -1);
  EXPECT_EQ(driver()->get_errno(), 219);
  EXPECT_LT(failed.elapsed_ms, 200u);
  const Timed next = Receive(h, 150);
  EXPECT_GE(next.elapsed_ms, 140u) << "one notice, one empty receive";
}

TEST_F(WaitingReceive, AHandleWithAWindowNeverWaits) {
  const int h = OpenHandle();
  const Timed t = Receive(h, 2000);
  EXPECT_EQ(t.length, 0);
  EXPECT_LT(t.elapsed_ms, 50u);
  // Closed and out-of-range handles never wait either.
  const int closed = driver()->open("TalvoPD(MPI)");
  ASSERT_EQ(driver()->close(closed), 0);
  EXPECT_LT(Receive(closed, 2000).elapsed_ms, 50u);
  EXPECT_LT(Receive(traits::kHandleCount, 2000).elapsed_ms, 50u);
  EXPECT_LT(Receive(-1, 2000).elapsed_ms, 50u);
}

TEST_F(WaitingReceive, AWaitHoldsUpNoOtherHandleAndCloseEndsIt) {
  const int waiting = driver()->open("TalvoPD(MPI)");
  const int other = OpenHandle();
  std::atomic<DWORD> waited{0};
  std::atomic<unsigned short> got{1};
  std::thread waiter([&] {
    unsigned short length = 0;
    char buffer[kBlockSize];
    const DWORD t0 = GetTickCount();
    driver()->receive(waiting, 10000, &length, sizeof buffer, buffer);
    waited = GetTickCount() - t0;
    got = length;
  });
  Sleep(200);
  // Receives, sends, opens and closes of other handles go on meanwhile.
  const DWORD t0 = GetTickCount();
  Send(other, QueryRequest(23));
  EXPECT_EQ(Collect(other, 1).size(), 1u);
  const int third = driver()->open("TalvoPD(MPI)");
  EXPECT_EQ(driver()->close(third), 0);
  EXPECT_EQ(Receive(other, 0).length, 0);
  EXPECT_LT(GetTickCount() - t0, 500u);
  EXPECT_EQ(waited.load(), 0u) << "still waiting";

  const DWORD closed_at = GetTickCount();
  EXPECT_EQ(driver()->close(waiting), 0);
  waiter.join();
  EXPECT_LT(GetTickCount() - closed_at, 50u);
  EXPECT_EQ(got.load(), 0);
  EXPECT_LT(waited.load(), 1000u);
}

// The host unloads the driver while one of its threads waits in a receive: the wait ends and the
// thread leaves the library before its code goes.
TEST(WaitingReceiveUnload, UnloadingEndsAWait) {
  harness::DeleteSinecTree();
  harness::WriteSettings(
      "TalvoPD(MPI)",
      {{"TCP_ADDR", "127.0.0.1"}, {"TCP_TIMEOUT", "500"}, {"TCP_PORT", "1"}, {"FastAck", "0"}});
  harness::Driver driver;
  ASSERT_NE(driver.module, nullptr);
  const int h = driver.open("TalvoPD(MPI)");
  std::atomic<DWORD> waited{0};
  std::thread waiter([&] {
    unsigned short length = 0;
    char buffer[kBlockSize];
    const DWORD t0 = GetTickCount();
    driver.receive(h, 10000, &length, sizeof buffer, buffer);
    waited = GetTickCount() - t0;
  });
  Sleep(200);
  const DWORD t0 = GetTickCount();
  EXPECT_TRUE(FreeLibrary(driver.module));
  driver.module = nullptr;
  waiter.join();
  EXPECT_EQ(GetModuleHandleA(TALVO_DLL_FILE), nullptr) << "the driver was unloaded";
  EXPECT_GT(waited.load(), 0u);
  EXPECT_LT(GetTickCount() - t0, 1000u);
  harness::DeleteSinecTree();
}

// The process's threads, as Toolhelp lists them.
int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// A client without a window takes its last answer the moment it is queued and may close and exit at
// once: the close must not return while a thread of the driver (the session worker, a completion
// thread) is still on its way out, or the process ends under it.
TEST_F(WaitingReceive, CloseReturnsOnlyOnceTheHandlesThreadsHaveEnded) {
  const auto cycle = [&] {
    const int h = driver()->open("TalvoPD(MPI)");
    Send(h, OpenRequest());  // starts the session worker
    EXPECT_EQ(Response(Receive(h, 2000).r.block), 1);
    Send(h, Subsystem28Request());  // answered here; a completion thread announces it
    EXPECT_EQ(Response(Receive(h, 2000).r.block), 2);
    EXPECT_EQ(driver()->close(h), 0);
  };
  cycle();
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 20; ++i) {
    cycle();
    ASSERT_EQ(ThreadCount(), before) << "a thread of the driver outlived the close, cycle " << i;
  }
}

}  // namespace
}  // namespace scptest
