// The Windows calls the driver depends on, made to fail on purpose through the DLL's import table:
// the host gets a clear answer (an errno, an abort, a refused open), no block goes without its
// notice, and the driver works again as soon as the call does.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/wine/import_patch.h"
#include "tests/wine/scp_host.h"

namespace scptest {
namespace {

using faults::FaultSwitch;
using faults::ImportPatch;

// One switch and the original function per stand-in.
FaultSwitch g_thread, g_event, g_post, g_event_select, g_socket, g_connect, g_send, g_recv, g_malloc;
decltype(&CreateThread) g_thread_original;
decltype(&CreateEventW) g_event_original;
decltype(&PostMessageW) g_post_original;
decltype(&WSAEventSelect) g_event_select_original;
decltype(&socket) g_socket_original;
decltype(&connect) g_connect_original;
decltype(&send) g_send_original;
decltype(&recv) g_recv_original;
void*(__cdecl* g_malloc_original)(size_t);

HANDLE WINAPI CreateThreadStandIn(LPSECURITY_ATTRIBUTES a, SIZE_T s, LPTHREAD_START_ROUTINE f, LPVOID p,
                                  DWORD fl, LPDWORD id) {
  if (g_thread.Take()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return g_thread_original(a, s, f, p, fl, id);
}
HANDLE WINAPI CreateEventStandIn(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCWSTR name) {
  if (g_event.Take()) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  return g_event_original(a, manual, initial, name);
}
// What a full posted-message queue answers on Windows.
BOOL WINAPI PostMessageStandIn(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (g_post.Take()) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return g_post_original(w, m, wp, lp);
}
int WSAAPI EventSelectStandIn(SOCKET s, WSAEVENT e, long events) {
  if (g_event_select.Take()) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  return g_event_select_original(s, e, events);
}
SOCKET WSAAPI SocketStandIn(int af, int type, int protocol) {
  if (g_socket.Take()) {
    WSASetLastError(WSAEMFILE);
    return INVALID_SOCKET;
  }
  return g_socket_original(af, type, protocol);
}
int WSAAPI ConnectStandIn(SOCKET s, const sockaddr* to, int size) {
  if (g_connect.Take()) {
    WSASetLastError(WSAECONNREFUSED);
    return SOCKET_ERROR;
  }
  return g_connect_original(s, to, size);
}
int WSAAPI SendStandIn(SOCKET s, const char* bytes, int count, int flags) {
  if (g_send.Take()) {
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return g_send_original(s, bytes, count, flags);
}
int WSAAPI RecvStandIn(SOCKET s, char* bytes, int count, int flags) {
  if (g_recv.Take()) {
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return g_recv_original(s, bytes, count, flags);
}
void* __cdecl MallocStandIn(size_t size) { return g_malloc.Take() ? nullptr : g_malloc_original(size); }

int ThreadCount() {
  int n = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 e = {};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snapshot, &e); more; more = Thread32Next(snapshot, &e))
    n += e.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  CloseHandle(snapshot);
  return n;
}

class Faults : public ScpTest {
 public:
  // Points the driver's import at the stand-in; the original goes to `original`.
  template <typename Fn>
  std::unique_ptr<ImportPatch> Patch(const char* dll, const char* name, Fn stand_in, Fn* original) {
    auto patch =
        std::make_unique<ImportPatch>(driver()->module, dll, name, reinterpret_cast<void*>(stand_in));
    EXPECT_TRUE(patch->ok()) << dll << "!" << name << " is not imported by the driver";
    *original = reinterpret_cast<Fn>(patch->original());
    return patch;
  }

  // A handle with an open session on connection `c`, connected and one exchange done.
  int LiveSession(uint8_t* c) {
    const int h = OpenHandle();
    *c = OpenConnectExchange(h);
    return h;
  }

  // One data exchange on a live connection: the send confirmation and the echoed indication.
  void ExpectExchangeWorks(int h, uint8_t c) {
    Send(h, DataRequest(c, {0x32, 0x01, 0x00, 0x00, 0x22}));
    auto got = Collect(h, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Response(got[0].block), 1);
    EXPECT_EQ(Response(got[1].block), 3);
  }

  // A fresh session on a new handle opens, connects and exchanges data.
  void ExpectFreshSessionWorks() {
    uint8_t c = 0;
    const int h = LiveSession(&c);
    ExpectExchangeWorks(h, c);
    EXPECT_EQ(driver()->close(h), 0);
  }
};

TEST_F(Faults, NoThreadForTheWorkerRefusesTheOpenAndTheNextOpenWorks) {
  const int threads = ThreadCount();
  auto patch = Patch("KERNEL32.dll", "CreateThread", &CreateThreadStandIn, &g_thread_original);
  const int h = OpenHandle();
  g_thread.FailAll();
  Send(h, OpenRequest());
  auto refused = Collect(h, 1);
  ASSERT_EQ(refused.size(), 1u) << "the refusal is announced without a worker";
  EXPECT_EQ(Response(refused[0].block), 1);
  EXPECT_EQ(Connection(refused[0].block), 0) << "no connection: the form of an open with none free";
  EXPECT_EQ(driver()->get_errno(), 238);
  // A local answer is announced from the host's own thread when no completion thread starts.
  Send(h, Subsystem28Request());
  auto local = Collect(h, 1);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Response(local[0].block), 2);
  EXPECT_GE(g_thread.failed(), 2);

  g_thread.Stop();
  Send(h, OpenRequest());
  auto open = Collect(h, 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(Connection(open[0].block), 0);
  EXPECT_EQ(driver()->close(h), 0);
  ExpectFreshSessionWorks();
  Sleep(200);
  EXPECT_LE(ThreadCount(), threads) << "no thread of the driver stays behind";
}

// A full message queue refuses posts: every notice owed is posted once the queue takes them
// again, one per block, for the worker's completions and for the local answers alike.
TEST_F(Faults, NoticesAFullQueueRefusedArePostedOnceItHasRoom) {
  auto patch = Patch("USER32.dll", "PostMessageW", &PostMessageStandIn, &g_post_original);
  uint8_t c = 0;
  const int h = LiveSession(&c);
  const int before = notices->notices();
  g_post.FailAll();
  Send(h, DataRequest(c, {0x32, 0x01, 0x00, 0x00, 0x33}));
  Send(h, Subsystem28Request());
  ASSERT_TRUE(sim->WaitFor([&] { return sim->Count(gwsim::FrameKind::kData) >= 2; }, 3000));
  Sleep(300);
  EXPECT_EQ(notices->WaitNotices(before + 1, 100), before) << "nothing got through the full queue";
  EXPECT_GE(g_post.failed(), 3);
  g_post.Stop();
  EXPECT_EQ(notices->WaitNotices(before + 3, 3000), before + 3) << "every owed notice, none twice";
  Sleep(200);
  EXPECT_EQ(notices->WaitNotices(before + 4, 100), before + 3);
  auto got = Drain(h);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Response(got[0].block), 2) << "the local answer first";
  EXPECT_EQ(Response(got[1].block), 1);
  EXPECT_EQ(Response(got[2].block), 3);
  EXPECT_EQ(driver()->close(h), 0);
}

// Without a data event for a socket (no event object, or the event selection refused) the
// worker waits for its sockets by asking them: the session works all the same.
TEST_F(Faults, SocketsWithoutDataEventsStillServeTheSession) {
  {
    auto patch = Patch("KERNEL32.dll", "CreateEventW", &CreateEventStandIn, &g_event_original);
    g_event.FailAll();
    ExpectFreshSessionWorks();
    EXPECT_GE(g_event.failed(), 1);
    g_event.Stop();
  }
  {
    auto patch = Patch("WS2_32.dll", "WSAEventSelect", &EventSelectStandIn, &g_event_select_original);
    g_event_select.FailAll();
    ExpectFreshSessionWorks();
    EXPECT_GE(g_event_select.failed(), 1);
    g_event_select.Stop();
  }
  ExpectFreshSessionWorks();
}

// No socket, or a connect that fails: an abort for a connect request, the module queries'
// unreachable answers, and everything works again afterwards.
TEST_F(Faults, NoSocketOrNoConnectIsAnAbortAndTheModuleUnreachable) {
  struct Case {
    const char* name;
    FaultSwitch* fault;
    std::function<std::unique_ptr<ImportPatch>(Faults&)> patch;
  };
  const Case cases[] = {
      {"socket", &g_socket,
       [](Faults& t) { return t.Patch("WS2_32.dll", "socket", &SocketStandIn, &g_socket_original); }},
      {"connect", &g_connect,
       [](Faults& t) { return t.Patch("WS2_32.dll", "connect", &ConnectStandIn, &g_connect_original); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto patch = k.patch(*this);
    const int h = OpenHandle();
    Send(h, OpenRequest());
    auto open = Collect(h, 1);
    ASSERT_EQ(open.size(), 1u);
    const uint8_t c = Connection(open[0].block);
    k.fault->FailAll();
    Send(h, ConnectRequest(c));
    auto connect = Collect(h, 1);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(Response(connect[0].block), 14) << "an abort indication";
    const int before = notices->notices();
    Send(h, QueryRequest(11));
    EXPECT_EQ(driver()->get_errno(), 207) << "the station query: module unreachable";
    EXPECT_EQ(notices->WaitNotices(before + 1, 3000), before + 1);
    Drain(h);
    k.fault->Stop();
    Send(h, ConnectRequest(c));
    auto again = Collect(h, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(Response(again[0].block), 1) << "connected once the call works again";
    ExpectExchangeWorks(h, c);
    EXPECT_EQ(driver()->close(h), 0);
  }
}

// A send or a receive that fails on a live connection loses that connection: one abort, and the
// next request connects again.
TEST_F(Faults, FailedSendOrReceiveIsOneAbortAndTheNextRequestConnectsAgain) {
  struct Case {
    const char* name;
    FaultSwitch* fault;
    std::function<std::unique_ptr<ImportPatch>(Faults&)> patch;
  };
  const Case cases[] = {
      {"send", &g_send,
       [](Faults& t) { return t.Patch("WS2_32.dll", "send", &SendStandIn, &g_send_original); }},
      {"recv", &g_recv,
       [](Faults& t) { return t.Patch("WS2_32.dll", "recv", &RecvStandIn, &g_recv_original); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto patch = k.patch(*this);
    uint8_t c = 0;
    const int h = LiveSession(&c);
    k.fault->FailNext(1);
    Send(h, DataRequest(c, {0x32, 0x01, 0x00, 0x00, 0x44}));
    auto got = Collect(h, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(Response(got[0].block), 1);
    EXPECT_EQ(Response(got[1].block), 14);
    Sleep(100);
    EXPECT_TRUE(Drain(h).empty()) << "exactly one abort";
    ExpectExchangeWorks(h, c);
    EXPECT_EQ(driver()->close(h), 0);
  }
}

// No memory for a moment: the request is refused with errno 238 and no notice, nothing half-done
// stays behind, and the same requests succeed once memory is there again.
TEST_F(Faults, NoMemoryRefusesTheRequestAndNothingIsHalfDone) {
  auto patch = Patch("msvcrt.dll", "malloc", &MallocStandIn, &g_malloc_original);
  const int h = OpenHandle();
  const int before = notices->notices();
  // The allocation each request needs first (the copy of its answer) fails.
  g_malloc.FailNext(1);
  Send(h, Subsystem28Request());
  EXPECT_EQ(driver()->get_errno(), 238);
  g_malloc.FailNext(1);
  Send(h, OpenRequest());
  EXPECT_EQ(driver()->get_errno(), 238);
  g_malloc.Stop();
  Sleep(200);
  EXPECT_EQ(notices->WaitNotices(before + 1, 100), before) << "no notice for what was not queued";
  EXPECT_TRUE(Drain(h).empty());
  EXPECT_GE(g_malloc.failed(), 2);
  // The open that failed began no session: the next one does, and its close returns at once.
  Send(h, OpenRequest());
  auto open = Collect(h, 1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(Connection(open[0].block), 0);
  Send(h, Subsystem28Request());
  EXPECT_EQ(Collect(h, 1).size(), 1u);
  EXPECT_EQ(driver()->close(h), 0);
  ExpectFreshSessionWorks();
}

}  // namespace
}  // namespace scptest
