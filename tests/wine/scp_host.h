// A host as the tests play it: a session over the driver's exports against a simulated module.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/core/msg_node.h"
#include "scp/core/request_block.h"
#include "tests/wine/harness.h"
#include "tools/gwsim/simulator.h"

namespace scptest {

// Request blocks as the host builds them. l_status carries a marker that every answer keeps.
inline constexpr uint16_t kLStatusMarker = 0x8001;
CMsgNode OpenRequest();
CMsgNode ConnectRequest(uint8_t connection, uint8_t first_param = 0xA0);
CMsgNode DataRequest(uint8_t connection, const std::vector<uint8_t>& user_data);
CMsgNode DisconnectRequest(uint8_t connection);
CMsgNode QueryRequest(int16_t service, uint16_t length = 80);
CMsgNode Subsystem28Request();

struct Received {
  CMsgNode block;
  int result;  // SCP_receive's result
};

// A simulator on a free loopback port, the MPI settings key pointing at it, the driver loaded.
class ScpTest : public harness::DriverTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void WriteDeviceSettings(int timeout_ms, bool fast_ack, int port = -1);
  int OpenHandle();  // SCP_open + SetSinecHWndMsg on the notice window
  void Send(int handle, const CMsgNode& request);
  // Pumps notices and receives until `count` blocks came or the time is up.
  std::vector<Received> Collect(int handle, size_t count, DWORD timeout_ms = 5000);
  // Receives whatever is ready now, without waiting.
  std::vector<Received> Drain(int handle);
  // An open session with connection `connection` connected and one exchange done (polling on).
  uint8_t OpenConnectExchange(int handle);

  std::unique_ptr<gwsim::GatewaySimulator> sim;
  std::unique_ptr<harness::NoticeWindow> notices;
};

uint16_t Response(const CMsgNode& n);
uint8_t Opcode(const CMsgNode& n);
uint8_t Connection(const CMsgNode& n);
std::vector<uint8_t> UserData(const CMsgNode& n);

}  // namespace scptest
