// talvo_capture: writes the capture that the Wireshark dissector test decodes, and what the decode
// must show.
//
//   talvo_capture CAPTURE.pcap EXPECTED.tsv
//
// TCP: the driver's frames, made by its own encoders, exchanged over loopback with the gateway
// simulator run in-process (station query, record query, a connection set-up with S7 traffic,
// fast acknowledge, keep-alive, a frame with a bad length field). UDP: the maintenance requests made
// by the driver's encoders and the module simulator's replies, then replies the driver refuses.
// The capture holds the bytes as they were exchanged, with fixed loopback addresses and ports
// (the simulator itself listens on a free port).
//
// EXPECTED holds one line per check, fields separated by tabs:
//   FRAME  FIELD      VALUE   the field's value in that frame (several occurrences joined by '|')
//   FRAME  expert     LEVELS  the frame's expert infos above "chat", e.g. "warning" or "note,warning";
//                             every frame not named this way must have none
//   FRAME  protocol   NAME    the frame's protocol list holds NAME
//   FRAME  unknown    -       without the module-port preference the frame is not decoded as TALVO
// The values come from what the simulators were set to and from the driver's own renderings.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"
#include "scp/core/module_frames.h"
#include "tests/wireshark/pcap_writer.h"
#include "tools/gwsim/maintenance/module_responder.h"
#include "tools/gwsim/net.h"
#include "tools/gwsim/simulator.h"
#include "tools/scpcli/requests.h"
#include "tools/scpcli/s7_pdu.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The port of the second module connection, decoded only with the preference talvo.tcp_port.
constexpr std::uint16_t kUserModulePort = 10102;
// The station number the gateway simulator is given, and so the value the station-query reply must
// show in talvo.cmd.station.
constexpr std::uint8_t kStation = 5;

// Every UDP request is written from this endpoint and every module reply is written to it, so the
// driver side of all maintenance datagrams is one fixed loopback port.
const pcap::Endpoint kDriverUdp{{127, 0, 0, 1}, 50123};
// Search, set-IP and the malformed search go to the limited broadcast address on the discovery
// port, and the writer gives such frames an all-ones destination MAC.
const pcap::Endpoint kBroadcast{{255, 255, 255, 255}, maint::kDiscoveryPort};

// Each TCP connection in the capture gets its own driver port (49152 to 49155), so the analyser
// sees four separate flows.
pcap::Endpoint Driver(std::uint16_t port) { return {{127, 0, 0, 1}, port}; }
pcap::Endpoint Module(std::array<std::uint8_t, 4> address, std::uint16_t port) { return {address, port}; }

// Renders bytes as lowercase hex, two digits each with no separators, e.g. {0xA0, 0x0F} gives
// "a00f", the form the expected byte fields use.
std::string Hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string Address(const modsim::Address& a) { return modsim::FormatAddress(a); }

// Collects the expected-decode lines in the order the checks are made; nothing is written until
// Write, so a run that stops early leaves no expected file.
class Expectations {
 public:
  void Field(int frame, const std::string& field, const std::string& value) {
    // One check per line; a field with several occurrences must be joined with '|' by the caller,
    // as the merged ISO reply is.
    lines_.push_back(std::to_string(frame) + "\t" + field + "\t" + value);
  }
  // Numbers are written in decimal, so codes, counts and frame numbers compare as text; unsigned
  // and narrower integers convert to long long first.
  void Field(int frame, const std::string& field, long long value) {
    Field(frame, field, std::to_string(value));
  }
  void Expert(int frame, const std::string& levels) { Field(frame, "expert", levels); }
  void Protocol(int frame, const std::string& name) { Field(frame, "protocol", name); }
  void UnknownWithoutPreference(int frame) { Field(frame, "unknown", "-"); }

  // The stream state is tested once after all lines, so a failed open or any failed write returns
  // false; an empty list still creates an empty file.
  bool Write(const std::string& path) const {
    std::ofstream out(path);
    for (const std::string& line : lines_) out << line << "\n";
    return static_cast<bool>(out);
  }

 private:
  std::vector<std::string> lines_;
};

// The driver's end of one TCP connection to the simulator: whole frames in, whole frames out.
class ModuleLink {
 public:
  // A failed connect ends the program through Fail, so every ModuleLink that exists holds a
  // connected socket.
  explicit ModuleLink(std::uint16_t port) {
    std::string error;
    socket_ = gwsim::net::Connect(gwsim::net::kLoopback, port, &error);
    if (socket_ == gwsim::net::kNoSocket) Fail("connect to the simulator: " + error);
  }
  ~ModuleLink() { gwsim::net::Close(socket_); }

  void Send(const Bytes& bytes) {
    if (!gwsim::net::SendAll(socket_, bytes.data(), bytes.size())) Fail("send to the simulator");
  }
  // Loops until exactly n bytes have arrived, since one stream read may return fewer. Each round
  // waits with a 3000 timeout, and a wait that does not return 0, or a read of zero or less, ends
  // the program. n = 0 returns an empty vector without reading.
  Bytes Exactly(std::size_t n) {
    Bytes out(n);
    for (std::size_t have = 0; have < n;) {
      if (gwsim::net::WaitReadable({socket_}, 3000) != 0) Fail("no reply from the simulator");
      const long got = gwsim::net::Receive(socket_, out.data() + have, n - have);
      if (got <= 0) Fail("the simulator closed the connection");
      have += static_cast<std::size_t>(got);
    }
    return out;
  }
  // One frame: command and ISO frames both carry their total length in bytes 2-3.
  Bytes Frame() {
    // The 4-byte head is read first to learn the total length, then the rest: a length field of 00
    // 16 (22) reads 18 more bytes.
    Bytes frame = Exactly(4);
    const std::size_t length = (frame[2] << 8) | frame[3];
    // Below 4 the unsigned subtraction would wrap to a huge count, so such a frame is refused
    // here; the bad-length reply is read with Exactly instead.
    if (length < 4) Fail("a frame with a length field below 4 from the simulator");
    Bytes rest = Exactly(length - 4);
    frame.insert(frame.end(), rest.begin(), rest.end());
    return frame;
  }

  // Static so the free helpers can use it too. std::exit skips the destructors of local objects,
  // and because the expected file is written last, any failure leaves it unwritten and the run
  // exits with 1.
  [[noreturn]] static void Fail(const std::string& what) {
    std::cerr << "talvo_capture: " << what << "\n";
    std::exit(1);
  }

 private:
  gwsim::net::Socket socket_ = gwsim::net::kNoSocket;
};

// Used to put two ISO frames into one TCP segment.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Wraps an S7 payload the way the driver sends it. Its DataRequest builds the message node,
// BuildDataFrame encodes it into a buffer of the maximum data-frame size, and the buffer is cut to
// the length that call returns.
Bytes DataFrameOf(const Bytes& payload) {
  CMsgNode request;
  if (!scpcli::DataRequest(1, payload.data(), payload.size(), &request)) ModuleLink::Fail("data request");
  Bytes frame(kMaxDataFrameSize);
  frame.resize(BuildDataFrame(request, frame.data(), frame.size()));
  return frame;
}

// An S7 acknowledgement with data: header 32 03, reference, parameter and data lengths, error 0 0.
Bytes S7AckData(std::uint16_t reference, const Bytes& parameters, const Bytes& data) {
  // The reference is big-endian in bytes 4-5. Each length takes two bytes with the high byte 0, so
  // parameters and data must each stay below 256 bytes. A reference of 2 gives 00 02.
  Bytes pdu = {0x32,
               0x03,
               0x00,
               0x00,
               static_cast<std::uint8_t>(reference >> 8),
               static_cast<std::uint8_t>(reference),
               0x00,
               static_cast<std::uint8_t>(parameters.size()),
               0x00,
               static_cast<std::uint8_t>(data.size()),
               0x00,
               0x00};
  pdu.insert(pdu.end(), parameters.begin(), parameters.end());
  pdu.insert(pdu.end(), data.begin(), data.end());
  return pdu;
}

// Each byte is 0xA0 + 3i truncated to 8 bits (A0, A3, A6, …, wrapping to 00 at i = 32), so a
// shifted or dropped byte changes the expected hex.
std::array<std::uint8_t, gwsim::kRecordSize> TestRecord() {
  std::array<std::uint8_t, gwsim::kRecordSize> record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
  return record;
}

// Runs the gateway simulator in this process and drives it over a real loopback socket. Each block
// sends the driver's bytes to the simulator and writes the same bytes as the client side of a
// TcpFlow, then reads the reply and writes it as the server side, so the capture holds what was
// exchanged.
void CaptureTcp(pcap::Writer& pcap, Expectations& expect) {
  gwsim::SimulatorConfig config;
  // Port 0 lets the system pick a free port; the links connect to sim.Port(), while the capture
  // shows the fixed module endpoint below.
  config.port = 0;
  gwsim::GatewaySimulator sim(config);
  std::string error;
  if (!sim.Start(&error)) ModuleLink::Fail("start the gateway simulator: " + error);
  sim.SetStation(kStation);
  const auto record = TestRecord();
  sim.SetRecord(record);
  // The module address written in the capture, not where the simulator listens; the first three
  // flows use port 102, so they decode without a preference.
  const pcap::Endpoint module{{127, 0, 0, 2}, 102};

  {  // Module query: station.
    ModuleLink link(sim.Port());
    pcap::TcpFlow flow(pcap, Driver(49152), module);
    flow.Open();
    const auto query = BuildCommandFrame(kCmdStationQuery);
    link.Send(Bytes(query.begin(), query.end()));
    const int q = flow.FromClient(Bytes(query.begin(), query.end()));
    // The station reply has a fixed size, so it is read by count rather than through a length
    // field.
    const int r = flow.FromServer(link.Exactly(kStationReplySize));
    flow.Close();
    expect.Field(q, "talvo.kind", "station query");
    expect.Field(q, "talvo.cmd.code", kCmdStationQuery);
    expect.Field(r, "talvo.kind", "station query reply");
    expect.Field(r, "talvo.cmd.station", kStation);
    // reply_to must name the query's frame number, which is known only from the number FromClient
    // returned.
    expect.Field(r, "talvo.reply_to", q);
    expect.Field(r, "talvo.accepted", 1);
  }
  {  // Module query: record, its reply split over two segments.
    ModuleLink link(sim.Port());
    pcap::TcpFlow flow(pcap, Driver(49153), module);
    flow.Open();
    const auto query = BuildCommandFrame(kCmdRecordQuery);
    link.Send(Bytes(query.begin(), query.end()));
    const int q = flow.FromClient(Bytes(query.begin(), query.end()));
    // The whole reply is read, then written as two segments: the first 100 bytes and the rest.
    // Sequence numbers follow on, so the fields are expected on the second frame, where reassembly
    // completes.
    const Bytes reply = link.Exactly(kRecordReplySizeTotal);
    flow.FromServer(Bytes(reply.begin(), reply.begin() + 100));
    const int r = flow.FromServer(Bytes(reply.begin() + 100, reply.end()));
    flow.Close();
    expect.Field(q, "talvo.kind", "record query");
    expect.Field(r, "talvo.kind", "record query reply");
    // The record must match TestRecord, which the simulator was given before any connection.
    expect.Field(r, "talvo.cmd.record", Hex(Bytes(record.begin(), record.end())));
    expect.Field(r, "talvo.reply_to", q);
    expect.Field(r, "talvo.accepted", 1);
  }
  {  // A session: connection set-up, S7 set-up communication, a read with a merged reply,
     // fast acknowledge, keep-alive, and a reply with a length field below the ISO header.
    ModuleLink link(sim.Port());
    pcap::TcpFlow flow(pcap, Driver(49154), module);
    flow.Open();
    scpcli::ConnectionParams params;
    params.plc_address = 2;
    params.local_address = 0;
    params.rack = 0;
    params.slot = 2;
    const CMsgNode connect = scpcli::ConnectRequest(1, params);
    const auto params_frame = BuildConnectionParamsFrame(connect);
    const Bytes params_bytes(params_frame.begin(), params_frame.end());
    link.Send(params_bytes);
    const int p = flow.FromClient(params_bytes);
    const int pr = flow.FromServer(link.Frame());
    expect.Field(p, "talvo.kind", "connection parameters");
    // The parameter field is everything after the first 8 bytes of the frame, shown as hex.
    expect.Field(p, "talvo.cmd.params", Hex(Bytes(params_bytes.begin() + 8, params_bytes.end())));
    expect.Field(p, "talvo.cmd.params.plc", params.plc_address);
    expect.Field(p, "talvo.cmd.params.own", params.local_address);
    expect.Field(p, "talvo.cmd.params.rack", params.rack);
    expect.Field(p, "talvo.cmd.params.slot", params.slot);
    expect.Field(p, "talvo.cmd.params.type", scpcli::kConnectionTypeProgrammingDevice);
    expect.Field(pr, "talvo.kind", "connection parameters reply");
    expect.Field(pr, "talvo.reply_to", p);

    const Bytes cr(ConnectionRequest().begin(), ConnectionRequest().end());
    link.Send(cr);
    const int c = flow.FromClient(cr);
    const int cc = flow.FromServer(link.Frame());
    expect.Field(c, "talvo.kind", "ISO connection request");
    expect.Protocol(c, "cotp");
    expect.Field(cc, "talvo.kind", "ISO connection confirm");
    expect.Protocol(cc, "cotp");

    // The behaviour is queued before the request is sent, so the simulator answers the next data
    // frame with this acknowledgement, whose reference 1 matches the request's.
    const Bytes setup = DataFrameOf(s7::SetupCommunicationRequest(1, s7::kRequestedPduLength));
    sim.QueueDataBehaviour(gwsim::DataBehaviour::Reply(
        {S7AckData(1, {s7::kSetupCommunication, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0}, {})}));
    link.Send(setup);
    const int j = flow.FromClient(setup);
    const int a = flow.FromServer(link.Frame());
    expect.Field(j, "talvo.kind", "ISO data");
    // The ISO payload length is the frame size minus the data header, so it equals the length of
    // the S7 PDU inside.
    expect.Field(j, "talvo.iso.payload_length", setup.size() - kDataHeaderSize);
    expect.Protocol(j, "s7comm");
    expect.Field(j, "s7comm.param.func", s7::kSetupCommunication);
    expect.Protocol(a, "s7comm");
    expect.Field(a, "s7comm.header.rosctr", s7::kAckData);

    // No reply is read for the fast acknowledge, and nothing from the server is written for it.
    const Bytes fast_ack(kFastAckFrame.begin(), kFastAckFrame.end());
    link.Send(fast_ack);
    const int f = flow.FromClient(fast_ack);
    expect.Field(f, "talvo.kind", "fast acknowledge");

    const Bytes read = DataFrameOf(s7::ReadDbRequest(2, 1, 0, 4));
    const Bytes read_ack =
        S7AckData(2, {s7::kReadVar, 0x01}, {0xFF, 0x04, 0x00, 0x20, 0x11, 0x22, 0x33, 0x44});
    // merged asks the simulator for both copies together. However they arrive, the two frames read
    // are written as one segment, so the decode must show two ISO data frames with their values
    // joined by '|'.
    auto merged = gwsim::DataBehaviour::Reply({read_ack, read_ack});
    merged.merged = true;
    sim.QueueDataBehaviour(merged);
    link.Send(read);
    // This request's frame number is not needed; only the merged reply is checked.
    flow.FromClient(read);
    const Bytes first = link.Frame();
    const int m = flow.FromServer(Concat(first, link.Frame()));
    expect.Field(m, "talvo.kind", "ISO data|ISO data");
    expect.Field(m, "talvo.iso.payload_length",
                 std::to_string(read_ack.size()) + "|" + std::to_string(read_ack.size()));

    const auto keep_alive = BuildCommandFrame(kCmdKeepAlive);
    link.Send(Bytes(keep_alive.begin(), keep_alive.end()));
    const int k = flow.FromClient(Bytes(keep_alive.begin(), keep_alive.end()));
    // The keep-alive reply is read by its fixed command-frame size.
    const int kr = flow.FromServer(link.Exactly(kCommandFrameSize));
    expect.Field(k, "talvo.kind", "keep-alive");
    expect.Field(kr, "talvo.kind", "keep-alive reply");

    // An ISO header 03 00 with a length of 00 03, which is 3 and below its own 4-byte header, then
    // 5 more bytes; Raw has the simulator send it unchanged.
    const Bytes bad = {0x03, 0x00, 0x00, 0x03, 0x02, 0xF0, 0x80, 0x01, 0x02};
    sim.QueueDataBehaviour(gwsim::DataBehaviour::Raw(bad));
    // The same read request is sent again to trigger the queued raw reply. That reply is read by
    // its known size because Frame would refuse its length field.
    link.Send(read);
    flow.FromClient(read);
    const int b = flow.FromServer(link.Exactly(bad.size()));
    expect.Field(b, "talvo.kind", "ISO frame with a bad length");
    expect.Expert(b, "error");
    flow.Close();
  }
  {  // The record query on the port a user configured, answered with one byte too many.
    // Set before this connection, so the record reply is one byte longer than the driver accepts;
    // the extra byte is expected as 00, with the reply not accepted and a warning.
    sim.SetRecordReplyLength(kRecordReplySizeTotal + 1);
    ModuleLink link(sim.Port());
    // A port the dissector handles only when the preference names it, so the query is also checked
    // as not TALVO without it.
    pcap::TcpFlow flow(pcap, Driver(49155), {{127, 0, 0, 2}, kUserModulePort});
    flow.Open();
    const auto query = BuildCommandFrame(kCmdRecordQuery);
    link.Send(Bytes(query.begin(), query.end()));
    const int q = flow.FromClient(Bytes(query.begin(), query.end()));
    const int r = flow.FromServer(link.Exactly(kRecordReplySizeTotal + 1));
    flow.Close();
    expect.Field(q, "talvo.kind", "record query");
    expect.UnknownWithoutPreference(q);
    expect.Field(r, "talvo.kind", "record query reply");
    expect.Field(r, "talvo.cmd.record", Hex(Bytes(record.begin(), record.end())));
    expect.Field(r, "talvo.extra", "00");
    expect.Field(r, "talvo.accepted", 0);
    expect.Expert(r, "warning");
  }
  sim.Stop();
}

// The fields of a module record as the device list shows them.
void ExpectModuleRecord(Expectations& expect, int frame, const Bytes& reply,
                        const modsim::ModuleIdentity& id) {
  // Display texts come from the driver's own RenderModuleRecord on the same bytes, while mode and
  // IP come from the identity the simulator was given. A reply the driver cannot render, or does
  // not take as a module record, ends the run.
  const auto texts = maint::RenderModuleRecord(reply.data(), reply.size());
  if (!texts || !maint::IsModuleRecord(reply.data(), reply.size())) ModuleLink::Fail("module record");
  expect.Field(frame, "talvo.kind", "module record");
  expect.Field(frame, "talvo.accepted", 1);
  expect.Field(frame, "talvo.maint.name", texts->device_name);
  expect.Field(frame, "talvo.maint.firmware", texts->firmware);
  expect.Field(frame, "talvo.maint.date", texts->date);
  expect.Field(frame, "talvo.maint.oem", texts->oem);
  expect.Field(frame, "talvo.maint.mode", id.mode);
  expect.Field(frame, "talvo.maint.mode.shown", texts->mode);
  expect.Field(frame, "talvo.maint.mac", texts->mac);
  // The serial is compared as a number; std::stol throws on text it cannot convert.
  expect.Field(frame, "talvo.maint.serial", std::stol(texts->serial));
  expect.Field(frame, "talvo.maint.ip", Address(id.address));
}

void ExpectDiagnosis(Expectations& expect, int frame, const Bytes& reply, const modsim::DiagnosisValues& d) {
  // Raw values come from the diagnosis values the responder holds, shown texts from the driver's
  // rendering; the record must pass both driver tests or the run ends.
  const auto texts = maint::RenderDiagnosisRecord(reply.data(), reply.size());
  if (!texts || !maint::IsDiagnosisRecord(reply.data(), reply.size())) ModuleLink::Fail("diagnosis record");
  expect.Field(frame, "talvo.kind", "diagnosis record");
  expect.Field(frame, "talvo.accepted", 1);
  expect.Field(frame, "talvo.maint.bus_state", d.bus_state);
  expect.Field(frame, "talvo.maint.baud_detect", d.baud_detection);
  expect.Field(frame, "talvo.maint.baud_rate", d.baud_rate);
  expect.Field(frame, "talvo.maint.mode.shown", texts->mode);
  expect.Field(frame, "talvo.maint.masters", texts->masters);
  expect.Field(frame, "talvo.maint.slaves", texts->slaves);
  expect.Field(frame, "talvo.maint.requests", d.total_requests);
  expect.Field(frame, "talvo.maint.correct", d.correct_responses);
  expect.Field(frame, "talvo.maint.errors", d.error_responses);
  expect.Field(frame, "talvo.maint.s7tcp_clients", d.s7tcp_clients);
  expect.Field(frame, "talvo.maint.talvo_clients", d.talvo_clients);
  expect.Field(frame, "talvo.maint.modbus_clients", d.modbus_clients);
  expect.Field(frame, "talvo.maint.uptime", d.uptime_minutes);
  expect.Field(frame, "talvo.maint.uptime.shown", texts->uptime);
  expect.Field(frame, "talvo.maint.fault", d.fault_code);
  expect.Field(frame, "talvo.maint.fault.shown", texts->fault);
}

void ExpectParameters(Expectations& expect, int frame, const Bytes& block) {
  // Every expected value is parsed by the driver from the block itself, except the mode, which is
  // taken as the raw byte at offset 13.
  const auto values = maint::ParseParameterBlock(block.data(), block.size());
  if (!values) ModuleLink::Fail("parameter block");
  expect.Field(frame, "talvo.maint.station", values->station);
  expect.Field(frame, "talvo.maint.highest", values->highest);
  expect.Field(frame, "talvo.maint.retries", values->retries);
  expect.Field(frame, "talvo.maint.gap_factor", values->gap_factor);
  expect.Field(frame, "talvo.maint.mode", block[13]);
  expect.Field(frame, "talvo.maint.ip", values->ip);
  expect.Field(frame, "talvo.maint.mask", values->mask);
  expect.Field(frame, "talvo.maint.gateway", values->gateway);
  expect.Field(frame, "talvo.maint.s7tcp_port", values->port);
  expect.Field(frame, "talvo.maint.target_plc", values->target_plc);
}

// No value means the responder did not answer, and the run ends rather than writing a frame.
Bytes ToBytes(const std::optional<modsim::Bytes>& reply) {
  if (!reply) ModuleLink::Fail("the module simulator did not answer");
  return *reply;
}

template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The module responders are called directly with the driver-built requests, with no sockets, and
// each request and reply is written with fixed endpoints. Order matters: the set-IP request
// changes module A's address, and later frames use a.address().
void CaptureUdp(pcap::Writer& pcap, Expectations& expect) {
  modsim::ModuleIdentity id_a;
  id_a.name = "TalvoGW-Line3";
  id_a.mode = maint::kModeMpiMasterSlave;
  id_a.mac = {0x02, 0x54, 0x4C, 0x00, 0x01, 0x02};  // locally administered
  id_a.address = {127, 0, 0, 2};
  modsim::ModuleIdentity id_b;
  id_b.name = "GW-B   ";  // trailing blanks, removed for display
  id_b.firmware = "2104";
  id_b.date = "20231201";
  id_b.oem = "OEM1";
  id_b.mode = 0x55;  // not a protocol-mode code
  id_b.mac = {0x02, 0x54, 0x4C, 0xFF, 0xFF, 0xFF};
  id_b.address = {127, 0, 0, 3};
  modsim::ModuleResponder a(id_a);
  modsim::ModuleResponder b(id_b);
  a.diagnosis().fault_code = 0x1A;
  a.diagnosis().baud_rate = 1500000;

  const auto search = ToBytes(maint::BuildSearchRequest());
  const int s = pcap.Udp(kDriverUdp, kBroadcast, search);
  expect.Field(s, "talvo.kind", "search");
  expect.Field(s, "talvo.maint.cmd", maint::kCmdSearch);

  const Bytes record_a = ToBytes(a.OnDiscovery(search.data(), search.size()));
  const int ra = pcap.Udp(Module(id_a.address, maint::kDiscoveryPort), kDriverUdp, record_a);
  ExpectModuleRecord(expect, ra, record_a, id_a);
  const Bytes record_b = ToBytes(b.OnDiscovery(search.data(), search.size()));
  const int rb = pcap.Udp(Module(id_b.address, maint::kDiscoveryPort), kDriverUdp, record_b);
  ExpectModuleRecord(expect, rb, record_b, id_b);
  expect.Expert(rb, "note");  // the unknown protocol-mode code

  const maint::Ipv4 new_ip = {127, 0, 0, 5};
  const maint::Ipv4 new_mask = {255, 255, 255, 0};
  const maint::Ipv4 new_gateway = {127, 0, 0, 1};
  // The request picks a module by serial. The expected serial is read from module A, so this
  // literal has to be A's serial for A to answer.
  const auto set_ip = ToBytes(maint::BuildSetIpRequest("000258", new_ip, new_mask, new_gateway));
  const int si = pcap.Udp(kDriverUdp, kBroadcast, set_ip);
  expect.Field(si, "talvo.kind", "set IP request");
  expect.Field(si, "talvo.maint.serial", a.serial());
  expect.Field(si, "talvo.maint.ip", maint::FormatAddress(new_ip));
  expect.Field(si, "talvo.maint.mask", maint::FormatAddress(new_mask));
  expect.Field(si, "talvo.maint.gateway", maint::FormatAddress(new_gateway));
  const Bytes set_ip_ack = ToBytes(a.OnDiscovery(set_ip.data(), set_ip.size()));
  const int sa = pcap.Udp(Module(id_a.address, maint::kDiscoveryPort), kDriverUdp, set_ip_ack);
  expect.Field(sa, "talvo.kind", "set-IP acknowledgement");
  // The accepted value is the driver's own IsSetIpAck verdict on these bytes.
  expect.Field(sa, "talvo.accepted", maint::IsSetIpAck(set_ip_ack.data(), set_ip_ack.size()) ? 1 : 0);

  // From here module A answers at its new address.
  const pcap::Endpoint module_a{a.address(), maint::kMaintenancePort};
  const auto read = ToBytes(maint::BuildReadParametersRequest());
  const int rr = pcap.Udp(kDriverUdp, module_a, read);
  expect.Field(rr, "talvo.kind", "read parameters");
  const Bytes block = ToBytes(a.OnMaintenance(read.data(), read.size()));
  const int pb = pcap.Udp(module_a, kDriverUdp, block);
  expect.Field(pb, "talvo.kind", "parameter block");
  expect.Field(pb, "talvo.accepted", 1);
  ExpectParameters(expect, pb, block);

  maint::ParameterEdits edits;
  edits.station = 4;
  edits.highest = 63;
  edits.retries = 3;
  edits.gap_factor = 20;
  edits.mode_index = 3;
  edits.ip = new_ip;
  edits.mask = new_mask;
  edits.gateway = new_gateway;
  edits.port = 1102;
  edits.target_plc = 5;
  // The write request starts from the block just read, with the edits applied. Its expected fields
  // are parsed back from the request, so they follow what the driver built.
  const auto write = ToBytes(maint::BuildWriteRequest(block.data(), block.size(), edits));
  const int w = pcap.Udp(kDriverUdp, module_a, write);
  expect.Field(w, "talvo.kind", "write parameters request");
  ExpectParameters(expect, w, write);
  const Bytes write_ack = ToBytes(a.OnMaintenance(write.data(), write.size()));
  const int wa = pcap.Udp(module_a, kDriverUdp, write_ack);
  expect.Field(wa, "talvo.kind", "write acknowledgement");
  expect.Field(wa, "talvo.accepted", 1);

  const auto diagnosis = ToBytes(maint::BuildDiagnosisRequest());
  const int dq = pcap.Udp(kDriverUdp, module_a, diagnosis);
  expect.Field(dq, "talvo.kind", "diagnosis request");
  const Bytes diag_a = ToBytes(a.OnMaintenance(diagnosis.data(), diagnosis.size()));
  const int da = pcap.Udp(module_a, kDriverUdp, diag_a);
  ExpectDiagnosis(expect, da, diag_a, a.diagnosis());
  const pcap::Endpoint module_b{b.address(), maint::kMaintenancePort};
  // The request to module B is written, but only B's reply is checked.
  pcap.Udp(kDriverUdp, module_b, diagnosis);
  const Bytes diag_b = ToBytes(b.OnMaintenance(diagnosis.data(), diagnosis.size()));
  const int db = pcap.Udp(module_b, kDriverUdp, diag_b);
  ExpectDiagnosis(expect, db, diag_b, b.diagnosis());
  expect.Expert(db, "note");  // the unknown protocol-mode code

  // Replies the driver refuses, each with the test that refuses it.
  struct Refused {
    const char* kind;
    std::uint16_t from_port;
    Bytes bytes;
    bool accepted;  // by the driver's own acceptance test
  };
  // Each variant below is a good reply with one change: a byte altered, a record cut short or
  // padded with zeros past the device list's receive size, a length field one below the size, or a
  // diagnosis record cut to 150 bytes with bytes 2-3 set to 150 to match.
  Bytes wrong_byte3 = record_a;
  wrong_byte3[3] = 0x35;
  Bytes long_record = record_a;
  long_record.resize(maint::kDeviceListReceiveSize + 5);
  Bytes bad_ack = set_ip_ack;
  bad_ack[1] = 0x01;
  Bytes bad_header = block;
  bad_header[6] = 'X';
  Bytes bad_length = block;
  bad_length[3] = static_cast<std::uint8_t>(block.size() - 1);
  // From here module A produces a malformed diagnosis record, so no correct one from A follows.
  a.set_malformed_diagnosis(true);
  const Bytes bad_diag = ToBytes(a.OnMaintenance(diagnosis.data(), diagnosis.size()));
  Bytes short_diag(diag_a.begin(), diag_a.begin() + 150);
  short_diag[2] = 0;
  short_diag[3] = 150;
  // Each verdict is the driver's own test on the same bytes, and a variant the driver would accept
  // ends the run, so every frame the dissector must flag is one the driver also refuses.
  const std::vector<Refused> refused = {
      {"module record", maint::kDiscoveryPort, wrong_byte3, maint::IsModuleRecord(wrong_byte3.data(), 54)},
      {"module record", maint::kDiscoveryPort, Bytes(record_a.begin(), record_a.begin() + 40),
       maint::RenderModuleRecord(record_a.data(), 40).has_value()},
      // Longer than the device list's buffer: its receive fails.
      {"module record", maint::kDiscoveryPort, long_record,
       long_record.size() <= maint::kDeviceListReceiveSize},
      {"set-IP acknowledgement", maint::kDiscoveryPort, bad_ack,
       maint::IsSetIpAck(bad_ack.data(), bad_ack.size())},
      {"write acknowledgement", maint::kMaintenancePort, Bytes(block.begin(), block.begin() + 8),
       maint::ClassifyParameterReply(block.data(), 8) == maint::ParameterReply::kWriteAck},
      {"parameter block", maint::kMaintenancePort, bad_header,
       maint::ClassifyParameterReply(bad_header.data(), bad_header.size()) ==
           maint::ParameterReply::kReadWithHeader},
      {"parameter block", maint::kMaintenancePort, bad_length,
       maint::ClassifyParameterReply(bad_length.data(), bad_length.size()) != maint::ParameterReply::kIgnore},
      {"diagnosis record", maint::kMaintenancePort, bad_diag,
       maint::IsDiagnosisRecord(bad_diag.data(), bad_diag.size())},
      {"diagnosis record", maint::kMaintenancePort, short_diag,
       maint::RenderDiagnosisRecord(short_diag.data(), short_diag.size()).has_value()},
  };
  for (const Refused& r : refused) {
    if (r.accepted) ModuleLink::Fail(std::string("a refused ") + r.kind + " passes the driver's test");
    // Each refused reply is written from module A's current address, on the port its kind uses.
    const int frame = pcap.Udp(Module(a.address(), r.from_port), kDriverUdp, r.bytes);
    expect.Field(frame, "talvo.kind", r.kind);
    expect.Field(frame, "talvo.accepted", 0);
    expect.Expert(frame, "warning");
  }

  // Datagrams too short for a header, both ways, and a search whose length field is wrong.
  const int short_reply = pcap.Udp(module_a, kDriverUdp, {0xFF, 0x00, 0x00});
  expect.Field(short_reply, "talvo.kind", "short datagram");
  expect.Field(short_reply, "talvo.accepted", 0);
  expect.Expert(short_reply, "error");
  const int short_request = pcap.Udp(kDriverUdp, module_a, {0x00, 0xFF});
  expect.Field(short_request, "talvo.kind", "short datagram");
  expect.Expert(short_request, "error");
  Bytes bad_search = search;
  bad_search[3] = 9;
  const int bs = pcap.Udp(kDriverUdp, kBroadcast, bad_search);
  expect.Field(bs, "talvo.kind", "search");
  expect.Expert(bs, "warning");
}

}  // namespace

// TCP frames come first and UDP frames follow, so frame numbers run on through one capture. The
// pcap state is checked only at the end, since the writer remembers a failed write, and the
// expected file is written last. A wrong argument count returns 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: talvo_capture CAPTURE.pcap EXPECTED.tsv\n";
    return 2;
  }
  // The socket layer is started before the simulator or any link opens a socket.
  if (!gwsim::net::Startup()) ModuleLink::Fail("sockets");
  pcap::Writer pcap(argv[1]);
  Expectations expect;
  CaptureTcp(pcap, expect);
  CaptureUdp(pcap, expect);
  if (!pcap.ok()) ModuleLink::Fail(std::string("write ") + argv[1]);
  if (!expect.Write(argv[2])) ModuleLink::Fail(std::string("write ") + argv[2]);
  return 0;
}
