// The bounded calls of the module socket against loopback peers: a silent one, one with data
// waiting, and a port where nothing listens.
#include "runtime/my_socket.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    int size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(listener_);
    WSACleanup();
  }
  // Connects `s` to the silent peer and accepts on the peer's side.
  void ConnectToPeer(CMySocket& s) {
    ASSERT_TRUE(s.Create());
    s.ArmTimer(2000);
    ASSERT_TRUE(s.Connect("127.0.0.1", port_));
    s.DisarmTimer();
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_NE(peer_, INVALID_SOCKET);
  }
  static DWORD Since(DWORD t0) { return GetTickCount() - t0; }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST_F(Sockets, AnArmedReceiveFromASilentPeerFailsAfterItsInterval) {
  CMySocket s;
  ConnectToPeer(s);
  char buffer[64];
  DWORD t0 = GetTickCount();
  s.ArmTimer(4000);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1);
  s.DisarmTimer();
  EXPECT_GE(Since(t0), 3900u);
  EXPECT_LT(Since(t0), 4600u);

  t0 = GetTickCount();
  s.ArmTimer(1);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1);
  s.DisarmTimer();
  EXPECT_LT(Since(t0), 50u) << "a 1 ms poll costs about 1 ms, not a timer tick";
}

TEST_F(Sockets, DataWaitingComesAtOnceAndACloseReadsAsZero) {
  CMySocket s;
  ConnectToPeer(s);
  ASSERT_EQ(send(peer_, "abc", 3, 0), 3);
  Sleep(50);
  char buffer[64];
  const DWORD t0 = GetTickCount();
  s.ArmTimer(1);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 3);
  s.DisarmTimer();
  EXPECT_LT(Since(t0), 50u);
  closesocket(peer_);
  peer_ = INVALID_SOCKET;
  s.ArmTimer(1000);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 0);
  s.DisarmTimer();
}

// The contract the session worker sleeps on: the data event of a connected socket fires for bytes
// and for the peer's close; a receive armed with 0 then takes what came, or reports a time-out
// (not a failure) when an earlier receive took it.
TEST_F(Sockets, TheDataEventFiresForBytesAndForTheClose) {
  CMySocket s;
  ConnectToPeer(s);
  ASSERT_NE(s.DataEvent(), nullptr);
  EXPECT_EQ(WaitForSingleObject(s.DataEvent(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(send(peer_, "abc", 3, 0), 3);
  ASSERT_EQ(WaitForSingleObject(s.DataEvent(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  char buffer[64];
  s.ArmTimer(0);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 3);
  EXPECT_FALSE(s.TimedOut());
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), -1);
  EXPECT_TRUE(s.TimedOut());
  s.DisarmTimer();
  closesocket(peer_);
  peer_ = INVALID_SOCKET;
  ASSERT_EQ(WaitForSingleObject(s.DataEvent(), 2000), static_cast<DWORD>(WAIT_OBJECT_0));
  s.ArmTimer(0);
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 0);
  s.DisarmTimer();
}

TEST_F(Sockets, ConnectToAClosedPortFailsAtOnce) {
  CMySocket s;
  ASSERT_TRUE(s.Create());
  closesocket(listener_);
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // the port is free now: nothing listens
  const DWORD t0 = GetTickCount();
  s.ArmTimer(4000);
  EXPECT_FALSE(s.Connect("127.0.0.1", port_));
  s.DisarmTimer();
  EXPECT_LT(Since(t0), 1000u);
}

TEST_F(Sockets, ModuleConnectionsSendSmallFramesAtOnce) {
  CMySocket s;
  ConnectToPeer(s);
  BOOL no_delay = FALSE;
  int size = sizeof no_delay;
  ASSERT_EQ(getsockopt(s.Handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&no_delay), &size), 0);
  EXPECT_TRUE(no_delay);
  // An unarmed call waits as long as it takes: the peer answers after 300 ms.
  char buffer[8];
  std::thread peer([this] {
    Sleep(300);
    send(peer_, "x", 1, 0);
  });
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(s.Receive(buffer, sizeof buffer), 1);
  EXPECT_GE(Since(t0), 250u);
  peer.join();
  // Sending and receiving on a socket that was never opened fail without waiting.
  CMySocket unopened;
  EXPECT_EQ(unopened.Send("x", 1), -1);
  EXPECT_EQ(unopened.Receive(buffer, sizeof buffer), -1);
}

}  // namespace
