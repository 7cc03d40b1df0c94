// The gateway module simulator, driven over loopback the way the driver drives a module.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/options.h"
#include "tools/gwsim/simulator.h"

namespace gwsim {
namespace {

using Clock = std::chrono::steady_clock;

// Joins the parts in order. The tests use it to build requests and the exact byte stream they
// expect back.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Zeros(std::size_t n) { return Bytes(n, 0x00); }

// The driver's 74-byte connection request.
const Bytes kConnectionRequest = Cat(
    {{0x03, 0x00, 0x00, 0x4A, 0x45, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC1, 0x1C, 0x01, 0x00, 0x00, 0x02},
     Zeros(22),
     {0x01, 0x00, 0xC2, 0x1C, 0x01, 0x06, 0x01, 0x02, 0x00, 0x25, 0x00, 0x00, 0x00, 0x01, 0x02},
     Zeros(15),
     {0x01, 0x02, 0xC0, 0x01, 0x0A}});
// Twenty distinct bytes, so a slip in the header offset shows up when the logged frame is compared
// after skipping 8 bytes.
const Bytes kParameters = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                           0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
// An 8-byte command header followed by the parameters, 28 bytes in all.
const Bytes kConnectionParameters = Cat({{0x00, 0xFF, 0x00, 0x1C, 0x00, 0x00, 0x1B, 0x00}, kParameters});
// The gateway commands share one 8-byte shape and differ in byte 6. Only the station query's
// expected reply is pinned down: the station number goes in byte 7 (0x05 here, 0x09 after "station
// 9").
const Bytes kKeepAlive = {0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
const Bytes kStationQuery = {0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x0B, 0x00};
const Bytes kRecordQuery = {0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x1A, 0x00};
// A 7-byte frame whose length field is 7, so it carries no payload. The simulator logs it as
// kFastAck, and chaos sends it as the "empty" frame.
const Bytes kFastAck = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};
// A 90-byte request block's data frame: 10 bytes of user data.
const Bytes kDataFrame = {0x03, 0x00, 0x00, 0x11, 0x02, 0xF0, 0x80, 0x32, 0x01,
                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// The driver's end of a connection.
class Client {
 public:
  // Connects to the simulator on loopback. A failure is recorded but not fatal, so socket_ stays
  // kNoSocket.
  explicit Client(std::uint16_t port) {
    std::string error;
    socket_ = net::Connect(net::kLoopback, port, &error);
    EXPECT_NE(socket_, net::kNoSocket) << error;
  }
  // Going out of scope closes the socket. The log test relies on this to end connection 1 before
  // opening connection 2.
  ~Client() { net::Close(socket_); }

  void Send(const Bytes& bytes) { EXPECT_TRUE(net::SendAll(socket_, bytes.data(), bytes.size())); }

  // What arrives within first_ms, and after it until the line has been quiet for quiet_ms.
  Bytes ReadQuiet(int first_ms = 1000, int quiet_ms = 50) {
    // Waits up to first_ms for the first bytes, then only quiet_ms for each later batch. A
    // time-out, or a Receive of zero or less (peer closed), ends the read with whatever has come
    // so far.
    Bytes all;
    for (int wait = first_ms; net::WaitReadable({socket_}, wait) == 0; wait = quiet_ms) {
      std::uint8_t buffer[2048];
      long n = net::Receive(socket_, buffer, sizeof buffer);
      if (n <= 0) break;
      all.insert(all.end(), buffer, buffer + n);
    }
    return all;
  }
  // True when nothing at all arrives within ms.
  bool Silent(int ms = 150) { return ReadQuiet(ms).empty(); }

  // Bytes per burst, bursts being separated by gaps of at least gap_ms, until `total` bytes came or no
  // new burst began within first_ms.
  std::vector<std::size_t> Bursts(std::size_t total, int gap_ms, int first_ms = 1000, Bytes* all = nullptr) {
    // A burst grows while bytes keep coming within gap_ms of each other; a gap that long closes
    // it. For example, frames of 4, 8 and 9 bytes sent 120 ms apart give {4, 8, 9}.
    std::vector<std::size_t> bursts;
    std::size_t got = 0;
    std::size_t current = 0;
    while (got < total) {
      // Between bursts the longer first_ms is allowed, so a slow start is not taken as the end.
      int wait = current == 0 ? first_ms : gap_ms;
      if (net::WaitReadable({socket_}, wait) != 0) {
        // A time-out with no burst open means no new burst began, so reading stops.
        if (current == 0) break;
        bursts.push_back(current);
        current = 0;
        continue;
      }
      std::uint8_t buffer[2048];
      long n = net::Receive(socket_, buffer, sizeof buffer);
      if (n <= 0) break;
      if (all) all->insert(all->end(), buffer, buffer + n);
      current += static_cast<std::size_t>(n);
      got += static_cast<std::size_t>(n);
    }
    // Reaching `total` in the middle of a burst leaves it open, so it is recorded here.
    if (current) bursts.push_back(current);
    return bursts;
  }

  // True when the simulator closed the connection within timeout_ms (after any bytes still in flight).
  bool SeesClose(int timeout_ms = 1000) {
    // Polls in 20 ms slices until the deadline. Bytes still in flight are read and thrown away;
    // only a Receive of zero or less counts as the close.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      if (net::WaitReadable({socket_}, 20) != 0) continue;
      std::uint8_t buffer[256];
      if (net::Receive(socket_, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

 private:
  net::Socket socket_ = net::kNoSocket;
};

class gwsimTest : public ::testing::Test {
 protected:
  // Forces loopback and port 0 so the OS picks a free port. Calling Start again replaces sim_, and
  // the chaos tests call Stop first.
  void Start(SimulatorConfig config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    sim_ = std::make_unique<GatewaySimulator>(config);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ASSERT_NE(sim_->Port(), 0);
  }
  // Counts frames of one kind on the given connection, with 0 meaning what Count's one-argument
  // form means. WaitFor polls the predicate until it holds or times out.
  bool WaitFrames(FrameKind kind, std::size_t n, int connection = 0) {
    return sim_->WaitFor([&] { return sim_->Count(kind, connection) >= n; });
  }

  std::unique_ptr<GatewaySimulator> sim_;
};

TEST_F(gwsimTest, AnswersGatewayCommandsAndTheConnectionRequest) {
  SimulatorConfig config;
  // The station number should come back in the last byte of the station query's reply.
  config.station = 0x05;
  Start(config);
  Client driver(sim_->Port());
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;  // exact, or empty for "some reply"
  } cases[] = {
      {"station query", kStationQuery, {0x00, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x0B, 0x05}},
      {"keep-alive", kKeepAlive, {}},
      {"connection parameters", kConnectionParameters, {}},
      {"connection request", kConnectionRequest, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.Send(c.request);
    Bytes reply = driver.ReadQuiet();
    // An empty expected reply accepts any reply of 1 to 64 bytes.
    if (!c.reply.empty()) {
      EXPECT_EQ(Hex(reply), Hex(c.reply));
    } else {
      EXPECT_GE(reply.size(), 1u);
      EXPECT_LE(reply.size(), 64u);
    }
    if (c.request == kConnectionRequest) {
      // A connection confirm: one whole TPKT frame, COTP code D0.
      ASSERT_GE(reply.size(), 7u);
      EXPECT_EQ(reply[0], 0x03);
      // The length field in bytes 2–3 equals the number of bytes read, so the confirm arrived as
      // exactly one frame.
      EXPECT_EQ(static_cast<std::size_t>(reply[2] << 8 | reply[3]), reply.size());
      EXPECT_EQ(reply[5], 0xD0);
    }
  }
  // Connections are numbered from 1 in the order they are accepted.
  EXPECT_TRUE(sim_->IsOpen(1));
}

class gwsimRecordLength : public gwsimTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(gwsimRecordLength, RecordQueryGetsTheConfiguredLength) {
  SimulatorConfig config;
  // Each record byte is 0xA0 XOR its index, so a shift or a truncation shows up position by
  // position.
  for (std::size_t i = 0; i < kRecordSize; ++i) config.record[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  Start(config);
  // The reply length is set on the running simulator, and the query sent afterwards gets it.
  sim_->SetRecordReplyLength(GetParam());
  Client driver(sim_->Port());
  driver.Send(kRecordQuery);
  Bytes reply = driver.ReadQuiet();
  ASSERT_EQ(reply.size(), GetParam());
  EXPECT_EQ(Hex(Bytes(reply.begin(), reply.begin() + 8)).substr(0, 5), "00 FF");
  EXPECT_EQ(reply[6], 0x1A);
  // The record starts at reply byte 8, so reply[8] is 0xA0 and reply[9] is 0xA1. Positions 8 to
  // 134 are checked, fewer when the reply is shorter.
  for (std::size_t i = 8; i < reply.size() && i < 135; ++i) ASSERT_EQ(reply[i], 0xA0 ^ (i - 8)) << i;
}

// The record reply lengths under test are 134, 135 and 136.
INSTANTIATE_TEST_SUITE_P(gwsim, gwsimRecordLength, ::testing::Values(134u, 135u, 136u));

TEST_F(gwsimTest, EchoesADataFrameByDefault) {
  Start();
  Client driver(sim_->Port());
  driver.Send(kDataFrame);
  EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(kDataFrame));
}

struct ShapeCase {
  const char* name;
  const char* behaviour;
  Bytes request_payload;
  Bytes expected;
  std::vector<std::size_t> bursts;
};

// Lets gtest name a failing case by its name and behaviour text instead of dumping its bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name << ": " << c.behaviour; }

class gwsimShapes : public gwsimTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(gwsimShapes, ReplyArrivesAsConfigured) {
  const ShapeCase& c = GetParam();
  std::string error;
  auto behaviour = ParseBehaviour(c.behaviour, &error);
  ASSERT_TRUE(behaviour) << error;
  SimulatorConfig config;
  config.data = *behaviour;
  Start(config);
  Client driver(sim_->Port());
  driver.Send(DataFrame(c.request_payload));
  Bytes all;
  // Pauses in the cases are 120 ms; a gap of 50 ms separates bursts.
  std::vector<std::size_t> bursts = driver.Bursts(c.expected.size(), 50, 1000, &all);
  EXPECT_EQ(Hex(all), Hex(c.expected));
  EXPECT_EQ(bursts, c.bursts);
}

// DataFrame adds a 7-byte header, so kA becomes 10 bytes and kB 11. That gives bursts {10, 11}
// when the frames are separate and {21} when merged, while split=4,8 cuts the 21 bytes into 4, 8
// and the remaining 9.
const Bytes kA = {0x32, 0x03, 0xAA};
const Bytes kB = {0x32, 0x07, 0xBB, 0xCC};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    gwsim, gwsimShapes,
    ::testing::Values(
        ShapeCase{"separate", "reply 3203AA 3207BBCC delay=120", {0x01},
                  Cat({DataFrame(kA), DataFrame(kB)}), {10, 11}},
        ShapeCase{"merged", "reply 3203AA 3207BBCC merged delay=120", {0x01},
                  Cat({DataFrame(kA), DataFrame(kB)}), {21}},
        ShapeCase{"split across frames", "reply 3203AA 3207BBCC split=4,8 delay=120", {0x01},
                  Cat({DataFrame(kA), DataFrame(kB)}), {4, 8, 9}},
        ShapeCase{"echo split", "echo split=3 delay=120", {0x32, 0x01, 0x09},
                  DataFrame({0x32, 0x01, 0x09}), {3, 7}},
        ShapeCase{"length 3", "reply 0102 length=3", {0x01},
                  {0x03, 0x00, 0x00, 0x03, 0x02, 0xF0, 0x80, 0x01, 0x02}, {9}},
        ShapeCase{"length beyond the bytes", "reply 0102 length=200", {0x01},
                  {0x03, 0x00, 0x00, 0xC8, 0x02, 0xF0, 0x80, 0x01, 0x02}, {9}},
        ShapeCase{"raw", "raw 03 00 00 05 AA", {0x01}, {0x03, 0x00, 0x00, 0x05, 0xAA}, {5}}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) {
      std::string name = info.param.name;
      // Parameter names may hold only letters, digits and underscores, so "split across frames"
      // becomes "split_across_frames".
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });
// clang-format on

TEST_F(gwsimTest, SilenceLeavesTheConnectionOpen) {
  SimulatorConfig config;
  config.data = DataBehaviour::Silence();
  Start(config);
  Client driver(sim_->Port());
  driver.Send(kDataFrame);
  // Silence sends nothing back for data and keeps the connection open, yet the keep-alive after it
  // is still answered.
  EXPECT_TRUE(driver.Silent());
  EXPECT_TRUE(sim_->IsOpen(1));
  driver.Send(kKeepAlive);
  EXPECT_FALSE(driver.ReadQuiet().empty());
}

TEST_F(gwsimTest, ClosesTheConnectionWhenTold) {
  struct Case {
    const char* behaviour;
    Bytes before_close;
  } cases[] = {{"close", {}}, {"echo close", kDataFrame}};
  Start();
  // Counts connections on the test side so it matches the number the simulator gives each new
  // Client, 1 and then 2.
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::string error;
    // A behaviour set on the running simulator applies to the frames that come after it.
    sim_->SetDataBehaviour(*ParseBehaviour(c.behaviour, &error));
    Client driver(sim_->Port());
    ++connection;
    driver.Send(kDataFrame);
    // "close" sends nothing before closing, while "echo close" returns the frame first.
    EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(c.before_close));
    EXPECT_TRUE(driver.SeesClose());
    EXPECT_TRUE(sim_->WaitFor([&] { return !sim_->IsOpen(connection); }));
  }
  // And on the test's command.
  sim_->SetDataBehaviour(DataBehaviour::Echo());
  Client driver(sim_->Port());
  // Waits for the accept, since closing before it would find no open connection.
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->OpenConnections() == 1; }));
  // 0 closes every open connection and returns how many it closed, here the single one.
  EXPECT_EQ(sim_->CloseConnection(0), 1);
  EXPECT_TRUE(driver.SeesClose());
  // ConnectionCount counts every accepted connection, closed ones included: two from the loop plus
  // this one.
  EXPECT_EQ(sim_->ConnectionCount(), 3);
}

TEST_F(gwsimTest, QueuedRepliesComeFirstThenTheHandlerThenTheDefault) {
  Start();
  sim_->QueueDataBehaviour(DataBehaviour::Reply({{0x32, 0x03, 0x01}}));
  // The handler sees the connection number and the payload. Returning nullopt declines, and the
  // frame falls through to the default behaviour, echo.
  sim_->SetDataHandler([](int connection, const Bytes& payload) -> std::optional<DataBehaviour> {
    if (payload.size() == 1 && payload[0] == 0x77)
      return DataBehaviour::Reply({{0x32, 0x03, 0x77, static_cast<std::uint8_t>(connection)}});
    return std::nullopt;
  });
  Client driver(sim_->Port());
  struct Step {
    Bytes payload;
    Bytes reply_payload;
  } steps[] = {
      {{0x77}, {0x32, 0x03, 0x01}},        // the queued one-shot, though the handler would answer
      {{0x77}, {0x32, 0x03, 0x77, 0x01}},  // the handler, with the connection number
      {{0x55}, {0x55}},                    // the handler declines: echo
  };
  for (const Step& s : steps) {
    driver.Send(DataFrame(s.payload));
    EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(DataFrame(s.reply_payload)));
  }
}

TEST_F(gwsimTest, SendsFramesUnaskedToOneOrAllConnections) {
  Start();
  Client first(sim_->Port());
  Client second(sim_->Port());
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->OpenConnections() == 2; }));

  const Bytes job = {0x32, 0x01, 0x00, 0x00, 0x44, 0x00, 0x00, 0x08};
  // Target 0 sends to every open connection and returns 2. A list of payloads goes out as
  // consecutive data frames.
  EXPECT_EQ(sim_->SendUnasked(0, std::vector<Bytes>{job}), 2);
  EXPECT_EQ(Hex(first.ReadQuiet()), Hex(DataFrame(job)));
  EXPECT_EQ(Hex(second.ReadQuiet()), Hex(DataFrame(job)));

  // Target 2 reaches only the second client, and the first stays silent.
  EXPECT_EQ(sim_->SendUnasked(2, std::vector<Bytes>{kA, kB}), 1);
  EXPECT_TRUE(first.Silent());
  EXPECT_EQ(Hex(second.ReadQuiet()), Hex(Cat({DataFrame(kA), DataFrame(kB)})));

  // There is no connection 3, so nothing is sent and the count is 0.
  EXPECT_EQ(sim_->SendUnasked(3, std::vector<Bytes>{job}), 0);
}

TEST_F(gwsimTest, LogsEveryFrameReceivedPerConnection) {
  Start();
  {
    Client driver(sim_->Port());
    // Two frames in one send, a frame cut over two sends, then what the driver must not send.
    driver.Send(Cat({kConnectionParameters, kConnectionRequest}));
    // Drains the replies and paces the sends, keeping each later frame out of the earlier reads.
    driver.ReadQuiet(1000, 30);
    // The data frame goes out in two sends 30 ms apart, so the simulator must join the pieces into
    // one logged kData frame.
    driver.Send(Bytes(kDataFrame.begin(), kDataFrame.begin() + 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    driver.Send(Bytes(kDataFrame.begin() + 5, kDataFrame.end()));
    driver.ReadQuiet(1000, 30);
    driver.Send(kFastAck);
    // A length field of 3 is below the 7-byte header, so the frame is logged as kGarbage.
    driver.Send({0x03, 0x00, 0x00, 0x03, 0x02, 0xF0});  // length field below the header
    ASSERT_TRUE(WaitFrames(FrameKind::kGarbage, 1));
  }
  Client other(sim_->Port());
  // Waiting for the second accept and the first close ensures connection 1's log holds every
  // frame.
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->ConnectionCount() == 2 && !sim_->IsOpen(1); }));

  std::vector<Frame> log = sim_->Received(1);
  std::vector<FrameKind> kinds;
  for (const Frame& f : log) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::kConnectionParameters, FrameKind::kConnectionRequest,
                                           FrameKind::kData, FrameKind::kFastAck, FrameKind::kGarbage}));
  ASSERT_EQ(log.size(), 5u);
  // Skipping the 8-byte header of the logged frame leaves exactly the 20 parameter bytes.
  EXPECT_EQ(Hex(Bytes(log[0].bytes.begin() + 8, log[0].bytes.end())), Hex(kParameters));
  EXPECT_EQ(log[1].bytes, kConnectionRequest);
  EXPECT_EQ(log[2].bytes, kDataFrame);
  // DataPayload strips the 7-byte header of a data frame.
  EXPECT_EQ(Hex(DataPayload(log[2])), Hex(Bytes(kDataFrame.begin() + 7, kDataFrame.end())));
  EXPECT_EQ(sim_->Count(FrameKind::kFastAck), 1u);
  // Connection 2 sent nothing, so it has no frames in its count or its log.
  EXPECT_EQ(sim_->Count(FrameKind::kData, 2), 0u);
  EXPECT_TRUE(sim_->Received(2).empty());
}

TEST_F(gwsimTest, StopClosesConnectionsAndKeepsTheLog) {
  Start();
  Client driver(sim_->Port());
  driver.Send(kKeepAlive);
  ASSERT_TRUE(WaitFrames(FrameKind::kKeepAlive, 1));
  auto t0 = Clock::now();
  sim_->Stop();
  // Stop has to return within 500 ms even with a connection open, and the counts stay readable
  // after it.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(driver.SeesClose());
  EXPECT_FALSE(sim_->IsOpen(1));
  EXPECT_EQ(sim_->Count(FrameKind::kKeepAlive), 1u);
}

// An ISO-on-TCP peer on loopback: takes a connection request, confirms it, and answers each data
// frame with two frames in one send; it closes when told.
class FakeIsoPeer {
 public:
  // Listens on a free loopback port and serves one connection on its own thread.
  FakeIsoPeer() {
    std::string error;
    listener_ = net::Listen(net::kLoopback, 0, &error);
    port_ = net::LocalPort(listener_);
    EXPECT_NE(listener_, net::kNoSocket) << error;
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks close_ at least every 20 ms, so the join returns soon after close_ is set.
  ~FakeIsoPeer() {
    close_ = true;
    thread_.join();
    net::Close(listener_);
  }
  std::uint16_t Port() const { return port_; }
  void CloseNow() { close_ = true; }

  std::vector<Bytes> received;  // read after CloseNow() and the driver's close
  std::atomic<int> connections{0};
  // The byte n appended to the payload lets the two answers to one frame be told apart.
  static Bytes Answer(const Bytes& payload, std::uint8_t n) {
    Bytes p = payload;
    p.push_back(n);
    return DataFrame(p);
  }

 private:
  // One whole TPKT frame, or empty on close, time-out or close_.
  Bytes ReadFrame(net::Socket s) {
    // Reads the 4-byte header first, then the total length from bytes 2–3. Each Receive asks only
    // for what is still missing, so bytes of the next frame stay in the socket.
    Bytes frame;
    std::size_t want = 4;
    while (frame.size() < want) {
      if (close_) return {};
      if (net::WaitReadable({s}, 20) != 0) continue;
      std::uint8_t b[1024];
      long n = net::Receive(s, b, want - frame.size());
      if (n <= 0) return {};
      frame.insert(frame.end(), b, b + n);
      if (frame.size() == 4) want = static_cast<std::size_t>(frame[2] << 8 | frame[3]);
    }
    return frame;
  }
  void Run() {
    // Waits for a connection in 20 ms slices so a close before any connection still ends the
    // thread.
    while (!close_ && net::WaitReadable({listener_}, 20) != 0) {
    }
    if (close_) return;
    // Accepts one connection only. The first frame on it is logged as the request, and the fixed
    // confirm goes back.
    net::Socket s = net::Accept(listener_);
    ++connections;
    Bytes request = ReadFrame(s);
    received.push_back(request);
    const Bytes confirm = {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00,
                           0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
    net::SendAll(s, confirm.data(), confirm.size());
    for (;;) {
      Bytes frame = ReadFrame(s);
      if (frame.empty()) break;
      received.push_back(frame);
      // The answer is built from the payload after the frame's 7-byte header.
      Bytes payload(frame.begin() + 7, frame.end());
      // Both answers go out in a single send, so the bridge has to pass on two frames that arrive
      // together.
      Bytes answer = Cat({Answer(payload, 1), Answer(payload, 2)});
      net::SendAll(s, answer.data(), answer.size());
    }
    net::Close(s);
  }

  net::Socket listener_ = net::kNoSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> close_{false};
  std::thread thread_;
};

TEST_F(gwsimTest, BridgeCarriesFramesToAnIsoPeerAndBack) {
  FakeIsoPeer peer;
  SimulatorConfig config;
  // Giving bridge a value makes the simulator carry frames to the peer on the given port.
  config.bridge = BridgeConfig{};
  config.bridge->port = peer.Port();
  Start(config);
  Client driver(sim_->Port());

  driver.Send(kConnectionParameters);
  // The connection parameters are answered by the simulator itself; the peer's log below shows
  // they are not forwarded.
  EXPECT_FALSE(driver.ReadQuiet().empty());
  // The peer receives a 22-byte connection request built by the simulator, not the driver's
  // 74-byte one.
  driver.Send(kConnectionRequest);
  Bytes confirm = driver.ReadQuiet();
  ASSERT_GE(confirm.size(), 7u);
  EXPECT_EQ(confirm[5], 0xD0);

  driver.Send(kDataFrame);
  Bytes payload(kDataFrame.begin() + 7, kDataFrame.end());
  EXPECT_EQ(Hex(driver.ReadQuiet()),
            Hex(Cat({FakeIsoPeer::Answer(payload, 1), FakeIsoPeer::Answer(payload, 2)})));
  // The peer logs only two frames, so the fast acknowledgement never reaches it.
  driver.Send(kFastAck);  // stays with the simulator

  // The peer closes its end, and the simulator has to close the driver's connection in turn.
  peer.CloseNow();
  EXPECT_TRUE(driver.SeesClose());
  ASSERT_TRUE(sim_->WaitFor([&] { return !sim_->IsOpen(1); }));
  EXPECT_EQ(peer.connections.load(), 1);
  ASSERT_EQ(peer.received.size(), 2u);
  // A connection request with calling TSAP 01 00 and called TSAP 01 02, then the data frame as it came.
  EXPECT_EQ(Hex(peer.received[0]), "03 00 00 16 11 E0 00 00 00 01 00 C1 02 01 00 C2 02 01 02 C0 01 0A");
  EXPECT_EQ(Hex(peer.received[1]), Hex(kDataFrame));
}

TEST_F(gwsimTest, BridgeClosesTheDriverWhenThePeerIsAbsent) {
  std::uint16_t dead_port = 0;
  std::string error;
  net::Socket probe = net::Listen(net::kLoopback, 0, &error);
  dead_port = net::LocalPort(probe);
  // The port was free a moment ago, and with nothing listening now a connect to it should fail.
  net::Close(probe);  // nothing listens there now
  SimulatorConfig config;
  config.bridge = BridgeConfig{};
  config.bridge->port = dead_port;
  Start(config);
  Client driver(sim_->Port());
  driver.Send(kConnectionParameters);
  // With no peer to reach, the driver's connection is closed, yet its first frame is still logged.
  EXPECT_TRUE(driver.SeesClose());
  EXPECT_EQ(sim_->Count(FrameKind::kConnectionParameters), 1u);
}

// The chaos mode: one fault at a time (its rate 1, every other 0), each checked against the bytes
// that reach the driver's end and against what the fault log says was done.
SimulatorConfig ChaosOnly(std::optional<Fault> fault, std::uint64_t seed = 7) {
  // Sets every rate to 0 and only the chosen fault's rate to 1, so the one data frame meets
  // exactly that fault. nullopt leaves every rate at 0. late_ms and refuse_ms set the 400 ms
  // hold-back and the 300 ms refusal checked below.
  SimulatorConfig config;
  ChaosSettings chaos;
  chaos.seed = seed;
  chaos.rate.fill(0.0);
  if (fault) chaos.rate[static_cast<std::size_t>(*fault)] = 1.0;
  chaos.late_ms = 400;
  chaos.refuse_ms = 300;
  config.chaos = chaos;
  return config;
}

// The value of `key=` in a fault's detail.
std::string Detail(const FaultRecord& r, const std::string& key) {
  // Padding with spaces lets a key at the start or end be found by searching for " key=". For
  // example, with detail "when=before pieces=3,4" and key "when", at is 0, from is 6, and the
  // value runs to the next space: "before".
  const std::string text = " " + r.detail + " ";
  const std::size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return "<none>";
  const std::size_t from = at + key.size() + 2;
  return text.substr(from, text.find(' ', from) - from);
}

// Text that does not parse becomes {0xEE} instead of an empty buffer.
Bytes Unhex(const std::string& text) { return ParseHex(text).value_or(Bytes{0xEE}); }

// Turns a '/'-separated list of payloads in hex into their data frames, joined. "A/B" gives
// DataFrame(A) then DataFrame(B), and an empty list gives no bytes. A missing '/' is clamped to
// the end of the text.
Bytes Frames(const std::string& payload_list) {
  Bytes all;
  std::size_t from = 0;
  while (from < payload_list.size()) {
    const std::size_t slash = std::min(payload_list.find('/', from), payload_list.size());
    const Bytes f = DataFrame(Unhex(payload_list.substr(from, slash - from)));
    all.insert(all.end(), f.begin(), f.end());
    from = slash + 1;
  }
  return all;
}

// A payload of the kind chaos mode answers; the chaos-answers test below shows a 32 03 payload
// going unanswered.
const Bytes kJob = {0x32, 0x01, 0x00, 0x00, 0xCA, 0xFE, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44};

TEST_F(gwsimTest, EachChaosFaultDoesWhatItsLogLineSays) {
  for (Fault fault : {Fault::kSplit, Fault::kLate, Fault::kUnasked, Fault::kEmptyAlone, Fault::kEmptyAmong,
                      Fault::kEmptyUnasked, Fault::kBadLength, Fault::kClose, Fault::kReset}) {
    SCOPED_TRACE(FaultName(fault));
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      // Each fault runs with three seeds, each on a new simulator, so its random choices vary
      // while the checks stay the same.
      Start(ChaosOnly(fault, seed));
      Client driver(sim_->Port());
      driver.Send(DataFrame(kJob));
      // For kLate the first wait (200 ms) ends before the 400 ms hold-back, so nothing should have
      // arrived yet.
      const Bytes got = driver.ReadQuiet(fault == Fault::kLate ? 200 : 1000, 100);
      const std::vector<FaultRecord> log = sim_->Faults();
      ASSERT_EQ(log.size(), 1u);
      const FaultRecord& r = log[0];
      EXPECT_EQ(r.fault, fault);
      EXPECT_EQ(r.connection, 1);
      EXPECT_EQ(r.frame, DataFrame(kJob));
      // The log line shows the connection number, then the fault's name.
      EXPECT_NE(FaultLine(r).find(std::string(" 1 ") + FaultName(fault) + " "), std::string::npos)
          << FaultLine(r);
      const Bytes echo = DataFrame(kJob);
      const Bytes empty = kFastAck;
      // Only the unasked cases read this. Elsewhere the detail has no "unasked" key and the value
      // is {0xEE}.
      const Bytes unasked = Unhex(Detail(r, "unasked"));
      switch (fault) {
        case Fault::kSplit: {
          // The reply frames named in the detail arrive whole, the echo comes last, and the piece
          // sizes listed in the detail add up to every byte received, in at least two pieces.
          EXPECT_EQ(Hex(got), Hex(Frames(Detail(r, "reply"))));
          EXPECT_EQ(Hex(Bytes(got.end() - static_cast<std::ptrdiff_t>(echo.size()), got.end())), Hex(echo));
          std::size_t pieces = 0, sum = 0;
          std::istringstream sizes(Detail(r, "pieces"));
          for (std::string n; std::getline(sizes, n, ',');) sum += std::stoul(n), ++pieces;
          EXPECT_EQ(sum, got.size());
          EXPECT_GE(pieces, 2u);
          break;
        }
        case Fault::kLate:
          EXPECT_TRUE(got.empty()) << "held back 400 ms";
          // After the hold-back the plain echo arrives.
          EXPECT_EQ(Hex(driver.ReadQuiet(1000)), Hex(echo));
          break;
        case Fault::kUnasked:
          EXPECT_EQ(unasked[1], 0x07);
          // The detail's "when" value decides whether the unasked frame comes before or after the
          // echo.
          EXPECT_EQ(Hex(got), Hex(Detail(r, "when") == "before" ? Cat({DataFrame(unasked), echo})
                                                                : Cat({echo, DataFrame(unasked)})));
          break;
        case Fault::kEmptyAlone:
          EXPECT_EQ(Hex(got), Hex(empty));
          break;
        case Fault::kEmptyAmong:
          EXPECT_EQ(Hex(got),
                    Hex(Detail(r, "position") == "before" ? Cat({empty, echo}) : Cat({echo, empty})));
          break;
        case Fault::kEmptyUnasked:
          EXPECT_EQ(unasked[1], 0x07);
          EXPECT_EQ(Hex(got), Hex(Cat({echo, empty, DataFrame(unasked)})));
          break;
        case Fault::kBadLength: {
          ASSERT_EQ(got.size(), echo.size());
          const std::size_t length = static_cast<std::size_t>(got[2] << 8 | got[3]);
          // The frame keeps the echo's size, but its length field lies outside 7..527, and the
          // detail records the value written.
          EXPECT_TRUE(length < 7 || length > 527) << length;
          EXPECT_EQ(std::to_string(length), Detail(r, "length"));
          break;
        }
        default: {  // close, reset: part of the echo's frame at most, then the end
          // "after" is how many of the echo's bytes went out before the close or reset, always
          // fewer than the whole frame.
          const std::size_t part = std::stoul(Detail(r, "after"));
          EXPECT_LT(part, echo.size());
          EXPECT_EQ(Hex(got), Hex(Bytes(echo.begin(), echo.begin() + static_cast<std::ptrdiff_t>(part))));
          EXPECT_TRUE(driver.SeesClose());
          break;
        }
      }
      // Stopped before the next Start replaces the simulator.
      sim_->Stop();
    }
  }
}

TEST_F(gwsimTest, ChaosHitsConnectionParametersMuteConnectionsAndTheListener) {
  {
    SCOPED_TRACE("close on the connection parameters");
    // Chaos also hits gateway commands: the connection parameters trigger the close, and the fault
    // records them as its frame.
    Start(ChaosOnly(Fault::kClose));
    Client driver(sim_->Port());
    driver.Send(kConnectionParameters);
    EXPECT_TRUE(driver.SeesClose());
    ASSERT_EQ(sim_->Faults().size(), 1u);
    EXPECT_EQ(sim_->Faults()[0].frame, kConnectionParameters);
    sim_->Stop();
  }
  {
    SCOPED_TRACE("a mute connection swallows everything and is logged once, with its first frame");
    Start(ChaosOnly(Fault::kMute));
    Client driver(sim_->Port());
    driver.Send(kConnectionParameters);
    driver.Send(DataFrame(kJob));
    driver.Send(kKeepAlive);
    EXPECT_TRUE(driver.Silent(300));
    // A mute connection answers nothing, yet it keeps logging what arrives, so the keep-alive
    // still shows in the frame count.
    ASSERT_TRUE(WaitFrames(FrameKind::kKeepAlive, 1));
    ASSERT_EQ(sim_->Faults().size(), 1u);
    EXPECT_EQ(sim_->Faults()[0].fault, Fault::kMute);
    EXPECT_EQ(sim_->Faults()[0].frame, kConnectionParameters);
    EXPECT_TRUE(sim_->IsOpen(1));
    sim_->Stop();
  }
  {
    SCOPED_TRACE("a refusal closes the listener for a while after the connection it follows");
    Start(ChaosOnly(Fault::kRefuse));
    Client first(sim_->Port());
    // The refusal is logged under connection 0 once the first connection has been accepted.
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->FaultCount(Fault::kRefuse) == 1; }));
    std::string error;
    // The refusal is logged just before the listener closes: a connect made in that moment may still
    // get in, so the test tries again a few times within the refusal.
    net::Socket refused = net::Connect(net::kLoopback, sim_->Port(), &error);
    for (int i = 0; i < 10 && refused != net::kNoSocket; ++i) {
      net::Close(refused);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      refused = net::Connect(net::kLoopback, sim_->Port(), &error);
    }
    EXPECT_EQ(refused, net::kNoSocket) << "connected while the listener was closed";
    net::Close(refused);
    first.Send(DataFrame(kJob));
    // The connection accepted before the refusal keeps being served while the listener is closed.
    EXPECT_EQ(Hex(first.ReadQuiet()), Hex(DataFrame(kJob))) << "the connection before it is served";
    // kListening is logged when the listener reopens, at least 0.29 s after the refusal given
    // refuse_ms of 300.
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->FaultCount(Fault::kListening) == 1; }, 2000));
    const std::vector<FaultRecord> log = sim_->Faults();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, 0);
    EXPECT_GE(log[1].time - log[0].time, 0.29);
    // Once the listener has reopened, connects succeed again.
    const net::Socket again = net::Connect(net::kLoopback, sim_->Port(), &error);
    EXPECT_NE(again, net::kNoSocket) << error;
    net::Close(again);
    sim_->Stop();
  }
}

TEST_F(gwsimTest, ChaosAnswersJobsOnlyAndKeepsItsChoicesForTheSameSeed) {
  // Data without a reply is not answered in chaos mode.
  Start(ChaosOnly(std::nullopt));
  {
    Client driver(sim_->Port());
    driver.Send(DataFrame({0x32, 0x03, 0x00, 0x01}));
    // With every rate at 0 chaos adds no faults, but a payload that is not a job gets no reply at
    // all, while kJob is echoed.
    EXPECT_TRUE(driver.Silent());
    driver.Send(DataFrame(kJob));
    EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(DataFrame(kJob)));
  }
  sim_->Stop();

  // The same frames on a connection get the same faults from the same seed, other ones from another.
  auto run = [&](std::uint64_t seed) {
    SimulatorConfig config = ChaosOnly(std::nullopt, seed);
    for (Fault f : {Fault::kSplit, Fault::kUnasked, Fault::kEmptyAmong, Fault::kBadLength})
      config.chaos->rate[static_cast<std::size_t>(f)] = 0.2;
    config.chaos->pause_ms = 2;
    config.chaos->after_ms = 2;
    Start(config);
    Client driver(sim_->Port());
    // The counter goes into the fourth payload byte, so each frame is distinct and Hex(r.frame)
    // shows which frame got which fault.
    for (std::uint8_t i = 0; i < 60; ++i) driver.Send(DataFrame({0x32, 0x01, 0x00, i, 0x00, 0x00}));
    EXPECT_TRUE(WaitFrames(FrameKind::kData, 60));
    driver.ReadQuiet(200, 100);
    std::string choices;
    for (const FaultRecord& r : sim_->Faults())
      choices += FaultName(r.fault) + (" " + r.detail + " " + Hex(r.frame) + "\n");
    sim_->Stop();
    return choices;
  };
  const std::string first = run(11);
  // With 0.8 of the frames expected to get a fault, 60 frames should log about 48 lines, well
  // above 20.
  EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 20);
  // The same seed has to give the same faults, details and frames in the same order; another seed
  // has to differ.
  EXPECT_EQ(run(11), first);
  EXPECT_NE(run(12), first);
}

TEST_F(gwsimTest, ALongRunForgetsClosedConnectionsAndKeepsCounts) {
  SimulatorConfig config = ChaosOnly(Fault::kEmptyAlone);
  // In a long run the logs of closed connections are dropped, while the frame and fault counts
  // keep totals.
  config.long_run = true;
  Start(config);
  for (int i = 0; i < 3; ++i) {
    Client driver(sim_->Port());
    driver.Send(DataFrame(kJob));
    // kEmptyAlone answers each job with only the 7-byte empty frame.
    EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(kFastAck));
  }
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->ConnectionCount() == 3 && sim_->OpenConnections() == 0; }));
  EXPECT_EQ(sim_->Count(FrameKind::kData), 3u);
  EXPECT_EQ(sim_->FaultCount(Fault::kEmptyAlone), 3u);
  EXPECT_TRUE(sim_->Faults().empty());
  EXPECT_TRUE(sim_->Received(1).empty());
  EXPECT_FALSE(sim_->IsOpen(1));
}

TEST(gwsimOptions, ReadsTheChaosSettings) {
  ProgramOptions o;
  std::string error;
  ASSERT_TRUE(ParseOptions(
      {"--chaos", "42", "--chaos-rates", "split=0.5,refuse=0", "--chaos-late", "900", "--control", "5555"},
      &o, &error))
      << error;
  ASSERT_TRUE(o.gateway.chaos);
  EXPECT_EQ(o.gateway.chaos->seed, 42u);
  EXPECT_EQ(o.gateway.chaos->rate[static_cast<std::size_t>(Fault::kSplit)], 0.5);
  EXPECT_EQ(o.gateway.chaos->rate[static_cast<std::size_t>(Fault::kRefuse)], 0.0);
  EXPECT_EQ(o.gateway.chaos->rate[static_cast<std::size_t>(Fault::kLate)],
            ChaosSettings::DefaultRates()[static_cast<std::size_t>(Fault::kLate)]);
  EXPECT_EQ(o.gateway.chaos->late_ms, 900);
  EXPECT_EQ(o.control_port, 5555);
  // Every seed a 32-bit number holds, as the storm and the soak pass them (the time of day, say).
  for (const char* seed : {"4294967295", "1797188567", "0xFFFFFFFF"}) {
    ProgramOptions big;
    ASSERT_TRUE(ParseOptions({"--chaos", seed}, &big, &error)) << seed << ": " << error;
    EXPECT_EQ(big.gateway.chaos->seed, std::strtoul(seed, nullptr, 0)) << seed;
  }

  // The failures: rates without --chaos, a rate above 1, a rate for "listening", rates whose sum
  // exceeds 1, an unknown fault, chaos together with --bridge, a seed that is not a number, seeds
  // beyond 32 bits (4294967296 is 2^32), and a control port of 0.
  const std::vector<std::vector<std::string>> bad = {
      {"--chaos-rates", "split=0.1"},  // without --chaos
      {"--chaos", "1", "--chaos-rates", "split=1.5"},
      {"--chaos", "1", "--chaos-rates", "listening=0.1"},
      {"--chaos", "1", "--chaos-rates", "split=0.6,late=0.6"},  // one frame, more than certain
      {"--chaos", "1", "--chaos-rates", "nonsense=0.1"},
      {"--chaos", "1", "--bridge", "127.0.0.1:1102"},
      {"--chaos", "x"},
      {"--chaos", "4294967296"},
      {"--chaos", "99999999999"},
      {"--control", "0"},
  };
  for (const auto& args : bad) {
    ProgramOptions ignored;
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_FALSE(ParseOptions(args, &ignored, &error)) << joined;
  }
}

TEST(gwsimOptions, ReadsTheCommandLine) {
  ProgramOptions o;
  std::string error;
  // Accepts both "--port=0" and the two-argument form, and a hex station. "--record AABB" fills
  // the first two record bytes and leaves the rest zero. In "--bridge-tsap 0100:0103" the second
  // half is the called TSAP.
  ASSERT_TRUE(ParseOptions({"--address", "127.0.0.2", "--port=0", "--station", "0x21", "--record-length",
                            "136", "--record", "AABB", "--behaviour", "reply 3201 merged", "--bridge",
                            "127.0.0.1:1102", "--bridge-tsap", "0100:0103", "--no-stdin"},
                           &o, &error))
      << error;
  EXPECT_EQ(o.gateway.address, "127.0.0.2");
  EXPECT_EQ(o.gateway.port, 0);
  EXPECT_EQ(o.gateway.station, 0x21);
  EXPECT_EQ(o.gateway.record_reply_length, 136u);
  EXPECT_EQ(o.gateway.record[0], 0xAA);
  EXPECT_EQ(o.gateway.record[1], 0xBB);
  EXPECT_EQ(o.gateway.record[2], 0x00);
  EXPECT_EQ(o.gateway.data.mode, DataBehaviour::Mode::kReply);
  EXPECT_TRUE(o.gateway.data.merged);
  ASSERT_TRUE(o.gateway.bridge);
  EXPECT_EQ(o.gateway.bridge->port, 1102);
  EXPECT_EQ(o.gateway.bridge->called_tsap, 0x0103);
  EXPECT_FALSE(o.read_stdin);

  // The failures: a non-loopback bridge peer, a bridge with no port, record length 7, station 256,
  // port 65536, "reply" with no bytes, "split=0", a host name as address, --bridge-tsap without
  // --bridge, an unknown flag, and --port with no value.
  const std::vector<std::vector<std::string>> bad = {
      {"--bridge", "10.0.0.1:102"},  // only loopback peers
      {"--bridge", "127.0.0.1"},
      {"--record-length", "7"},
      {"--station", "256"},
      {"--port", "65536"},
      {"--behaviour", "reply"},
      {"--behaviour", "echo split=0"},
      {"--address", "host.example"},
      {"--bridge-tsap", "0100:0102"},  // without --bridge
      {"--frobnicate"},
      {"--port"},
  };
  for (const auto& args : bad) {
    ProgramOptions ignored;
    EXPECT_FALSE(ParseOptions(args, &ignored, &error)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST_F(gwsimTest, CommandsFromStandardInputDriveTheSimulator) {
  Start();
  Client driver(sim_->Port());
  ASSERT_TRUE(sim_->WaitFor([&] { return sim_->OpenConnections() == 1; }));
  bool quit = false;
  // Each command returns a reply line. "send all" reports how many connections got the frame.
  EXPECT_EQ(RunCommand(*sim_, "send all reply 3201AABB", &quit), "sent to 1");
  EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(DataFrame({0x32, 0x01, 0xAA, 0xBB})));
  // "next" queues a one-shot reply for the next data frame, and "station" changes the station
  // query's answer, as the next two exchanges check.
  EXPECT_EQ(RunCommand(*sim_, "next reply 3203", &quit), "ok");
  EXPECT_EQ(RunCommand(*sim_, "station 9", &quit), "ok");
  driver.Send(kDataFrame);
  EXPECT_EQ(Hex(driver.ReadQuiet()), Hex(DataFrame({0x32, 0x03})));
  driver.Send(kStationQuery);
  EXPECT_EQ(Hex(driver.ReadQuiet()), "00 FF 00 08 00 00 0B 09");
  // A bad command answers with a line starting "error:" and leaves quit false.
  EXPECT_EQ(RunCommand(*sim_, "behaviour nonsense", &quit).rfind("error:", 0), 0u);
  EXPECT_FALSE(quit);
  EXPECT_EQ(RunCommand(*sim_, "close 1", &quit), "closed 1");
  EXPECT_TRUE(driver.SeesClose());
  // Only "quit" sets the flag; the simulator keeps running until the fixture ends.
  RunCommand(*sim_, "quit", &quit);
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace gwsim
