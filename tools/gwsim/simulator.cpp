#include "tools/gwsim/simulator.h"

#include <chrono>

namespace gwsim {

struct GatewaySimulator::Connection {
  int id = 0;
  bool open = true;             // guarded by the simulator's mutex_
  std::vector<Frame> received;  // guarded by the simulator's mutex_
  std::mutex io_mutex;          // one reply (with its pauses) at a time on the wire
  std::mutex socket_mutex;      // the handle's lifetime: sends and shutdown against the final close
  net::Socket socket = net::kNoSocket;
  net::Socket upstream = net::kNoSocket;  // bridge peer; only the connection's thread touches it
};

std::array<std::uint8_t, kRecordSize> SimulatorConfig::DefaultRecord() {
  std::array<std::uint8_t, kRecordSize> record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i + 1);
  return record;
}

GatewaySimulator::GatewaySimulator(SimulatorConfig config) : config_(std::move(config)) {}

GatewaySimulator::~GatewaySimulator() { Stop(); }

bool GatewaySimulator::Start(std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  if (started_) {
    why = "already started";
    return false;
  }
  if (config_.record_reply_length < 8 || config_.record_reply_length > 1024) {
    why = "the record reply length must be 8..1024";
    return false;
  }
  if (config_.bridge) {
    std::uint32_t ip = 0;
    if (!net::ParseIPv4(config_.bridge->host, &ip) || !net::IsLoopback(ip)) {
      why = "the bridge peer must be a loopback address (127.x.x.x), not '" + config_.bridge->host + "'";
      return false;
    }
  }
  if (!net::MakeWakePair(&wake_read_, &wake_write_)) {
    why = "no loopback socket pair for the stop signal";
    return false;
  }
  listener_ = net::Listen(config_.address, config_.port, &port_, &why);
  if (listener_ == net::kNoSocket) {
    net::Close(wake_read_);
    net::Close(wake_write_);
    wake_read_ = wake_write_ = net::kNoSocket;
    return false;
  }
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void GatewaySimulator::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  const std::uint8_t wake = 1;
  net::SendAll(wake_write_, &wake, 1);
  accept_thread_.join();
  for (std::thread& t : threads_) t.join();
  net::Close(listener_);
  net::Close(wake_read_);
  net::Close(wake_write_);
  listener_ = wake_read_ = wake_write_ = net::kNoSocket;
}

void GatewaySimulator::SetStation(std::uint8_t station) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.station = station;
}

void GatewaySimulator::SetRecord(const std::array<std::uint8_t, kRecordSize>& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.record = record;
}

void GatewaySimulator::SetRecordReplyLength(std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (length >= 8 && length <= 1024) config_.record_reply_length = length;
}

void GatewaySimulator::SetDataBehaviour(const DataBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.data = behaviour;
}

void GatewaySimulator::QueueDataBehaviour(const DataBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(behaviour);
}

void GatewaySimulator::SetDataHandler(DataHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void GatewaySimulator::SetObserver(std::function<void(int, const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

int GatewaySimulator::SendUnasked(int connection, const DataBehaviour& behaviour) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (c->open && (connection == 0 || c->id == connection)) targets.push_back(c);
    }
  }
  std::vector<Bytes> sends = ShapeSends(behaviour, {});
  int reached = 0;
  for (const auto& c : targets) {
    if (SendShaped(*c, sends, behaviour)) ++reached;
    if (behaviour.close) CloseConnection(c->id);
  }
  return reached;
}

int GatewaySimulator::CloseConnection(int connection) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) {
      if (c->open && (connection == 0 || c->id == connection)) targets.push_back(c);
    }
  }
  int closed = 0;
  for (const auto& c : targets) {
    // The connection's own thread sees the shutdown, closes the socket and marks it closed.
    std::lock_guard<std::mutex> lock(c->socket_mutex);
    if (c->socket != net::kNoSocket) {
      net::ShutdownBoth(c->socket);
      ++closed;
    }
  }
  return closed;
}

int GatewaySimulator::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

int GatewaySimulator::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  for (const auto& c : connections_) open += c->open ? 1 : 0;
  return open;
}

bool GatewaySimulator::IsOpen(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection >= 1 && connection <= static_cast<int>(connections_.size()) &&
         connections_[connection - 1]->open;
}

std::vector<Frame> GatewaySimulator::Received(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection < 1 || connection > static_cast<int>(connections_.size())) return {};
  return connections_[connection - 1]->received;
}

std::size_t GatewaySimulator::Count(FrameKind kind, int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : connections_) {
    if (connection != 0 && c->id != connection) continue;
    for (const Frame& f : c->received) n += f.kind == kind ? 1 : 0;
  }
  return n;
}

bool GatewaySimulator::WaitFor(const std::function<bool()>& condition, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::uint64_t seen = generation_;
    lock.unlock();
    bool done = condition();
    lock.lock();
    if (done) return true;
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return false;
  }
}

void GatewaySimulator::AcceptLoop() {
  for (;;) {
    if (net::WaitReadable({wake_read_, listener_}, -1) != 1) return;
    net::Socket s = net::Accept(listener_);
    if (s == net::kNoSocket) {
      if (!Sleep(10)) return;  // e.g. out of descriptors: no busy loop
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->socket = s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      c->id = static_cast<int>(connections_.size()) + 1;
      connections_.push_back(c);
      ++generation_;
    }
    changed_.notify_all();
    Note(c->id, "accepted");
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void GatewaySimulator::Serve(const std::shared_ptr<Connection>& c) {
  FrameReader from_driver;
  FrameReader from_peer;
  std::uint8_t buffer[4096];
  bool keep = true;
  while (keep) {
    int which = c->upstream == net::kNoSocket ? net::WaitReadable({wake_read_, c->socket}, -1)
                                              : net::WaitReadable({wake_read_, c->socket, c->upstream}, -1);
    if (which == 1) {
      long n = net::Receive(c->socket, buffer, sizeof buffer);
      if (n <= 0) break;
      from_driver.Append(buffer, static_cast<std::size_t>(n));
      while (keep) {
        std::optional<Frame> frame = from_driver.Next();
        if (!frame) break;
        Log(*c, *frame);
        keep = HandleFrame(*c, *frame);
      }
    } else if (which == 2) {
      long n = net::Receive(c->upstream, buffer, sizeof buffer);
      if (n <= 0) {
        Note(c->id, "bridge peer closed");
        break;
      }
      from_peer.Append(buffer, static_cast<std::size_t>(n));
      while (keep) {
        std::optional<Frame> frame = from_peer.Next();
        if (!frame) break;
        if (frame->kind == FrameKind::kData) keep = SendFrame(*c, frame->bytes);
      }
    } else {
      break;  // stopping, or the wait failed
    }
  }
  // Whatever came in behind a frame that closed the connection is still logged.
  while (std::optional<Frame> frame = from_driver.Next()) Log(*c, *frame);
  if (std::optional<Frame> rest = from_driver.Rest()) Log(*c, *rest);
  net::Close(c->upstream);
  c->upstream = net::kNoSocket;
  {
    std::lock_guard<std::mutex> lock(c->socket_mutex);
    net::Close(c->socket);
    c->socket = net::kNoSocket;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c->open = false;
    ++generation_;
  }
  changed_.notify_all();
  Note(c->id, "closed");
}

bool GatewaySimulator::HandleFrame(Connection& c, const Frame& frame) {
  switch (frame.kind) {
    case FrameKind::kKeepAlive:
      return SendFrame(c, frame.bytes);
    case FrameKind::kStationQuery: {
      std::uint8_t station;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        station = config_.station;
      }
      return SendFrame(c, CommandFrame(0x0B, station));
    }
    case FrameKind::kRecordQuery: {
      Bytes reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = CommandFrame(0x1A, 0, Bytes(config_.record.begin(), config_.record.end()));
        reply.resize(config_.record_reply_length, 0x00);
      }
      reply[2] = static_cast<std::uint8_t>(reply.size() >> 8);
      reply[3] = static_cast<std::uint8_t>(reply.size());
      return SendFrame(c, reply);
    }
    case FrameKind::kConnectionParameters:
      if (config_.bridge && c.upstream == net::kNoSocket && !OpenUpstream(c)) return false;
      return SendFrame(c, CommandFrame(0x1B));
    case FrameKind::kConnectionRequest:
      if (config_.bridge && c.upstream == net::kNoSocket && !OpenUpstream(c)) return false;
      return SendFrame(c, ConnectionConfirmFrame());
    case FrameKind::kData: {
      if (config_.bridge) {
        // Without a set-up there is no peer connection: the frame is logged and goes nowhere.
        if (c.upstream == net::kNoSocket) return true;
        return net::SendAll(c.upstream, frame.bytes.data(), frame.bytes.size());
      }
      Bytes payload = DataPayload(frame);
      DataBehaviour b = ChooseBehaviour(c.id, payload);
      bool sent = SendShaped(c, ShapeSends(b, payload), b);
      return sent && !b.close;
    }
    default:
      return true;  // fast acknowledge and anything unknown: taken silently
  }
}

DataBehaviour GatewaySimulator::ChooseBehaviour(int connection, const Bytes& payload) {
  DataHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      DataBehaviour next = queue_.front();
      queue_.erase(queue_.begin());
      return next;
    }
    handler = handler_;
  }
  if (handler) {
    if (std::optional<DataBehaviour> chosen = handler(connection, payload)) return *chosen;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.data;
}

bool GatewaySimulator::SendShaped(Connection& c, const std::vector<Bytes>& sends, const DataBehaviour& b) {
  std::lock_guard<std::mutex> io(c.io_mutex);
  if (b.wait_ms > 0 && !Sleep(b.wait_ms)) return false;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (i > 0 && b.delay_ms > 0 && !Sleep(b.delay_ms)) return false;
    std::lock_guard<std::mutex> lock(c.socket_mutex);
    if (c.socket == net::kNoSocket || !net::SendAll(c.socket, sends[i].data(), sends[i].size())) return false;
  }
  return true;
}

bool GatewaySimulator::SendFrame(Connection& c, const Bytes& bytes) {
  std::lock_guard<std::mutex> io(c.io_mutex);
  std::lock_guard<std::mutex> lock(c.socket_mutex);
  return c.socket != net::kNoSocket && net::SendAll(c.socket, bytes.data(), bytes.size());
}

bool GatewaySimulator::OpenUpstream(Connection& c) {
  const BridgeConfig& bridge = *config_.bridge;
  std::string where = bridge.host + ":" + std::to_string(bridge.port);
  std::string error;
  net::Socket s = net::Connect(bridge.host, bridge.port, &error);
  if (s == net::kNoSocket) {
    Note(c.id, "bridge: " + error);
    return false;
  }
  Bytes request = ConnectionRequestFrame(bridge.calling_tsap, bridge.called_tsap);
  if (!net::SendAll(s, request.data(), request.size())) {
    Note(c.id, "bridge: sending the connection request to " + where + " failed");
    net::Close(s);
    return false;
  }
  FrameReader reader;
  std::uint8_t buffer[1024];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bridge.confirm_timeout_ms);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int which = left.count() > 0 ? net::WaitReadable({wake_read_, s}, static_cast<int>(left.count())) : -1;
    long n = which == 1 ? net::Receive(s, buffer, sizeof buffer) : 0;
    if (n <= 0) {
      Note(c.id, which == -1 ? "bridge: no connection confirm from " + where
                             : "bridge: " + where + " closed before its connection confirm");
      net::Close(s);
      return false;
    }
    reader.Append(buffer, static_cast<std::size_t>(n));
    if (std::optional<Frame> frame = reader.Next()) {
      if (frame->kind != FrameKind::kConnectionConfirm) {
        Note(c.id, "bridge: " + where + " refused the connection: " + Hex(frame->bytes));
        net::Close(s);
        return false;
      }
      c.upstream = s;
      Note(c.id, "bridge: connected to " + where);
      return true;
    }
  }
}

bool GatewaySimulator::Sleep(int ms) { return net::WaitReadable({wake_read_}, ms) == -1; }

void GatewaySimulator::Log(Connection& c, const Frame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c.received.push_back(frame);
    ++generation_;
  }
  changed_.notify_all();
  Note(c.id, std::string("rx ") + KindName(frame.kind) + ": " + Hex(frame.bytes));
}

void GatewaySimulator::Note(int connection, const std::string& line) {
  std::function<void(int, const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(connection, line);
}

}  // namespace gwsim
