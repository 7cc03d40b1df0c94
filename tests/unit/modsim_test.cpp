// The simulated gateway modules: their replies pass the driver's own acceptance tests, their
// state follows set IP and writes, and several of them answer on their own loopback addresses,
// in-process and as a modsim process under remote control. Loopback only, ephemeral ports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"
#include "tools/gwsim/maintenance/maintenance_simulator.h"
#include "tools/gwsim/maintenance/module_responder.h"
#include "tools/gwsim/maintenance/remote_control.h"
#include "tools/gwsim/net.h"

namespace modsim {
namespace {

// Turns the fixed-size arrays the request builders return into the Bytes vectors the responder
// takes.
template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The serial number comes from the last three MAC bytes, so serial_low 0x02 gives 0x000102 =
// "000258" and 0x03 gives "000259"; address_low puts the module at 127.0.0.address_low.
ModuleIdentity Module(const char* name, uint8_t serial_low, uint8_t address_low) {
  ModuleIdentity m;
  m.name = name;
  m.mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, serial_low};
  m.address = {127, 0, 0, address_low};
  return m;
}

// The set IP request names its target by the serial text; mask and gateway are fixed here and only
// the new address varies.
Bytes SetIp(const char* serial, maint::Ipv4 ip) {
  return ToBytes(maint::BuildSetIpRequest(serial, ip, {255, 255, 255, 0}, {127, 0, 0, 1}));
}

// Apart from name, MAC, address and mode, the record fields expected here come from the
// responder's defaults. The identity's mode 0x33 shows as "MPI主从站" in the record and as index 2 in
// the parameter block.
TEST(ModsimResponder, RepliesPassTheDriversAcceptanceAndRenderAsConfigured) {
  ModuleIdentity identity = Module("GW-Alpha", 0x02, 2);
  identity.mode = 0x33;
  ModuleResponder module(identity);

  const Bytes search = ToBytes(maint::BuildSearchRequest());
  const auto record = module.OnDiscovery(search.data(), search.size());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size(), maint::kModuleRecordSize);
  EXPECT_TRUE(maint::IsModuleRecord(record->data(), record->size()));
  const auto row = maint::RenderModuleRecord(record->data(), record->size());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->device_name, "GW-Alpha");
  EXPECT_EQ(row->serial, "000258");
  EXPECT_EQ(row->firmware, "1.2.0.3");
  EXPECT_EQ(row->date, "2024-03-15");
  EXPECT_EQ(row->oem, "TLVO");
  EXPECT_EQ(row->mode, "MPI主从站");
  EXPECT_EQ(row->mac, "00:1A:2B:00:01:02");
  EXPECT_EQ(row->ip, "127.0.0.2");

  // The read reply is checked as the driver checks it: full block size, classified as a read with
  // header.
  const Bytes read = ToBytes(maint::BuildReadParametersRequest());
  const auto block = module.OnMaintenance(read.data(), read.size());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size(), kParameterBlockSize);
  EXPECT_EQ(maint::ClassifyParameterReply(block->data(), block->size()),
            maint::ParameterReply::kReadWithHeader);
  const auto values = maint::ParseParameterBlock(block->data(), block->size());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->station, 3u);
  EXPECT_EQ(values->highest, 31u);
  EXPECT_EQ(values->retries, 2u);
  EXPECT_EQ(values->gap_factor, 10u);
  EXPECT_EQ(values->mode_index, 2);
  EXPECT_EQ(values->ip, "127.0.0.2");
  EXPECT_EQ(values->mask, "255.255.255.0");
  EXPECT_EQ(values->gateway, "127.0.0.1");
  EXPECT_EQ(values->port, 102u);
  EXPECT_EQ(values->target_plc, 2u);

  const Bytes diagnosis = ToBytes(maint::BuildDiagnosisRequest());
  // The fault code is set through the responder's diagnosis state before the requests, and the
  // reply shows it.
  module.diagnosis().fault_code = 0x2F;
  const auto first = module.OnMaintenance(diagnosis.data(), diagnosis.size());
  const auto second = module.OnMaintenance(diagnosis.data(), diagnosis.size());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(maint::IsDiagnosisRecord(first->data(), first->size()));
  const auto a = maint::RenderDiagnosisRecord(first->data(), first->size());
  const auto b = maint::RenderDiagnosisRecord(second->data(), second->size());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mode, "MPI主从站");
  EXPECT_EQ(a->bus_state, "运行");
  EXPECT_EQ(a->baud_detection, "完成");
  EXPECT_EQ(a->baud_rate, "187500 bps");
  EXPECT_EQ(a->masters, "2 ");
  EXPECT_EQ(a->slaves, "3 4 ");
  EXPECT_EQ(a->fault, "2F");
  // Each request moves the counters and the uptime.
  EXPECT_EQ(a->total_requests, "1003");
  // Between two consecutive requests the total grows by three and the uptime by one minute.
  EXPECT_EQ(b->total_requests, "1006");
  EXPECT_EQ(a->correct_responses, "992");
  EXPECT_EQ(b->error_responses, "12");
  EXPECT_EQ(a->uptime, "1 天 01:01");
  EXPECT_EQ(b->uptime, "1 天 01:02");

  // With the flag set, the module still answers, but with a record the acceptance test rejects.
  module.set_malformed_diagnosis(true);
  const auto malformed = module.OnMaintenance(diagnosis.data(), diagnosis.size());
  ASSERT_TRUE(malformed.has_value());
  EXPECT_FALSE(maint::IsDiagnosisRecord(malformed->data(), malformed->size()));
}

// Both set IP and a parameter write move the module: its address, its module record and its next
// read reply follow the new values.
TEST(ModsimResponder, SetIpAndWritesChangeWhatTheModuleReports) {
  ModuleResponder module(Module("GW-Alpha", 0x02, 2));

  // Serial 000259 belongs to MAC tail 00 01 03, so this module ignores the request and sends
  // nothing.
  const Bytes other = SetIp("000259", {127, 0, 0, 7});
  EXPECT_FALSE(module.OnDiscovery(other.data(), other.size())) << "another module's serial number";
  const Bytes mine = SetIp("000258", {127, 0, 0, 9});
  const auto ack = module.OnDiscovery(mine.data(), mine.size());
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(maint::IsSetIpAck(ack->data(), ack->size()));
  EXPECT_EQ(FormatAddress(module.address()), "127.0.0.9");
  const Bytes record = module.ModuleRecord();
  EXPECT_EQ(maint::RenderModuleRecord(record.data(), record.size())->ip, "127.0.0.9");

  // The current parameter block serves as the base the write request is built from.
  const Bytes read = module.ReadReply();
  maint::ParameterEdits edits;
  edits.station = 5;
  edits.highest = 126;
  edits.retries = 8;
  edits.gap_factor = 100;
  edits.mode_index = 0;
  edits.ip = {127, 0, 0, 10};
  edits.mask = {255, 0, 0, 0};
  edits.gateway = {127, 0, 0, 254};
  edits.port = 502;
  edits.target_plc = 3;
  const Bytes write = ToBytes(maint::BuildWriteRequest(read.data(), read.size(), edits));
  // The acknowledgement is classified as kWriteAck, and the edited IP becomes the module's
  // address.
  const auto write_ack = module.OnMaintenance(write.data(), write.size());
  ASSERT_TRUE(write_ack.has_value());
  EXPECT_EQ(maint::ClassifyParameterReply(write_ack->data(), write_ack->size()),
            maint::ParameterReply::kWriteAck);
  EXPECT_EQ(FormatAddress(module.address()), "127.0.0.10");
  const Bytes after = module.ReadReply();
  const auto values = maint::ParseParameterBlock(after.data(), after.size());
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->station, 5u);
  EXPECT_EQ(values->mode_index, 0);
  EXPECT_EQ(values->port, 502u);
  EXPECT_EQ(values->gateway, "127.0.0.254");
  // Bytes the driver does not interpret stay as they were.
  for (size_t i : {12u, 14u, 43u, 56u, 63u, 67u, 99u}) EXPECT_EQ(after[i], read[i]) << i;
}

// Each silence flag stops answers to one request kind while the other kinds are still answered.
// After that, malformed requests and requests on the wrong port get no reply.
TEST(ModsimResponder, SilenceAndMalformedRequestsGetNoAnswer) {
  const Bytes search = ToBytes(maint::BuildSearchRequest());
  const Bytes set_ip = SetIp("000258", {127, 0, 0, 9});
  const Bytes read = ToBytes(maint::BuildReadParametersRequest());
  const Bytes diagnosis = ToBytes(maint::BuildDiagnosisRequest());
  ModuleResponder probe(Module("GW", 0x02, 2));
  // Built with no read reply and no edits, yet the module still answers it when not silenced, as
  // the first ask in the kSilentWrite case expects.
  const Bytes write = ToBytes(maint::BuildWriteRequest(nullptr, 0, {}));
  struct Case {
    unsigned silence;
    const Bytes* request;
    bool discovery;
  };
  const Case cases[] = {
      {kSilentSearch, &search, true}, {kSilentSetIp, &set_ip, true},         {kSilentRead, &read, false},
      {kSilentWrite, &write, false},  {kSilentDiagnosis, &diagnosis, false},
  };
  for (const Case& c : cases) {
    // A fresh module per case, so a flag set in one case cannot silence another.
    ModuleResponder module(Module("GW", 0x02, 2));
    auto ask = [&] {
      return c.discovery ? module.OnDiscovery(c.request->data(), c.request->size())
                         : module.OnMaintenance(c.request->data(), c.request->size());
    };
    EXPECT_TRUE(ask().has_value()) << c.silence;
    module.set_silence(c.silence);
    EXPECT_FALSE(ask().has_value()) << c.silence;
    // Every other kind is still answered.
    for (const Case& other : cases) {
      // Set IP is left out of the cross-check, so the inner loop never moves the module; the kind
      // being silenced is skipped since its answer must be missing.
      if (other.silence == c.silence || other.request == &set_ip) continue;
      const auto reply = other.discovery ? module.OnDiscovery(other.request->data(), other.request->size())
                                         : module.OnMaintenance(other.request->data(), other.request->size());
      EXPECT_TRUE(reply.has_value()) << c.silence << " silences " << other.silence;
    }
  }

  ModuleResponder module(Module("GW", 0x02, 2));
  // Length byte 9 disagrees with the request's real size, and the second copy starts with FF 00
  // like the records; the module answers neither.
  Bytes bad_length = search;
  bad_length[3] = 9;
  Bytes reply_header = search;
  reply_header[0] = 0xFF, reply_header[1] = 0x00;
  EXPECT_FALSE(module.OnDiscovery(bad_length.data(), bad_length.size()));
  EXPECT_FALSE(module.OnDiscovery(reply_header.data(), reply_header.size()));
  EXPECT_FALSE(module.OnDiscovery(read.data(), read.size())) << "read belongs to the maintenance port";
  EXPECT_FALSE(module.OnMaintenance(search.data(), search.size())) << "search belongs to the discovery port";
  EXPECT_FALSE(module.OnDiscovery(nullptr, 0));
  // A write cut to 99 bytes is refused, unlike the full-size one answered above.
  EXPECT_FALSE(module.OnMaintenance(write.data(), 99));
}

// A datagram client on loopback.
class Client {
 public:
  // Binding port 0 on loopback lets the system pick a free port, read back by port().
  Client() {
    std::string error;
    socket_ = net::OpenUdp(net::kLoopback, 0, false, &error);
    EXPECT_NE(socket_, net::kNoSocket) << error;
  }
  ~Client() { net::Close(socket_); }
  uint16_t port() const { return net::LocalPort(socket_); }
  void Send(const Bytes& b, uint32_t address, uint16_t port) {
    net::SendTo(socket_, b.data(), b.size(), address, port);
  }
  // The next datagram within 2 s; empty when none came.
  Bytes Receive(std::string* sender = nullptr, uint16_t* sender_port = nullptr) {
    Bytes buffer(2048);
    // A non-zero result from WaitReadable means nothing arrived within 2000 ms, and the buffer
    // comes back empty.
    if (net::WaitReadable({socket_}, 2000) != 0) return {};
    uint32_t from = 0;
    uint16_t port = 0;
    const long n = net::ReceiveFrom(socket_, buffer.data(), buffer.size(), &from, &port);
    if (n < 0) return {};
    buffer.resize(static_cast<size_t>(n));
    if (sender != nullptr)
      *sender = FormatAddress({uint8_t(from >> 24), uint8_t(from >> 16), uint8_t(from >> 8), uint8_t(from)});
    if (sender_port != nullptr) *sender_port = port;
    return buffer;
  }
  // True when nothing arrives within 300 ms; if a datagram does come it is not read here.
  bool Silent() { return net::WaitReadable({socket_}, 300) != 0; }

 private:
  net::Socket socket_ = net::kNoSocket;
};

uint32_t Loopback(uint8_t last) { return 0x7F000000u | last; }

// The simulator moves a module after it has sent the acknowledgement.
bool EventuallyWithinOneSecond(const std::function<bool()>& done) {
  // Polls every 10 ms, 100 times, then checks once more, so a state reached right at the end still
  // counts.
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

SimulatorOptions LocalOptions() {
  SimulatorOptions o;
  o.discovery_address = "127.0.0.1";
  o.discovery_port = 0;
  o.maintenance_port = 0;
  return o;
}

// AddModule returns 0 and then 1 here, so Loopback(2 + m) is the address given to each module.
// Each reply must come from that module's own address and port and carry that address in its
// parameter block.
TEST(ModsimNetwork, EachModuleAnswersFromItsOwnAddress) {
  MaintenanceSimulator sim(LocalOptions());
  const int alpha = sim.AddModule(Module("GW-Alpha", 0x02, 2));
  const int beta = sim.AddModule(Module("GW-Beta", 0x03, 3));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Client client;
  const Bytes read = ToBytes(maint::BuildReadParametersRequest());
  for (int m : {alpha, beta}) {
    client.Send(read, Loopback(static_cast<uint8_t>(2 + m)), sim.maintenance_port(m));
    std::string sender;
    uint16_t port = 0;
    const Bytes reply = client.Receive(&sender, &port);
    ASSERT_EQ(reply.size(), kParameterBlockSize);
    EXPECT_EQ(sender, "127.0.0." + std::to_string(2 + m));
    EXPECT_EQ(port, sim.maintenance_port(m));
    EXPECT_EQ(maint::ParseParameterBlock(reply.data(), reply.size())->ip, sender);
  }
  // One log entry per request, indexed like the modules. The sender is the client's loopback
  // address and port, and the bytes are the request unchanged.
  const auto log = sim.Log();
  ASSERT_EQ(log.size(), 2u);
  for (int m : {alpha, beta}) {
    EXPECT_EQ(log[m].module, m);
    EXPECT_FALSE(log[m].discovery);
    EXPECT_EQ(log[m].sender, "127.0.0.1");
    EXPECT_EQ(log[m].sender_port, client.port());
    EXPECT_EQ(log[m].bytes, read);
  }
}

TEST(ModsimNetwork, SetIpMovesTheModuleWithinLoopbackOnly) {
  MaintenanceSimulator sim(LocalOptions());
  const int alpha = sim.AddModule(Module("GW-Alpha", 0x02, 2));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Client client;
  const Bytes read = ToBytes(maint::BuildReadParametersRequest());

  // Set IP reaches the module through the discovery port; it then takes requests at its new address.
  client.Send(SetIp("000258", {127, 0, 0, 9}), net::kLoopback, sim.discovery_port());
  const Bytes ack = client.Receive();
  EXPECT_TRUE(maint::IsSetIpAck(ack.data(), ack.size()));
  // The logged discovery entry shows the request was handled; the address change may come later,
  // so it is polled.
  ASSERT_TRUE(sim.WaitForLog([](const auto& log) { return !log.empty() && log[0].discovery; }, 1000));
  ASSERT_TRUE(EventuallyWithinOneSecond([&] { return sim.maintenance_address(alpha) == "127.0.0.9"; }));
  client.Send(read, Loopback(9), sim.maintenance_port(alpha));
  std::string sender;
  EXPECT_EQ(client.Receive(&sender).size(), kParameterBlockSize);
  EXPECT_EQ(sender, "127.0.0.9");
  Bytes record = sim.ModuleRecord(alpha);
  EXPECT_EQ(maint::RenderModuleRecord(record.data(), record.size())->ip, "127.0.0.9");

  // An address outside loopback is reported but never bound: the module stays where it is.
  client.Send(SetIp("000258", {192, 168, 1, 188}), net::kLoopback, sim.discovery_port());
  const Bytes second_ack = client.Receive();
  EXPECT_TRUE(maint::IsSetIpAck(second_ack.data(), second_ack.size()));
  record = sim.ModuleRecord(alpha);
  EXPECT_EQ(maint::RenderModuleRecord(record.data(), record.size())->ip, "192.168.1.188");
  EXPECT_EQ(sim.maintenance_address(alpha), "127.0.0.9");
  client.Send(read, Loopback(9), sim.maintenance_port(alpha));
  EXPECT_EQ(client.Receive().size(), kParameterBlockSize);
}

TEST(ModsimNetwork, SearchDelayAndSilenceAndTheWildcardGuard) {
  MaintenanceSimulator sim(LocalOptions());
  const int alpha = sim.AddModule(Module("GW-Alpha", 0x02, 2));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Client client;
  // The search reply is held back by 300 ms; the lower bound of 280 ms leaves 20 ms of slack for
  // timer granularity.
  sim.SetSearchDelay(alpha, std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  client.Send(ToBytes(maint::BuildSearchRequest()), net::kLoopback, sim.discovery_port());
  const Bytes record = client.Receive();
  EXPECT_EQ(record.size(), maint::kModuleRecordSize);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(280));
  // With only diagnosis silenced, this request gets no answer within the client's 300 ms window.
  sim.SetSilence(alpha, kSilentDiagnosis);
  client.Send(ToBytes(maint::BuildDiagnosisRequest()), Loopback(2), sim.maintenance_port(alpha));
  EXPECT_TRUE(client.Silent());

  if (!net::InPrivateNetworkNamespace()) {
    MaintenanceSimulator wildcard;  // binds 0.0.0.0 by default
    wildcard.AddModule(Module("GW", 0x02, 2));
    EXPECT_FALSE(wildcard.Start(&error));
    EXPECT_NE(error.find("0.0.0.0"), std::string::npos) << error;
  }
  // One module at a non-loopback address makes the whole Start fail, even with a valid loopback
  // module added first.
  MaintenanceSimulator outside(LocalOptions());
  outside.AddModule(Module("GW", 0x02, 2));
  ModuleIdentity far = Module("GW-Far", 0x04, 4);
  far.address = {192, 168, 1, 188};
  outside.AddModule(far);
  EXPECT_FALSE(outside.Start(&error)) << "a module address outside loopback is refused";
}

// RunCommand returns the answer lines and sets ok; a command that only changes state answers with
// no lines.
TEST(ModsimControl, CommandsAnswerAndChangeTheSimulator) {
  MaintenanceSimulator sim(LocalOptions());
  sim.AddModule(Module("GW-Alpha", 0x02, 2));
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  Client client;
  bool ok = false;

  EXPECT_EQ(RunCommand(sim, "silence 0 read diagnosis", &ok), std::vector<std::string>{});
  EXPECT_TRUE(ok);
  client.Send(ToBytes(maint::BuildReadParametersRequest()), Loopback(2), sim.maintenance_port(0));
  EXPECT_TRUE(client.Silent());
  // "silence 0" with no kinds clears the module's flags, so the same read is answered again.
  RunCommand(sim, "silence 0", &ok);
  client.Send(ToBytes(maint::BuildReadParametersRequest()), Loopback(2), sim.maintenance_port(0));
  EXPECT_EQ(client.Receive().size(), kParameterBlockSize);

  const auto parameters = RunCommand(sim, "parameters 0", &ok);
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0], ToHex(sim.Parameters(0)));
  const auto address = RunCommand(sim, "address 0", &ok);
  ASSERT_EQ(address.size(), 1u);
  EXPECT_EQ(address[0], "127.0.0.2 " + std::to_string(sim.maintenance_port(0)));
  // Two entries: the silenced read is logged as well as the answered one. Each line gives the
  // module index, m for a maintenance-port request, the sender address and port, and the request
  // bytes in hex.
  const auto log = RunCommand(sim, "log", &ok);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "0 m 127.0.0.1 " + std::to_string(client.port()) + " 00ff000800425200");
  RunCommand(sim, "clear", &ok);
  EXPECT_TRUE(RunCommand(sim, "log", &ok).empty());

  // Each malformed or out-of-range command, the empty one included, clears ok and answers with
  // exactly one line beginning "error ".
  for (const char* bad :
       {"", "silence 1", "silence 0 loud", "delay 0", "malformed 0 2", "jump", "records x"}) {
    const auto answer = RunCommand(sim, bad, &ok);
    EXPECT_FALSE(ok) << bad;
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].compare(0, 6, "error "), 0) << bad;
  }

  // A module argument is name, MAC, address and mode separated by commas; formatting the parsed
  // identity gives the same text back, with the mode in hex prefixed 0x.
  ModuleIdentity parsed;
  ASSERT_TRUE(ParseModuleArgument("GW-Beta,00:1A:2B:00:01:03,127.0.0.3,0x44", &parsed));
  EXPECT_EQ(ModuleArgument(parsed), "GW-Beta,00:1A:2B:00:01:03,127.0.0.3,0x44");
  // Refused: a MAC of five bytes, an address of three parts, an empty argument, and a name longer
  // than the record's 16-byte name field.
  for (const char* bad : {"GW,00:1A:2B:00:01,127.0.0.3", "GW,00:1A:2B:00:01:03,127.0.0", "",
                          "NameLongerThanSixteen,00:1A:2B:00:01:03,127.0.0.3"}) {
    EXPECT_FALSE(ParseModuleArgument(bad, &parsed)) << bad;
  }
}

// RemoteSimulator runs the modsim program at TALVO_MODSIM_PROGRAM as its own process, driven
// through the same calls as the in-process simulator. It also offers queries for sent diagnosis
// records, the log and parameters.
TEST(ModsimControl, RemoteSimulatorRunsModsimAndEndsIt) {
  RemoteSimulator remote(TALVO_MODSIM_PROGRAM, LocalOptions());
  remote.AddModule(Module("GW-Alpha", 0x02, 2));
  remote.AddModule(Module("GW-Beta", 0x03, 3));
  std::string error;
  ASSERT_TRUE(remote.Start(&error)) << error;
  Client client;
  EXPECT_EQ(remote.maintenance_address(1), "127.0.0.3");
  // The fault set through the remote control appears in the next diagnosis reply from module 1 at
  // 127.0.0.3.
  remote.SetFault(1, 0x1A);
  client.Send(ToBytes(maint::BuildDiagnosisRequest()), Loopback(3), remote.maintenance_port(1));
  const Bytes record = client.Receive();
  ASSERT_TRUE(maint::IsDiagnosisRecord(record.data(), record.size()));
  EXPECT_EQ(maint::RenderDiagnosisRecord(record.data(), record.size())->fault, "1A");
  // The process keeps the diagnosis records each module sent; for module 1 that is exactly the one
  // the client received.
  EXPECT_EQ(remote.DiagnosisRecordsSent(1), std::vector<Bytes>{record});
  const auto log = remote.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].module, 1);
  EXPECT_EQ(log[0].sender_port, client.port());
  EXPECT_EQ(remote.Parameters(0).size(), kParameterBlockSize);

  // Once stopped, the module's address and port are free again.
  const uint16_t port = remote.maintenance_port(0);
  // The bind right after Stop, with no wait, checks that the socket is already released when Stop
  // returns.
  remote.Stop();
  const net::Socket reuse = net::OpenUdp(Loopback(2), port, false, &error);
  EXPECT_NE(reuse, net::kNoSocket) << error;
  net::Close(reuse);
}

}  // namespace
}  // namespace modsim
