/*
 * Runs one host thread of the soak test, which keeps up to a quota of driver handles open as
 * sessions and, on each handle, drives connections (links) through tagged open, connect, data and
 * disconnect requests plus local requests, checking every answer block. Each pass of Run opens
 * sessions, lets each send its next requests, waits, drains the answers into OnBlock by tag, asks
 * the fault feed for a sync when completed connect, data or station requests await judgement,
 * judges those the feed has caught up with, checks deadlines and closes finished or broken
 * sessions. The tag counter, handle registry, violation list, fault feed and cycle counter are
 * shared through Shared; each thread's Figures grow until TakeFigures takes and resets them.
 */
#include "tests/soak/soak_host.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "runtime/build_traits.h"
#include "runtime/core/msg_node.h"
#include "scp/core/request_block.h"
#include "tools/gwsim/frames.h"

namespace soak {
namespace {

// The request tag is written here in two 16-bit halves by Send and read back whole by GetLe32 in
// OnBlock; answers are matched to requests only through it.
constexpr std::size_t kTagOffset = rb::kAppReserved3;
// Each session picks one of these two devices at random.
constexpr const char* kDevices[] = {"TalvoPD(MPI)", "TalvoPD(PPI)"};

// kOpen to kDisconnect belong to a link; kService23, kSubsystem28 and kStation are local requests
// of the handle, sent with link -1.
enum class Op : std::uint8_t {
  kOpen,
  kConnect,
  kData,
  kDataNoReply,
  kDisconnect,
  kService23,
  kSubsystem28,
  kStation
};

const char* OpName(Op op) {
  switch (op) {
    case Op::kOpen:
      return "open";
    case Op::kConnect:
      return "connect";
    case Op::kData:
      return "data";
    case Op::kDataNoReply:
      return "data without reply";
    case Op::kDisconnect:
      return "disconnect";
    case Op::kService23:
      return "service 23";
    case Op::kSubsystem28:
      return "subsystem 28";
    case Op::kStation:
      return "station query";
  }
  return "?";
}

// Response codes of the answers.
constexpr std::uint16_t kLocalData = 0, kAccepted = 1, kSubsystem28Answer = 2, kIndication = 3,
                        kDisconnected = 6, kAbort = 14;

using Payload = std::vector<std::uint8_t>;

// One answer decoded from a received CMsgNode.
struct Block {
  std::uint16_t response;
  std::uint8_t number;  // application opcode
  Payload payload;      // bytes 80..length
};

// Upper-case hex of at most `max` bytes, then "..(n)" with the full size: 14 bytes with max 12
// give 24 digits and "..(14)".
std::string Hex(const Payload& p, std::size_t max = 12) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < p.size() && i < max; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  if (p.size() > max) s += "..(" + std::to_string(p.size()) + ")";
  return s;
}

// Space-separated response codes in brackets, indications with their payload: responses 1 and 3
// with payload 32 01 give "[1 3:3201]".
std::string Describe(const std::vector<Block>& blocks) {
  std::string s = "[";
  for (const Block& b : blocks) {
    s += (s.size() > 1 ? " " : "") + std::to_string(b.response);
    if (b.response == kIndication) s += ":" + Hex(b.payload);
  }
  return s + "]";
}

// "HEX/HEX/..." of the simulator's log.
std::vector<Payload> PayloadList(const std::string& text) {
  std::vector<Payload> list;
  std::size_t from = 0;
  while (from < text.size()) {
    // find gives npos when no slash is left, so min clamps the piece to the end of the text and
    // from = size + 1 ends the loop: "AB/CD" yields {AB} and {CD}.
    const std::size_t slash = std::min(text.find('/', from), text.size());
    // A piece that does not parse becomes {0xEE}, so the comparison with a real indication fails
    // instead of the piece vanishing.
    list.push_back(gwsim::ParseHex(text.substr(from, slash - from)).value_or(Payload{0xEE}));
    from = slash + 1;
  }
  return list;
}

bool IsIndicationOf(const Block& b, const Payload& p) { return b.response == kIndication && b.payload == p; }

// Seconds since an earlier WallClock reading.
double Seconds(double from) { return WallClock() - from; }

}  // namespace

// Reads the request tag out of a raw frame; 0 when the frame is of neither shape.
std::uint32_t TagOfFrame(const std::vector<std::uint8_t>& f) {
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
           static_cast<std::uint32_t>(f[at + 2]) << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
  };
  // A data frame: first byte 0x03, byte 5 0xF0; its payload starts at byte 7 and MakePayload put
  // the tag at payload bytes 4..7, hence byte 11. The size check keeps all four reads in range (11
  // + 4 ≤ 15).
  if (f.size() >= 15 && f[0] == 0x03 && f[5] == 0xF0) return le32(7 + 4);  // data: payload 4..7
  // A connection-parameters frame: first byte 0x00, byte 6 0x1B, tag at bytes 8..11, in range
  // since size ≥ 12.
  if (f.size() >= 12 && f[0] == 0x00 && f[6] == 0x1B) return le32(8);      // connection parameters
  return 0;
}

// Every violation is counted; only the texts of the first 40 are kept.
void Violations::Add(const std::string& text) {
  ++count_;
  std::lock_guard<std::mutex> lock(mutex_);
  if (first_.size() < 40) first_.push_back(text);
}

std::vector<std::string> Violations::First() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_;
}

// Rejects a handle outside 0..kHandleCount-1 or one already open; a handle still marked closing
// may be handed out again and is simply overwritten. `why` is written only on failure.
bool HandleRegistry::Opened(int handle, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle < 0 || handle >= traits::kHandleCount) {
    *why = "SCP_open returned " + std::to_string(handle) + " while the host held " +
           std::to_string(state_.size()) + " of " + std::to_string(traits::kHandleCount) + " handles";
    return false;
  }
  if (state_.count(handle) && state_[handle] == kOpen) {
    *why = "SCP_open handed out handle " + std::to_string(handle) + ", which is open";
    return false;
  }
  state_[handle] = kOpen;
  return true;
}

// Marks the handle for the span of SCP_close; held() still counts it until Closed.
void HandleRegistry::Closing(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_[handle] = kClosing;
}

void HandleRegistry::Closed(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.erase(handle);
}

int HandleRegistry::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(state_.size());
}

// Counts are summed, the longest close is the maximum of both, and fault counts are merged by
// name.
void Figures::Add(const Figures& o) {
  cycles += o.cycles;
  requests += o.requests;
  answers += o.answers;
  aborts += o.aborts;
  aborts_for_faults += o.aborts_for_faults;
  aborts_for_refusals += o.aborts_for_refusals;
  faulted_requests += o.faulted_requests;
  unasked_delivered += o.unasked_delivered;
  unasked_cut_off += o.unasked_cut_off;
  in_flight_at_close += o.in_flight_at_close;
  early_closes += o.early_closes;
  closes += o.closes;
  hangs += o.hangs;
  longest_close_ms = std::max(longest_close_ms, o.longest_close_ms);
  for (const auto& [name, n] : o.faults_matched) faults_matched[name] += n;
}

// One handle from SCP_open to SCP_close.
class HostThread::Session {
 public:
  // Uses the host thread's random generator, figures and shared state; the session is driven only
  // from that thread's Run loop.
  Session(HostThread& host, int handle) : host_(host), handle_(handle) {}

  int handle() const { return handle_; }

  // 2% of sessions churn: one link at a time, reopened up to 70 times, each only opened and
  // disconnected. 5% close early after 1 to 12 completed requests (pick % 12 is 0..11). Otherwise
  // 1 to 3 links, each opened at once by NewLink.
  void Start() {
    std::uniform_int_distribution<int> pick(0, 99);
    churn_ = pick(host_.random_) < 2;
    close_early_after_ = pick(host_.random_) < 5 ? 1 + pick(host_.random_) % 12 : -1;
    const int links = churn_ ? 1 : 1 + pick(host_.random_) % 3;
    for (int i = 0; i < links; ++i) NewLink();
  }

  // Sends the next request of every link that waits for one, and now and then a local request.
  void Advance() {
    // While winding down, links send no further ops and no new links start; live links still get
    // their disconnect.
    const bool winding = host_.winding_down_;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      Link& l = links_[i];
      // Only an idle link acts, so each link has at most one request in flight.
      if (l.state != Link::kIdle) continue;
      if (l.ops_left > 0 && !winding) {
        --l.ops_left;
        NextOp(static_cast<int>(i));
      } else if (l.live && (l.end_with_disconnect || churn_)) {
        l.end_with_disconnect = false;
        Send(static_cast<int>(i), Op::kDisconnect);
      } else {
        l.state = Link::kDone;
        // 30% chance of a fresh link as one finishes, while the session holds fewer than 6 links,
        // done ones included. NewLink may push onto links_ while `l` is held, which the deque
        // allows.
        if (!winding && !churn_ && links_.size() < 6 && Roll(30)) NewLink();
      }
    }
    // A churn session reopens only once its whole previous link, requests and local request are
    // finished.
    if (churn_ && !winding && churn_opens_ < 70 && AllDone()) {
      ++churn_opens_;
      NewLink();
    }
    // At most one local request at a time, started on 4% of passes: r 0..44 service 23, 45..89
    // subsystem 28, 90..99 station query.
    if (!winding && local_tag_ == 0 && Roll(4)) {
      const int r = static_cast<int>(host_.random_() % 100);
      Send(-1, r < 45 ? Op::kService23 : r < 90 ? Op::kSubsystem28 : Op::kStation);
    }
  }

  // Every block is appended to its request's answers, also after completion and until Verify
  // judges it, so a stray extra block makes Verify's exact checks fail.
  void OnBlock(const CMsgNode& node) {
    ++host_.figures_.answers;
    // The payload is the bytes from kUserData up to the block length, empty for a block of
    // kUserData bytes or fewer.
    Block b{GetLe16(node, rb::kResponse), GetU8(node, rb::kAppOpcode),
            node.length > rb::kUserData ? Payload(node.block + rb::kUserData, node.block + node.length)
                                        : Payload()};
    if (b.response == kAbort) ++host_.figures_.aborts;
    const std::uint32_t tag = GetLe32(node, kTagOffset);
    auto r = requests_.find(tag);
    if (r == requests_.end()) {
      // No request of that tag is pending: either a frame awaited after its request was judged, or
      // a fault.
      OnLateBlock(tag, b);
      return;
    }
    Request& q = r->second;
    // An open's answer assigns the number, so it cannot be checked against the link yet.
    if (q.link >= 0 && q.op != Op::kOpen && b.number != links_[q.link].number) {
      Violation("a block for connection " + std::to_string(links_[q.link].number) + " (" + OpName(q.op) +
                ") arrived with connection number " + std::to_string(b.number));
    }
    q.answers.push_back(b);
    // Completion is decided once; later blocks only join the answers.
    if (q.state == Request::kOutstanding && Completes(q, b)) {
      q.state = Request::kCompleted;
      q.done = WallClock();
      if (q.op == Op::kOpen) OpenConfirmed(q, b);
      // Requests whose faults need not be read from the log are judged at once; the rest wait for
      // a sync.
      if (!NeedsSync(q)) Verify(q);
    }
  }

  // Requests that completed and whose faults the log must show before they can be judged.
  bool WantsSync() const {
    // Completed requests with sync 0 have not yet been given a sync number.
    for (const auto& [tag, q] : requests_) {
      if (q.state == Request::kCompleted && q.sync == 0) return true;
    }
    return false;
  }
  // All such requests get the same number, the one RequestSync returned for this pass.
  void AssignSync(std::uint64_t sync) {
    for (auto& [tag, q] : requests_) {
      if (q.state == Request::kCompleted && q.sync == 0) q.sync = sync;
    }
  }
  // Tags are collected first because Verify erases its request from requests_, which would spoil
  // the iteration.
  void VerifySynced(std::uint64_t synced) {
    std::vector<std::uint32_t> ready;
    for (const auto& [tag, q] : requests_) {
      if (q.state == Request::kCompleted && q.sync != 0 && q.sync <= synced) ready.push_back(tag);
    }
    for (std::uint32_t tag : ready) {
      auto it = requests_.find(tag);
      if (it != requests_.end()) Verify(it->second);
    }
  }

  void CheckDeadlines() {
    const SoakSettings& s = *host_.shared_.settings;
    // The worker serves one request at a time: a request may wait for every other link's slowest
    // exchange (connect and receive each bounded by the time-out) before its own.
    const double bound = (6.0 * s.timeout_ms + 8000.0) / 1000.0;
    std::vector<std::uint32_t> missing;
    for (auto& [tag, q] : requests_) {
      if (q.state != Request::kOutstanding) continue;
      // A station query may get no block at all; after 1 s plus twice the time-out (3 s at 1000
      // ms) it counts as completed with no answers, which makes NeedsSync true so Verify can
      // excuse it by a refusal or a mute connection.
      if (q.op == Op::kStation && Seconds(q.sent) > 1.0 + 2.0 * s.timeout_ms / 1000.0) {
        q.state = Request::kCompleted;  // judged once the log is in: a fault may excuse it
        q.done = WallClock();
        continue;
      }
      // Such a request stays outstanding but broken_ makes the session close in the same pass of
      // Run, so it is reported once.
      if (Seconds(q.sent) > bound) missing.push_back(tag);
    }
    for (std::uint32_t tag : missing) {
      Request& q = requests_[tag];
      ++host_.figures_.hangs;
      Violation(std::string(OpName(q.op)) + " unanswered after " + std::to_string(Seconds(q.sent)) +
                " s, blocks so far " + Describe(q.answers));
      broken_ = true;
    }
    for (Link& l : links_) {
      // A link that waited too long for its unasked frame gives up and returns to idle.
      if (l.state == Link::kAwaitUnasked && Seconds(l.awaited_since) > bound) {
        Violation("an unasked frame " + Hex(l.awaited) + " of an open connection never arrived");
        l.state = Link::kIdle;
        broken_ = true;
      }
    }
  }

  bool AllDone() const {
    if (!requests_.empty() || local_tag_ != 0) return false;
    for (const Link& l : links_) {
      if (l.state != Link::kDone) return false;
    }
    return true;
  }
  // Closes when broken, when an early close is due while requests are still in flight, or when all
  // is done, except for a churn session still reopening.
  bool ShouldClose() const {
    if (broken_) return true;
    if (close_early_after_ >= 0 && completed_ >= close_early_after_ && !requests_.empty()) return true;
    return AllDone() && !(churn_ && churn_opens_ < 70 && !host_.winding_down_);
  }
  // True for a planned early close, false for a broken session or a natural end.
  bool Early() const { return !broken_ && !AllDone(); }

  // What a close cuts off: requests in flight and unasked frames still awaited.
  void CutOff() {
    host_.figures_.in_flight_at_close += requests_.size();
    for (const Link& l : links_) host_.figures_.unasked_cut_off += l.state == Link::kAwaitUnasked ? 1 : 0;
  }

 private:
  struct Link {
    // kOpening until the open is answered, then kIdle, or kDone for number 0; kIdle and kBusy
    // alternate per request; kAwaitUnasked after a data exchange whose logged fault announced a
    // later unasked frame.
    enum State { kOpening, kIdle, kBusy, kAwaitUnasked, kDone } state = kOpening;
    std::uint8_t number = 0;
    bool live = false;       // its number is in use: confirmed by an open, not yet disconnected
    // Set from the last answer of each judged connect or data request; cleared by a disconnect.
    bool connected = false;  // the host's belief, from the answers
    // Until set, NextOp always sends a connect first.
    bool tried = false;      // a connect or data request was sent
    bool end_with_disconnect = true;
    int ops_left = 0;
    Payload awaited;  // an unasked frame the simulator announced for this connection
    double awaited_since = 0;
  };
  // Holds a request from Send until Verify erases it.
  struct Request {
    enum State { kOutstanding, kCompleted } state = kOutstanding;
    std::uint32_t tag = 0;
    Op op;
    int link;  // -1: a local request of the handle
    Payload payload;
    // The link's connected flag when the request was sent, so an abort under refusal is excused
    // only for a link not yet connected.
    bool was_connected = false;
    double sent = 0;
    double done = 0;
    // 0 until AssignSync gives it a sync number.
    std::uint64_t sync = 0;
    std::vector<Block> answers;
  };

  bool Roll(int percent) { return static_cast<int>(host_.random_() % 100) < percent; }

  // Churn links get no ops: open, then disconnect, then done. Other links get 2 to 10 ops and end
  // with a disconnect 80% of the time.
  void NewLink() {
    Link l;
    std::uniform_int_distribution<int> ops(2, 10);
    l.ops_left = churn_ ? 0 : ops(host_.random_);
    l.end_with_disconnect = churn_ || Roll(80);
    links_.push_back(l);
    Send(static_cast<int>(links_.size()) - 1, Op::kOpen);
  }

  void NextOp(int link) {
    Link& l = links_[link];
    const int r = static_cast<int>(host_.random_() % 100);
    // Never tried: connect. Tried but not connected: r 0..39 connect, 40..87 data, 88..99 data
    // without reply. Connected: 88% data, 12% without reply.
    if (!l.tried || (!l.connected && r < 40)) {
      Send(link, Op::kConnect);
    } else if (r < 88) {
      Send(link, Op::kData);
    } else {
      Send(link, Op::kDataNoReply);
    }
  }

  Payload MakePayload(std::uint32_t tag, bool job) {
    const int r = static_cast<int>(host_.random_() % 100);
    // 70% of payloads are 8..40 bytes, 25% 41..260 and 5% 261..520; each is at least 8 so the
    // header and tag fit.
    const std::size_t n = r < 70   ? 8 + host_.random_() % 33
                          : r < 95 ? 41 + host_.random_() % 220
                                   : 261 + host_.random_() % 260;
    Payload p(n);
    for (std::uint8_t& byte : p) byte = static_cast<std::uint8_t>(host_.random_());
    p[0] = 0x32;
    p[1] = job ? 0x01 : 0x03;
    p[2] = p[3] = 0;
    // The tag goes into payload bytes 4..7 in native byte order, where TagOfFrame reads it back as
    // little-endian.
    std::memcpy(p.data() + 4, &tag, 4);
    return p;
  }

  void Send(int link, Op op) {
    // The counter is shared by all host threads.
    const std::uint32_t tag = host_.shared_.next_tag++;
    CMsgNode n;
    Request q;
    q.tag = tag;
    q.op = op;
    q.link = link;
    // Sets length, subsystem and opcode, and for a link request puts the link's connection number
    // in the application-opcode byte.
    auto base = [&](std::uint16_t length, std::uint8_t subsystem, std::uint8_t opcode) {
      n.length = length;
      PutU8(n, rb::kSubsystem, subsystem);
      PutU8(n, rb::kOpcode, opcode);
      if (link >= 0) PutU8(n, rb::kAppOpcode, links_[link].number);
    };
    switch (op) {
      case Op::kOpen:
        base(80, 0x40, 0);
        break;
      case Op::kConnect:
        base(100, 0x40, 1);
        // 20 bytes A0..B3 of connection parameters, whose first four are then overwritten by the
        // tag.
        for (int i = 0; i < 20; ++i) n.block[rb::kUserData + i] = static_cast<std::uint8_t>(0xA0 + i);
        std::memcpy(n.block + rb::kUserData, &tag, 4);
        break;
      case Op::kData:
      case Op::kDataNoReply:
        q.payload = MakePayload(tag, op == Op::kData);
        base(static_cast<std::uint16_t>(rb::kUserData + q.payload.size()), 0x40, 6);
        std::memcpy(n.block + rb::kUserData, q.payload.data(), q.payload.size());
        break;
      case Op::kDisconnect:
        base(80, 0x40, 12);
        break;
      case Op::kService23:
      case Op::kStation:
        base(80, 0x22, 0);
        PutLe16(n, rb::kService, op == Op::kStation ? 11 : 23);
        break;
      case Op::kSubsystem28:
        base(90, 0x28, 0x30);
        break;
    }
    PutLe16(n, kTagOffset, static_cast<std::uint16_t>(tag));
    PutLe16(n, kTagOffset + 2, static_cast<std::uint16_t>(tag >> 16));
    if (link >= 0) {
      Link& l = links_[link];
      q.was_connected = l.connected;
      if (op == Op::kConnect || op == Op::kData) l.tried = true;
      // An open leaves the link kOpening until its answer arrives.
      if (op != Op::kOpen) l.state = Link::kBusy;
    } else {
      local_tag_ = tag;
    }
    q.sent = WallClock();
    // The request is recorded before the driver sees it, and known_ keeps its link after Verify
    // erases it, for blocks that come late.
    requests_[tag] = q;
    known_[tag] = link;
    ++host_.figures_.requests;
    host_.shared_.driver->send(handle_, n.length, reinterpret_cast<char*>(n.block));
  }

  // A connect completes on an accept or an abort; a data exchange only on an abort or the
  // indication carrying its own payload, so its send confirmation alone does not; any other
  // request completes on its first block.
  static bool Completes(const Request& q, const Block& b) {
    switch (q.op) {
      case Op::kConnect:
        return b.response == kAccepted || b.response == kAbort;
      case Op::kData:
        return b.response == kAbort || IsIndicationOf(b, q.payload);
      default:
        return true;
    }
  }

  static bool NeedsSync(const Request& q) {
    return q.op == Op::kConnect || q.op == Op::kData || (q.op == Op::kStation && q.answers.empty());
  }

  // The number must not collide with another live link of the session, and 0 is allowed only when
  // all kConnectionCount numbers are in use.
  void OpenConfirmed(Request& q, const Block& b) {
    Link& l = links_[q.link];
    const std::uint8_t number = b.number;
    int live = 0;
    for (const Link& other : links_) {
      if (&other == &l || !other.live) continue;
      ++live;
      if (other.number == number && number != 0) {
        Violation("an open confirmation handed out connection number " + std::to_string(number) +
                  ", which is in use in the session");
      }
    }
    // The session's first open is its front link before any churn reopen.
    const bool first = &l == &links_.front() && churn_opens_ == 0;
    // Without the slot table, handle 3 expects number 4.
    const int expected_first = traits::kSlotTable ? 1 : handle_ + 1;
    if (first && number != expected_first) {
      Violation("the first open of a session got connection number " + std::to_string(number) + ", not " +
                std::to_string(expected_first));
    }
    if (number == 0 && live < traits::kConnectionCount) {
      Violation("an open confirmation carried number 0 with " + std::to_string(live) + " numbers in use");
    }
    l.number = number;
    l.live = number != 0;
    // Number 0 means no connection, so the link ends at once.
    l.state = number != 0 ? Link::kIdle : Link::kDone;
  }

  void OnLateBlock(std::uint32_t tag, const Block& b) {
    auto known = known_.find(tag);
    if (known == known_.end()) {
      Violation("a block (response " + std::to_string(b.response) + ") whose request is not of this handle");
      return;
    }
    // known_ holds -1 for a local request, which has no link to await anything.
    if (known->second >= 0) {
      Link& l = links_[known->second];
      if (l.state == Link::kAwaitUnasked && IsIndicationOf(b, l.awaited)) {
        ++host_.figures_.unasked_delivered;
        l.state = Link::kIdle;
        l.awaited.clear();
        return;
      }
    }
    Violation("a block (response " + std::to_string(b.response) +
              (b.response == kIndication ? " " + Hex(b.payload) : "") + ") for a request already answered");
  }

  void Violation(const std::string& what) {
    host_.shared_.violations->Add("handle " + std::to_string(handle_) + ": " + what);
    broken_ = true;
  }

  // Judges a completed request against the faults logged for it and ends its turn.
  void Verify(Request& q) {
    const std::uint32_t tag = q.tag;
    // Only requests that wait for a sync take their logged faults from the feed, found by tag.
    std::vector<FaultEvent> events = NeedsSync(q) ? host_.shared_.feed->Take(tag) : std::vector<FaultEvent>();
    if (events.size() > 1) Violation("two faults logged for one request");
    const FaultEvent* e = events.empty() ? nullptr : &events[0];
    if (e) {
      ++host_.figures_.faulted_requests;
      ++host_.figures_.faults_matched[e->name];
    }
    // The refusal window is widened by 50 ms on each side of the exchange.
    const bool refused = host_.shared_.feed->RefusedDuring(q.sent - 0.05, q.done + 0.05);
    std::string wrong;
    Link* l = q.link >= 0 ? &links_[q.link] : nullptr;
    const std::vector<Block>& a = q.answers;
    auto exactly = [&](std::initializer_list<std::uint16_t> responses) {
      std::vector<std::uint16_t> got;
      for (const Block& b : a) got.push_back(b.response);
      return got == std::vector<std::uint16_t>(responses);
    };
    auto aborted = [&] {
      // An abort counts only as exactly accept then abort, or a lone abort for a connect; it is
      // tallied by whether a fault was logged.
      if (!exactly({kAccepted, kAbort}) && !(q.op == Op::kConnect && exactly({kAbort}))) return false;
      if (e) {
        ++host_.figures_.aborts_for_faults;
      } else {
        ++host_.figures_.aborts_for_refusals;
      }
      return true;
    };
    switch (q.op) {
      case Op::kOpen:
        if (!exactly({kAccepted})) wrong = "expected one open confirmation";
        break;
      case Op::kDisconnect:
        if (!exactly({kDisconnected})) wrong = "expected one disconnect confirmation";
        if (l) l->live = l->connected = false;
        break;
      case Op::kDataNoReply:
        if (!exactly({kAccepted})) wrong = "expected one send confirmation";
        break;
      case Op::kService23:
      case Op::kStation:
        if (q.op == Op::kStation && a.empty() &&
            (refused || host_.shared_.feed->UntaggedDuring(q.sent - 0.05, q.done + 0.05))) {
          break;  // the module query met a refusal or a mute connection: no answer block
        }
        if (!exactly({kLocalData})) wrong = "expected one local answer";
        break;
      case Op::kSubsystem28:
        if (!exactly({kSubsystem28Answer})) wrong = "expected one subsystem-28 answer";
        break;
      case Op::kConnect: {
        // Only close, reset and mute faults may hit a connect, and each must end in an abort;
        // without a fault one accept is expected, or an abort under refusal on a link not yet
        // connected.
        const bool breaks = e && (e->name == "close" || e->name == "reset" || e->name == "mute");
        if (e && !breaks) wrong = "a " + e->name + " fault on a connect";
        const bool ok =
            breaks ? aborted() : exactly({kAccepted}) || (refused && !q.was_connected && aborted());
        if (!ok && wrong.empty())
          wrong = breaks ? "expected one abort for the " + e->name : "expected one confirmation";
        // A connect always has a link, so `l` is set here and in the data case.
        l->connected = !a.empty() && a.back().response == kAccepted;
        break;
      }
      case Op::kData: {
        std::string expect;
        const bool ok = CheckData(q, e, refused, &expect);
        if (!ok) wrong = expect;
        l->connected = !a.empty() && a.back().response != kAbort;
        break;
      }
    }
    if (!wrong.empty()) {
      Violation(std::string(OpName(q.op)) + " on connection " + std::to_string(l ? l->number : 0) + ": " +
                wrong + (e ? " (fault " + e->name + ")" : "") +
                (refused ? " (listener refused meanwhile)" : "") + ", got " + Describe(a) + " in " +
                std::to_string(static_cast<int>((q.done - q.sent) * 1000)) + " ms");
    }
    // The completed count drives the early close of ShouldClose.
    ++completed_;
    if (q.link < 0) {
      local_tag_ = 0;
    } else if (l->state == Link::kBusy) {
      l->state = Link::kIdle;
    } else if (l->state == Link::kOpening) {
      l->state = Link::kDone;
    }
    // An unasked frame announced in the log, still to come: the connection waits for it, so that
    // it never meets the reply of the next request.
    if (q.op == Op::kData && e && e->detail.count("unasked") &&
        (e->name == "empty-unasked" || e->detail.at("when") == "after") && wrong.empty()) {
      const Payload unasked = gwsim::ParseHex(e->detail.at("unasked")).value_or(Payload{});
      // Already here as the third block, after confirmation and reply: counted now instead of
      // awaited.
      if (q.answers.size() == 3 && IsIndicationOf(q.answers[2], unasked)) {
        ++host_.figures_.unasked_delivered;
      } else {
        l->state = Link::kAwaitUnasked;
        l->awaited = unasked;
        l->awaited_since = WallClock();
      }
    } else if (q.op == Op::kData && e && e->name == "unasked" && wrong.empty()) {
      ++host_.figures_.unasked_delivered;
    }
    // The request leaves requests_; known_ keeps its tag.
    requests_.erase(tag);
  }

  // A data exchange: its send confirmation first, then what the simulator's reply makes of it.
  bool CheckData(const Request& q, const FaultEvent* e, bool refused, std::string* expect) {
    // Every data exchange must start with its send confirmation.
    const std::vector<Block>& a = q.answers;
    if (a.empty() || a[0].response != kAccepted) {
      *expect = "the send confirmation first";
      return false;
    }
    // The blocks after the confirmation must be exactly these indications in order, or begin with
    // them when more are allowed.
    auto indications = [&](const std::vector<Payload>& payloads, bool more_allowed = false) {
      std::vector<Block> rest(a.begin() + 1, a.end());
      if (rest.size() < payloads.size() || (!more_allowed && rest.size() != payloads.size())) return false;
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        if (!IsIndicationOf(rest[i], payloads[i])) return false;
      }
      return true;
    };
    // Exactly the confirmation then one abort, tallied by whether a fault was logged.
    auto abort = [&] {
      if (a.size() != 2 || a[1].response != kAbort) return false;
      if (e) {
        ++host_.figures_.aborts_for_faults;
      } else {
        ++host_.figures_.aborts_for_refusals;
      }
      return true;
    };
    if (!e) {
      *expect = "one indication carrying the request's payload";
      // No fault: the echo of the payload, or an abort under refusal on a link not yet connected.
      return indications({q.payload}) || (refused && !q.was_connected && abort());
    }
    const std::string& f = e->name;
    const std::string reply = e->detail.count("reply") ? e->detail.at("reply") : "";
    if (f == "split" || f == "empty-among") {
      *expect = "one indication per frame of the reply";
      // The reply split into frames: reply "AB/CD" expects [1 3:AB 3:CD].
      return indications(PayloadList(reply));
    }
    if (f == "unasked" || f == "empty-unasked") {
      const Payload unasked = gwsim::ParseHex(e->detail.at("unasked")).value_or(Payload{});
      // An unasked frame sent before the reply arrives first.
      if (f == "unasked" && e->detail.at("when") == "before") {
        *expect = "the unasked frame's indication, then the reply's";
        return indications({unasked, q.payload});
      }
      // The unasked frame may already be here, right behind the reply.
      *expect = "the reply's indication (and the unasked frame's behind it)";
      return indications({q.payload}) || indications({q.payload, unasked});
    }
    *expect = "one abort for the " + f;
    return abort();
  }

  HostThread& host_;
  int handle_;
  std::deque<Link> links_;  // new links never move the others
  std::map<std::uint32_t, Request> requests_;
  // Lets OnLateBlock tell a late block of this session from one of another handle.
  std::map<std::uint32_t, int> known_;  // every request of the session: its link
  std::uint32_t local_tag_ = 0;
  bool churn_ = false;
  int churn_opens_ = 0;
  int close_early_after_ = -1;
  int completed_ = 0;
  bool broken_ = false;
};

// Seed times 7919 plus the index gives each thread its own repeatable random stream; both events
// auto-reset.
HostThread::HostThread(Shared& shared, int index, int quota)
    : shared_(shared),
      index_(index),
      quota_(quota),
      random_(shared.settings->seed * 7919u + static_cast<unsigned>(index)),
      sync_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      resume_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

HostThread::~HostThread() {
  CloseHandle(sync_event_);
  CloseHandle(resume_event_);
}

// Only stops new work; Run lets the sessions wind down and close, then sets paused_ and blocks on
// resume_event_.
void HostThread::Pause() { winding_down_ = true; }

void HostThread::Resume() {
  winding_down_ = false;
  paused_ = false;
  SetEvent(resume_event_);
}

// Run exits once its sessions have closed.
void HostThread::Stop() {
  stopping_ = true;
  winding_down_ = true;
  SetEvent(resume_event_);
}

Figures HostThread::TakeFigures() {
  Figures f = figures_;
  figures_ = Figures();
  return f;
}

// A registry rejection is a violation and no session starts; a refused notice-window binding is
// reported but the session goes on. window_ must be set, so this runs only inside Run.
bool HostThread::OpenSession() {
  const char* device = kDevices[random_() % 2];
  const int handle = shared_.driver->open(device);
  std::string why;
  if (!shared_.registry->Opened(handle, &why)) {
    shared_.violations->Add(why);
    return false;
  }
  if (shared_.driver->set_hwnd_msg(handle, window_->hwnd(), harness::NoticeWindow::kMessage) != 0) {
    shared_.violations->Add("SetSinecHWndMsg refused handle " + std::to_string(handle));
  }
  sessions_.push_back(std::make_unique<Session>(*this, handle));
  sessions_.back()->Start();
  return true;
}

// Cut-off figures are taken, and the handle marked closing, before SCP_close so a reopened handle
// is not taken for a duplicate.
void HostThread::CloseSession(Session& s, bool early) {
  s.CutOff();
  shared_.registry->Closing(s.handle());
  LARGE_INTEGER f, t0, t1;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t0);
  const int result = shared_.driver->close(s.handle());
  QueryPerformanceCounter(&t1);
  shared_.registry->Closed(s.handle());
  const double ms = 1000.0 * static_cast<double>(t1.QuadPart - t0.QuadPart) / static_cast<double>(f.QuadPart);
  // With a 1000 ms time-out a close longer than 2000 ms counts as a hang.
  const double bound = shared_.settings->timeout_ms + 1000.0;
  if (result != 0)
    shared_.violations->Add("SCP_close of handle " + std::to_string(s.handle()) + " returned -1");
  if (ms > bound) {
    ++figures_.hangs;
    shared_.violations->Add("SCP_close of handle " + std::to_string(s.handle()) + " took " +
                            std::to_string(static_cast<int>(ms)) + " ms");
  }
  figures_.longest_close_ms = std::max(figures_.longest_close_ms, ms);
  ++figures_.closes;
  figures_.early_closes += early ? 1 : 0;
  ++figures_.cycles;
  ++*shared_.cycles;
}

// The wait's result is ignored; pending messages are dispatched so the notice window receives its
// notices.
void HostThread::Wait() {
  // Until a notice, the answer to this thread's sync, or 10 ms.
  const DWORD r = MsgWaitForMultipleObjects(1, &sync_event_, FALSE, 10, QS_ALLINPUT);
  (void)r;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// The notice window lives on this thread's stack for all of Run; window_ points to it only
// meanwhile.
void HostThread::Run() {
  harness::NoticeWindow window;
  window_ = &window;
  for (;;) {
    if (winding_down_ && sessions_.empty()) {
      if (stopping_) break;
      paused_ = true;
      WaitForSingleObject(resume_event_, INFINITE);
      continue;
    }
    // Fills up to the quota; one refused open ends the filling for this pass after a wait.
    while (!winding_down_ && static_cast<int>(sessions_.size()) < quota_) {
      if (!OpenSession()) {
        Wait();  // no busy loop against a driver that refuses
        break;
      }
    }
    for (auto& s : sessions_) s->Advance();
    Wait();
    // Each handle is drained until receive reports a zero length.
    for (auto& s : sessions_) {
      for (;;) {
        CMsgNode n;
        unsigned short length = 0;
        shared_.driver->receive(s->handle(), 0, &length, kBlockSize, reinterpret_cast<char*>(n.block));
        if (length == 0) break;
        n.length = length;
        s->OnBlock(n);
      }
    }
    bool want = false;
    // One sync request per pass covers every session.
    for (auto& s : sessions_) want = want || s->WantsSync();
    if (want) {
      const std::uint64_t sync = shared_.feed->RequestSync(sync_event_);
      for (auto& s : sessions_) s->AssignSync(sync);
    }
    // Requests whose sync the feed has reached are judged before deadlines are checked.
    const std::uint64_t synced = shared_.feed->Synced();
    for (auto& s : sessions_) {
      s->VerifySynced(synced);
      s->CheckDeadlines();
    }
    // Closing erases the session in place, so the iterator comes from erase.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->ShouldClose()) {
        CloseSession(**it, (*it)->Early());
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  window_ = nullptr;
}

}  // namespace soak
