// The gateway module simulator: plays the module's side of the TCP protocol for the driver's tests and
// for the demo. One thread accepts, one thread serves each connection; a test may run it in-process.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/gwsim/behaviour.h"
#include "tools/gwsim/frames.h"
#include "tools/gwsim/net.h"

namespace gwsim {

constexpr std::size_t kRecordSize = 127;

struct BridgeConfig {
  std::string host = "127.0.0.1";  // must be a loopback address
  std::uint16_t port = 102;
  std::uint16_t calling_tsap = 0x0100;
  std::uint16_t called_tsap = 0x0102;
  int confirm_timeout_ms = 3000;  // wait for the peer's connection confirm
};

struct SimulatorConfig {
  std::string address = "127.0.0.1";  // the one address listened on
  std::uint16_t port = 102;           // 0: any free port, see Port()
  std::uint8_t station = 0x02;        // byte 7 of the 0x0B reply
  std::array<std::uint8_t, kRecordSize> record = DefaultRecord();
  std::size_t record_reply_length = 135;  // 8..1024; 135 is right, 134 and 136 test the driver's check
  DataBehaviour data;                     // the reply to data frames unless something more specific is set
  std::optional<BridgeConfig> bridge;     // set: data goes to an ISO-on-TCP peer instead of `data`
  std::optional<ChaosSettings> chaos;     // set: faults at random instead of `data` (see behaviour.h)
  // For runs of hours: closed connections are forgotten and no frames or faults are kept, only
  // their counts (Count, FaultCount); Received and Faults then return nothing.
  bool long_run = false;

  static std::array<std::uint8_t, kRecordSize> DefaultRecord();  // bytes 01 02 .. 7F
};

// One fault the chaos mode injected: when (seconds since 1970, the system clock), on which
// connection (0: the listener), what, and the frame from the driver it answered (empty for faults of
// a connection or the listener).
struct FaultRecord {
  double time = 0;
  int connection = 0;
  Fault fault = Fault::kSplit;
  std::string detail;
  Bytes frame;
};
// "fault TIME CONNECTION NAME [DETAIL] frame=HEX", the line the program prints for it.
std::string FaultLine(const FaultRecord& record);

// Chooses the reply to one data frame (connection number, payload); nullopt falls back to the
// default behaviour.
using DataHandler = std::function<std::optional<DataBehaviour>(int connection, const Bytes& payload)>;

class GatewaySimulator {
 public:
  explicit GatewaySimulator(SimulatorConfig config = {});
  ~GatewaySimulator();
  GatewaySimulator(const GatewaySimulator&) = delete;
  GatewaySimulator& operator=(const GatewaySimulator&) = delete;

  bool Start(std::string* error = nullptr);
  // Closes every connection and ends all threads; the log stays readable. Safe to call twice.
  void Stop();
  std::uint16_t Port() const { return port_; }

  // Settings that a test may change at any time; they apply to the next frame.
  void SetStation(std::uint8_t station);
  void SetRecord(const std::array<std::uint8_t, kRecordSize>& record);
  void SetRecordReplyLength(std::size_t length);
  void SetDataBehaviour(const DataBehaviour& behaviour);
  // A reply for the next data frame only (any connection); several queue up in order.
  void QueueDataBehaviour(const DataBehaviour& behaviour);
  // Asked for every data frame after the queue is empty.
  void SetDataHandler(DataHandler handler);

  // Sends the frames of `behaviour` (reply or raw; echo sends nothing) to connection number
  // `connection` (1 = the first accepted) or, with 0, to every open connection. Delays run on the
  // calling thread. Returns the number of connections sent to.
  int SendUnasked(int connection, const DataBehaviour& behaviour);
  int SendUnasked(int connection, const std::vector<Bytes>& payloads) {
    return SendUnasked(connection, DataBehaviour::Reply(payloads));
  }
  // Closes connection `connection` (0: all). Returns the number closed.
  int CloseConnection(int connection);

  // The log.
  int ConnectionCount() const;  // connections accepted so far
  int OpenConnections() const;
  bool IsOpen(int connection) const;
  std::vector<Frame> Received(int connection) const;            // every frame from the driver, in order
  std::size_t Count(FrameKind kind, int connection = 0) const;  // 0: all connections
  // Waits until `condition` holds (it is checked again after every change of the log) or timeout_ms
  // passes; the condition may call the log accessors.
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 1000) const;
  // Called with one line of text for every received frame and every connection event (accepted,
  // closed, bridge opened or failed); the program prints these lines. Set it before Start().
  void SetObserver(std::function<void(int connection, const std::string& line)> observer);
  // Called for every fault the chaos mode injects, before the fault reaches the wire. Set it before
  // Start().
  void SetFaultLog(std::function<void(const FaultRecord&)> log);
  std::vector<FaultRecord> Faults() const;
  std::size_t FaultCount(Fault fault) const;

 private:
  struct Connection;
  void AcceptLoop();
  // A refusal of the chaos mode: the listener closed for a while, then listening again on the same
  // port. False when stopping.
  bool Refuse(int connection);
  void Serve(const std::shared_ptr<Connection>& c);
  bool HandleFrame(Connection& c, const Frame& frame);  // false: close the connection
  bool SendShaped(Connection& c, const std::vector<Bytes>& sends, const DataBehaviour& b);
  bool SendFrame(Connection& c, const Bytes& bytes);
  bool OpenUpstream(Connection& c);
  bool Sleep(int ms);  // false when stopping
  DataBehaviour ChooseBehaviour(Connection& c, const Frame& frame);
  void Record(int connection, Fault fault, const std::string& detail, const Bytes& frame);
  void Log(Connection& c, const Frame& frame);
  void Note(int connection, const std::string& line);
  std::shared_ptr<Connection> Find(int connection) const;  // needs mutex_
  void Reap();                                             // joins the threads of connections that ended

  SimulatorConfig config_;
  std::uint32_t address_ = 0;
  std::uint16_t port_ = 0;
  net::Socket listener_ = net::kNoSocket;
  net::Socket wake_read_ = net::kNoSocket;
  net::Socket wake_write_ = net::kNoSocket;
  bool started_ = false;
  bool stopped_ = false;
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // config_ settings, behaviours, connections_, logs, generation_
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::vector<DataBehaviour> queue_;
  DataHandler handler_;
  std::function<void(int, const std::string&)> observer_;
  std::function<void(const FaultRecord&)> fault_log_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;  // in the order accepted
  std::array<std::size_t, static_cast<std::size_t>(FrameKind::kGarbage) + 1> frame_counts_{};
  std::vector<FaultRecord> faults_;
  std::array<std::size_t, kFaultCount> fault_counts_{};
  struct Worker {
    std::shared_ptr<Connection> connection;
    std::thread thread;
  };
  std::vector<Worker> workers_;  // only the accepting thread and Stop touch it
};

}  // namespace gwsim
