/*
 * Runs the simulated gateway. Start checks the configuration and starts an accepting thread, which
 * gives each accepted connection a Connection record and its own serving thread. Serve splits
 * incoming bytes into frames and logs each one, and HandleFrame answers by frame kind. A data
 * frame either goes through to a bridge peer or gets a reply taken from the queue, the handler,
 * the chaos dice or the configured behaviour. All shared state sits under mutex_, and each change
 * bumps generation_ and notifies changed_ so WaitFor can check again. A single wake byte written
 * by Stop makes every blocking wait return, after which Stop joins all threads.
 */
#include "tools/gwsim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace gwsim {

// State of one connection, shared by its serving thread and caller threads; wherever both locks
// are held, io_mutex is taken before socket_mutex.
struct GatewaySimulator::Connection {
  int id = 0;
  bool open = true;             // guarded by the simulator's mutex_
  bool ended = false;           // the serving thread is done with it; guarded by mutex_
  std::vector<Frame> received;  // guarded by the simulator's mutex_
  // One count per FrameKind value from 0 to kGarbage, indexed by the kind cast to size_t; it is
  // kept even in long runs, when received stays empty.
  std::array<std::size_t, static_cast<std::size_t>(FrameKind::kGarbage) + 1> counts{};  // the same
  std::mutex io_mutex;      // one reply (with its pauses) at a time on the wire
  // Serve closes and clears socket under this lock, so a sender that finds socket still set can
  // use it for its whole send.
  std::mutex socket_mutex;  // the handle's lifetime: sends and shutdown against the final close
  net::Socket socket = net::kNoSocket;
  net::Socket upstream = net::kNoSocket;  // bridge peer; only the connection's thread touches it
  // Chaos, touched only by the connection's thread: frames seen, a connection that never answers,
  // and an end by reset instead of an orderly close.
  std::uint64_t frames = 0;
  // Set by AcceptLoop before the serving thread is created, so that thread reads it without a
  // lock.
  bool mute = false;
  bool mute_logged = false;
  // Read by Serve when the connection ends: true resets the socket instead of closing it.
  bool reset = false;
};

// With an empty detail no extra field appears; the spaces Hex puts in the frame bytes are removed,
// so the line still splits on spaces into its fields.
std::string FaultLine(const FaultRecord& r) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", r.time);
  std::string hex = Hex(r.frame);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return std::string("fault ") + time + " " + std::to_string(r.connection) + " " + FaultName(r.fault) +
         (r.detail.empty() ? "" : " " + r.detail) + " frame=" + hex;
}

// Slot i holds i + 1, so the 127 bytes run 0x01 to 0x7F.
std::array<std::uint8_t, kRecordSize> SimulatorConfig::DefaultRecord() {
  std::array<std::uint8_t, kRecordSize> record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i + 1);
  return record;
}

GatewaySimulator::GatewaySimulator(SimulatorConfig config) : config_(std::move(config)) {}

GatewaySimulator::~GatewaySimulator() { Stop(); }

// All checks run before any socket exists, so a rejected config leaves nothing to clean up; with a
// null error the message goes to a local and is dropped.
bool GatewaySimulator::Start(std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  if (started_) {
    why = "already started";
    return false;
  }
  // The lower bound of 8 keeps reply[2] and reply[3], which HandleFrame overwrites with the
  // length, inside the record reply.
  if (config_.record_reply_length < 8 || config_.record_reply_length > 1024) {
    why = "the record reply length must be 8..1024";
    return false;
  }
  if (!net::ParseIPv4(config_.address, &address_)) {
    why = "not an IPv4 address: " + config_.address;
    return false;
  }
  if (config_.bridge) {
    std::uint32_t ip = 0;
    if (!net::ParseIPv4(config_.bridge->host, &ip) || !net::IsLoopback(ip)) {
      why = "the bridge peer must be a loopback address (127.x.x.x), not '" + config_.bridge->host + "'";
      return false;
    }
  }
  // The wake pair comes before the listener so every later wait can include wake_read_; if Listen
  // fails both ends are closed again and Start can be retried.
  if (!net::MakeWakePair(&wake_read_, &wake_write_)) {
    why = "no loopback socket pair for the stop signal";
    return false;
  }
  listener_ = net::Listen(address_, config_.port, &why);
  port_ = net::LocalPort(listener_);
  if (listener_ == net::kNoSocket) {
    net::Close(wake_read_);
    net::Close(wake_write_);
    wake_read_ = wake_write_ = net::kNoSocket;
    return false;
  }
  started_ = true;
  // started_ is set before the thread starts, so a Stop after a successful Start always has a
  // thread to join.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void GatewaySimulator::Stop() {
  // Nothing ever reads wake_read_, so after this one byte it stays readable and every wait on it
  // returns at once; the accept thread is joined first so no worker is added while the workers are
  // joined.
  if (!started_ || stopped_) return;
  stopped_ = true;
  const std::uint8_t wake = 1;
  net::SendAll(wake_write_, &wake, 1);
  accept_thread_.join();
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
  // Sockets close only after every thread has ended, since those threads wait on wake_read_ and
  // the listener.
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
  // An out-of-range length is ignored without a message, keeping the same 8..1024 rule Start
  // enforces.
  if (length >= 8 && length <= 1024) config_.record_reply_length = length;
}

void GatewaySimulator::SetDataBehaviour(const DataBehaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.data = behaviour;
}

// ChooseBehaviour takes entries from the front, one per data frame on any connection, before the
// handler is asked.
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

void GatewaySimulator::SetFaultLog(std::function<void(const FaultRecord&)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_log_ = std::move(log);
}

std::vector<FaultRecord> GatewaySimulator::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

std::size_t GatewaySimulator::FaultCount(Fault fault) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault_counts_[static_cast<std::size_t>(fault)];
}

// Linear search; in long runs closed connections have been erased, so their numbers give nullptr.
std::shared_ptr<GatewaySimulator::Connection> GatewaySimulator::Find(int connection) const {
  for (const auto& c : connections_) {
    if (c->id == connection) return c;
  }
  return nullptr;
}

// Targets are gathered under mutex_ and sent to after it is released, because SendShaped can
// sleep; ShapeSends gets an empty payload since there is no request. With close set, each target
// is closed after its send whether or not the send succeeded.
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

// Only shuts the socket down; the serving thread's Receive then fails and Serve closes the handle
// and clears open, so IsOpen stays true until that thread runs. A socket already cleared is not
// counted.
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

// Counts every accept, open or closed; ids are handed out as 1, 2, 3 in accept order, so this is
// also the highest id.
int GatewaySimulator::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

int GatewaySimulator::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  for (const auto& c : connections_) open += c->open ? 1 : 0;
  return open;
}

bool GatewaySimulator::IsOpen(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto c = Find(connection);
  return c && c->open;
}

std::vector<Frame> GatewaySimulator::Received(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto c = Find(connection);
  return c ? c->received : std::vector<Frame>();
}

std::size_t GatewaySimulator::Count(FrameKind kind, int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto k = static_cast<std::size_t>(kind);
  // Connection 0 reads the totals, which survive long-run erasure; a per-connection count is lost
  // once a long run forgets that connection.
  if (connection == 0) return frame_counts_[k];
  const auto c = Find(connection);
  return c ? c->counts[k] : 0;
}

// generation_ is sampled before condition() runs unlocked, so a change made meanwhile makes
// wait_until return at once instead of being missed; the lock is dropped because the condition may
// call accessors that take mutex_.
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

// Only index 1, the listener, continues; the wake socket at index 0 or a failed wait ends the
// thread.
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
      c->id = ++accepted_;
      connections_.push_back(c);
      ++generation_;
    }
    changed_.notify_all();
    Note(c->id, "accepted");
    std::optional<Fault> fault;
    // The connection-level fault uses draw 0 of this connection's dice, and frame draws start at
    // 1, so each draw is reproducible from the seed.
    if (config_.chaos) {
      Dice dice(config_.chaos->seed, static_cast<std::uint64_t>(c->id), 0);
      fault = ChooseConnectionFault(*config_.chaos, dice);
    }
    // A mute connection is logged with the first frame it swallows, which names the request.
    c->mute = fault == Fault::kMute;
    // Threads of ended connections are joined here on each new accept, and otherwise only in Stop.
    Reap();
    workers_.push_back(Worker{c, std::thread([this, c] { Serve(c); })});
    // The connection that triggered the refusal is still served; only later connects meet the
    // closed listener. False from Refuse means Stop was called.
    if (fault == Fault::kRefuse && !Refuse(c->id)) return;
  }
}

// Reopens on port_, the number the first listener got, so a config with port 0 keeps the same
// port; retries every 50 ms until Listen succeeds or Stop cuts a Sleep short.
bool GatewaySimulator::Refuse(int connection) {
  Record(0, Fault::kRefuse,
         "ms=" + std::to_string(config_.chaos->refuse_ms) + " after=" + std::to_string(connection), {});
  net::Close(listener_);
  listener_ = net::kNoSocket;
  if (!Sleep(config_.chaos->refuse_ms)) return false;
  for (;;) {
    std::string why;
    listener_ = net::Listen(address_, port_, &why);
    if (listener_ != net::kNoSocket) break;
    Note(0, "listening again failed: " + why);
    if (!Sleep(50)) return false;
  }
  Record(0, Fault::kListening, "", {});
  return true;
}

// Running workers keep their order at the front; the ended ones are moved out and joined after
// mutex_ is released, and since ended is each thread's last step the joins return promptly.
void GatewaySimulator::Reap() {
  std::vector<Worker> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto done = [](const Worker& w) { return w.connection->ended; };
    auto first =
        std::stable_partition(workers_.begin(), workers_.end(), [&](const Worker& w) { return !done(w); });
    std::move(first, workers_.end(), std::back_inserter(ended));
    workers_.erase(first, workers_.end());
  }
  for (Worker& w : ended) w.thread.join();
}

void GatewaySimulator::Serve(const std::shared_ptr<Connection>& c) {
  FrameReader from_driver;
  FrameReader from_peer;
  std::uint8_t buffer[4096];
  bool keep = true;
  while (keep) {
    // Index 0 is the wake socket, 1 the driver and, once a bridge is open, 2 the peer.
    int which = c->upstream == net::kNoSocket ? net::WaitReadable({wake_read_, c->socket}, -1)
                                              : net::WaitReadable({wake_read_, c->socket, c->upstream}, -1);
    if (which == 1) {
      long n = net::Receive(c->socket, buffer, sizeof buffer);
      // A closed or failed driver socket, including a shutdown from CloseConnection, ends the
      // loop.
      if (n <= 0) break;
      from_driver.Append(buffer, static_cast<std::size_t>(n));
      while (keep) {
        std::optional<Frame> frame = from_driver.Next();
        if (!frame) break;
        Log(*c, *frame);
        // Once HandleFrame returns false no more buffered frames are answered; they are only
        // logged after the loop.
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
        // Only data frames from the peer reach the driver, whole; other kinds are dropped, and a
        // failed send ends the connection.
        if (frame->kind == FrameKind::kData) keep = SendFrame(*c, frame->bytes);
      }
    } else {
      break;  // stopping, or the wait failed
    }
  }
  // Whatever came in behind a frame that closed the connection is still logged.
  while (std::optional<Frame> frame = from_driver.Next()) Log(*c, *frame);
  // The leftover that Rest yields is logged last.
  if (std::optional<Frame> rest = from_driver.Rest()) Log(*c, *rest);
  net::Close(c->upstream);
  c->upstream = net::kNoSocket;
  {
    std::lock_guard<std::mutex> lock(c->socket_mutex);
    // Reset or close happens under socket_mutex, so no sender is mid-write when the handle goes.
    if (c->reset) {
      net::Reset(c->socket);
    } else {
      net::Close(c->socket);
    }
    c->socket = net::kNoSocket;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // open turns false only after the socket is cleared, so once IsOpen is false nothing more
    // reaches the driver.
    c->open = false;
    ++generation_;
  }
  changed_.notify_all();
  Note(c->id, "closed");
  // Held to the end: a long run forgets the connection here, and ended is set last so Reap joins
  // only a thread that has finished its work.
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.long_run)
    connections_.erase(std::remove(connections_.begin(), connections_.end(), c), connections_.end());
  c->ended = true;
}

bool GatewaySimulator::HandleFrame(Connection& c, const Frame& frame) {
  // index counts frames on this connection from 0; chaos draws use index + 1, the same value
  // ChooseBehaviour reads from c.frames. Example: the third frame on connection 2 draws from
  // Dice(seed, 2, 3).
  const std::uint64_t index = c.frames++;
  // A mute connection records one kMute fault, carrying the first frame it swallows, and answers
  // nothing from then on.
  if (c.mute) {
    if (!c.mute_logged) Record(c.id, Fault::kMute, "", frame.bytes);
    c.mute_logged = true;
    return true;  // taken, never answered
  }
  // A parameters fault ends the connection without a reply; reply.reset chooses a reset over an
  // orderly close.
  if (config_.chaos && frame.kind == FrameKind::kConnectionParameters) {
    Dice dice(config_.chaos->seed, static_cast<std::uint64_t>(c.id), index + 1);
    const ChaosChoice choice = ChooseParametersFault(*config_.chaos, dice);
    if (choice.fault) {
      Record(c.id, *choice.fault, choice.detail, frame.bytes);
      c.reset = choice.reply.reset;
      return false;
    }
  }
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
        // resize pads the reply with zeros or cuts it to the configured length; bytes 2 and 3 then
        // get that total, high byte first: 135 gives 00 87, 300 gives 01 2C.
        reply.resize(config_.record_reply_length, 0x00);
      }
      reply[2] = static_cast<std::uint8_t>(reply.size() >> 8);
      reply[3] = static_cast<std::uint8_t>(reply.size());
      return SendFrame(c, reply);
    }
    case FrameKind::kConnectionParameters:
      // With a bridge, the first set-up frame opens the peer connection; if that fails the
      // driver's connection closes without a reply.
      if (config_.bridge && c.upstream == net::kNoSocket && !OpenUpstream(c)) return false;
      return SendFrame(c, CommandFrame(0x1B));
    case FrameKind::kConnectionRequest:
      if (config_.bridge && c.upstream == net::kNoSocket && !OpenUpstream(c)) return false;
      return SendFrame(c, ConnectionConfirmFrame());
    case FrameKind::kData: {
      if (config_.bridge) {
        // Without a set-up there is no peer connection: the frame is logged and goes nowhere.
        if (c.upstream == net::kNoSocket) return true;
        // The driver's frame is forwarded byte for byte; a failed send closes the connection.
        return net::SendAll(c.upstream, frame.bytes.data(), frame.bytes.size());
      }
      const Bytes payload = DataPayload(frame);
      const DataBehaviour b = ChooseBehaviour(c, frame);
      const bool sent = SendShaped(c, ShapeSends(b, payload), b);
      // Reset applies only when the behaviour also closes; returning false on close ends Serve's
      // loop, which then resets or closes the socket.
      c.reset = b.close && b.reset;
      return sent && !b.close;
    }
    default:
      return true;  // fast acknowledge and anything unknown: taken silently
  }
}

// Priority: the queue first (consumed even when a handler is set), then the handler, then chaos,
// then config_.data. The handler is copied and called without mutex_, so a handler that calls back
// into the simulator does not deadlock.
DataBehaviour GatewaySimulator::ChooseBehaviour(Connection& c, const Frame& frame) {
  const Bytes payload = DataPayload(frame);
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
    if (std::optional<DataBehaviour> chosen = handler(c.id, payload)) return *chosen;
  }
  // With chaos set its reply is used even when no fault was drawn, so config_.data is never
  // reached.
  if (config_.chaos) {
    Dice dice(config_.chaos->seed, static_cast<std::uint64_t>(c.id), c.frames);
    const ChaosChoice choice = ChooseDataFault(*config_.chaos, dice, payload);
    if (choice.fault) Record(c.id, *choice.fault, choice.detail, frame.bytes);
    return choice.reply;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.data;
}

void GatewaySimulator::Record(int connection, Fault fault, const std::string& detail, const Bytes& frame) {
  FaultRecord r;
  // Seconds since 1970 on the system clock, with a fractional part that FaultLine prints to three
  // decimals.
  r.time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.connection = connection;
  r.fault = fault;
  r.detail = detail;
  r.frame = frame;
  std::function<void(const FaultRecord&)> log;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++fault_counts_[static_cast<std::size_t>(fault)];
    // Long runs count faults but keep no records of them.
    if (!config_.long_run) faults_.push_back(r);
    ++generation_;
    log = fault_log_;
  }
  changed_.notify_all();
  // Before the fault reaches the wire: whoever reads the log learns of it before the driver does.
  if (log) log(r);
}

// io_mutex is held through every wait so no other reply on this connection interleaves;
// socket_mutex is retaken per send so CloseConnection is not held up by the delays. wait_ms comes
// before the first send, delay_ms only between sends: three sends with delay 100 add 200 ms.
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
  std::uint32_t host = 0;
  net::ParseIPv4(bridge.host, &host);  // checked at Start
  net::Socket s = net::Connect(host, bridge.port, &error);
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
  // Only the first complete frame decides: a connection confirm makes s the upstream, any other
  // kind counts as a refusal. After the deadline, which becomes -1 without waiting and the
  // no-confirm note is made.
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

// True only when the whole time passed; once Stop has written the wake byte the wait returns early
// and this gives false.
bool GatewaySimulator::Sleep(int ms) { return net::WaitReadable({wake_read_}, ms) == -1; }

void GatewaySimulator::Log(Connection& c, const Frame& frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Long runs keep only the counts, so received stays empty.
    if (!config_.long_run) c.received.push_back(frame);
    ++c.counts[static_cast<std::size_t>(frame.kind)];
    ++frame_counts_[static_cast<std::size_t>(frame.kind)];
    ++generation_;
  }
  changed_.notify_all();
  Note(c.id, std::string("rx ") + KindName(frame.kind) + ": " + Hex(frame.bytes));
}

// The observer is copied under the lock and called outside it, so an observer that reads the log
// does not deadlock.
void GatewaySimulator::Note(int connection, const std::string& line) {
  std::function<void(int, const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(connection, line);
}

}  // namespace gwsim
