/*
 * Builds the request blocks the tests send, reads fields out of the blocks they get back, and
 * implements the ScpTest fixture. SetUp starts a gateway simulator on a loopback port of its own
 * choosing and only then writes the device settings, because those settings read the port back
 * from the running simulator. Send and Drain wrap the driver's send and receive exports, and
 * Collect alternates a short wait on the notice window with a Drain. OpenConnectExchange chains
 * open, connect and one data request, collecting the answers to each step before sending the next.
 */
#include "tests/wine/scp_host.h"

#include <cstring>

namespace scptest {

namespace {
// Every request starts here: length, subsystem and opcode set, and l_status set to the marker that
// every answer must carry back unchanged.
CMsgNode Base(uint16_t length, uint8_t subsystem, uint8_t opcode) {
  CMsgNode n;
  n.length = length;
  PutU8(n, rb::kSubsystem, subsystem);
  PutU8(n, rb::kOpcode, opcode);
  PutLe16(n, rb::kLStatus, kLStatusMarker);
  return n;
}
}  // namespace

CMsgNode OpenRequest() { return Base(80, 0x40, 0); }

CMsgNode ConnectRequest(uint8_t connection, uint8_t first_param) {
  CMsgNode n = Base(100, 0x40, 1);
  PutU8(n, rb::kAppOpcode, connection);
  // The connection parameters take bytes 80..99 and count up from first_param, so the default 0xA0
  // gives 0xA0..0xB3.
  for (int i = 0; i < 20; ++i) n.block[80 + i] = static_cast<uint8_t>(first_param + i);
  return n;
}

CMsgNode DataRequest(uint8_t connection, const std::vector<uint8_t>& user_data) {
  // The length is the 80-byte header plus the user data, so five bytes of user data give a block
  // of 85.
  CMsgNode n = Base(static_cast<uint16_t>(80 + user_data.size()), 0x40, 6);
  PutU8(n, rb::kAppOpcode, connection);
  std::memcpy(n.block + 80, user_data.data(), user_data.size());
  return n;
}

CMsgNode DisconnectRequest(uint8_t connection) {
  CMsgNode n = Base(80, 0x40, 12);
  PutU8(n, rb::kAppOpcode, connection);
  return n;
}

CMsgNode QueryRequest(int16_t service, uint16_t length) {
  CMsgNode n = Base(length, 0x22, 0);
  PutLe16(n, rb::kService, static_cast<uint16_t>(service));
  return n;
}

CMsgNode Subsystem28Request() { return Base(90, 0x28, 0x30); }

uint16_t Response(const CMsgNode& n) { return GetLe16(n, rb::kResponse); }
uint8_t Opcode(const CMsgNode& n) { return GetU8(n, rb::kOpcode); }
uint8_t Connection(const CMsgNode& n) { return GetU8(n, rb::kAppOpcode); }
std::vector<uint8_t> UserData(const CMsgNode& n) {
  // A block of 80 bytes or fewer has only a header, so it yields an empty vector rather than a
  // reversed range.
  return n.length > 80 ? std::vector<uint8_t>(n.block + 80, n.block + n.length) : std::vector<uint8_t>();
}

void ScpTest::SetUp() {
  DriverTest::SetUp();
  gwsim::SimulatorConfig config;
  config.address = "127.0.0.1";
  // Port 0 lets the simulator pick a free port, which WriteDeviceSettings later reads through
  // sim->Port().
  config.port = 0;
  sim = std::make_unique<gwsim::GatewaySimulator>(config);
  std::string error;
  ASSERT_TRUE(sim->Start(&error)) << error;
  notices = std::make_unique<harness::NoticeWindow>();
  // The defaults for most tests are a 2000 ms timeout with fast acknowledge on; single tests
  // overwrite them before opening a handle.
  WriteDeviceSettings(2000, true);
}

void ScpTest::TearDown() {
  // sim is only set once SetUp gets that far, so TearDown checks it before stopping.
  if (sim) sim->Stop();
  DriverTest::TearDown();
}

void ScpTest::WriteDeviceSettings(int timeout_ms, bool fast_ack, int port) {
  harness::WriteSettings("TalvoPD(MPI)", {{"TCP_ADDR", "127.0.0.1"},
                                          {"TCP_TIMEOUT", std::to_string(timeout_ms)},
                                          {"TCP_PORT", std::to_string(port >= 0 ? port : sim->Port())},
                                          {"FastAck", fast_ack ? "1" : "0"}});
}

int ScpTest::OpenHandle() {
  const int h = driver()->open("TalvoPD(MPI)");
  EXPECT_EQ(driver()->set_hwnd_msg(h, notices->hwnd(), harness::NoticeWindow::kMessage), 0);
  return h;
}

void ScpTest::Send(int handle, const CMsgNode& request) {
  // The export takes a non-const char*, so it gets a copy and the caller's block stays as built.
  CMsgNode copy = request;
  EXPECT_EQ(driver()->send(handle, request.length, reinterpret_cast<char*>(copy.block)), 0);
}

std::vector<Received> ScpTest::Drain(int handle) {
  std::vector<Received> got;
  for (;;) {
    Received r{};
    unsigned short len = 0;
    r.result = driver()->receive(handle, 0, &len, kBlockSize, reinterpret_cast<char*>(r.block.block));
    r.block.length = len;
    // A length of 0 means nothing is queued and ends the loop, so the empty receive is never
    // stored.
    if (len == 0) break;
    got.push_back(r);
  }
  return got;
}

std::vector<Received> ScpTest::Collect(int handle, size_t count, DWORD timeout_ms) {
  std::vector<Received> got;
  const DWORD t0 = GetTickCount();
  // Each pass waits at most 20 ms for one more notice, so the loop does not spin. A single Drain
  // can add several blocks, so more than count may come back.
  while (got.size() < count && GetTickCount() - t0 < timeout_ms) {
    notices->WaitNotices(notices->notices() + 1, 20);
    for (Received& r : Drain(handle)) got.push_back(r);
  }
  return got;
}

uint8_t ScpTest::OpenConnectExchange(int handle) {
  Send(handle, OpenRequest());
  auto open = Collect(handle, 1);
  EXPECT_EQ(open.size(), 1u);
  // If the open went unanswered, connection 1 is used so the later steps still run and fail on
  // their own checks.
  const uint8_t c = open.empty() ? 1 : Connection(open[0].block);
  Send(handle, ConnectRequest(c));
  EXPECT_EQ(Collect(handle, 1).size(), 1u);
  Send(handle, DataRequest(c, {0x32, 0x01, 0x00, 0x00, 0x11}));
  // A data request gives two blocks: the send confirmation and then the module's reply.
  EXPECT_EQ(Collect(handle, 2).size(), 2u);
  return c;
}

}  // namespace scptest
