/*
 * Runs scpcli's commands over a DriverLink: each command sends request blocks through link_ and
 * takes the driver's answers through Await, which keeps only the answer kind the exchange is
 * waiting for. Connect must come first for Read, Write and Watch. It sends the open request, then
 * the connect request, then the S7 set-up, and keeps the connection number and the agreed PDU
 * length. Exchange then carries each S7 job and matches the PLC's answer by the job's reference,
 * which comes from reference_. Fail records every failure in last_error_, marks a time-out in
 * stuck_, and prints unless quiet_ is set. Finish sends the disconnect request when the connection
 * is up and the driver has not stopped answering.
 */
#include "tools/scpcli/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "scp/core/request_block.h"
#include "tools/scpcli/console.h"

namespace scpcli {
namespace {

// Formats a latency with one decimal, e.g. 2.345 gives "2.3 ms"; snprintf truncates instead of
// overrunning the 32-byte buffer.
std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

// The inclusive byte range of a job, from the options' DB number and start: start 10 with count 4
// gives "DB5, bytes 10..13" for DB 5. Callers pass the requested count, or the count actually read
// or written.
std::string Range(const Options& o, size_t count) {
  return Fmt(L(o.language, "DB{0}, bytes {1}..{2}", "DB{0}，字节 {1}..{2}"),
             {std::to_string(o.db), std::to_string(o.start), std::to_string(o.start + count - 1)});
}

}  // namespace

void Client::Say(const std::string& line) const { scpcli::Say(line); }

const char* Client::T(const char* en, const char* zh) const { return L(options_.language, en, zh); }

// Every failure goes through here, so last_error_ always holds the latest message, also in quiet
// mode. A time-out sets stuck_, and Finish then sends no disconnect request to a driver that
// stopped answering.
int Client::Fail(int code, const std::string& message) {
  last_error_ = message;
  if (code == kExitTimeout) stuck_ = true;
  if (quiet_) return code;
  Complain(message);
  return code;
}

// A PLC or item error becomes kExitPlcError and any other bad status becomes kExitFailure. The
// message is prefixed with step_, so it tells which exchange the PLC refused.
int Client::FailS7(const s7::Answer& answer) {
  bool refused = answer.status == s7::Status::kPlcError || answer.status == s7::Status::kItemError;
  return Fail(refused ? kExitPlcError : kExitFailure,
              step_ + T(": ", "：") + s7::Describe(answer, options_.language));
}

// Verbose only. The user data runs from kUserDataOffset to the block's length. The max keeps a
// block shorter than the offset from giving a reversed range, so such a block shows no bytes.
void Client::ShowSent(const CMsgNode& request) const {
  if (!options_.verbose) return;
  uint8_t subsystem = GetU8(request, rb::kSubsystem);
  uint8_t opcode = GetU8(request, rb::kOpcode);
  std::string line = "  -> ";
  s7::Bytes user(request.block + kUserDataOffset,
                 request.block + std::max<size_t>(request.length, kUserDataOffset));
  const std::string connection = std::to_string(ConnectionOf(request));
  // The subsystem is tested before the opcode, so a module query is named as such whatever its
  // opcode byte holds. An opcode that matches no branch prints the bare arrow.
  if (subsystem == kSubsystemQuery) {
    line += Fmt(T("module query, service {0}", "模块查询，服务 {0}"),
                {std::to_string(GetLe16(request, rb::kService))});
  } else if (opcode == kOpOpen) {
    line += T("open request", "打开请求");
  } else if (opcode == kOpConnect) {
    line += Fmt(T("connect request, connection {0}, parameters {1}", "连接请求，连接 {0}，参数 {1}"),
                {connection, HexBytes(user)});
  } else if (opcode == kOpData) {
    line += Fmt(T("data request, connection {0}, S7 job of {1} bytes: {2}",
                  "数据请求，连接 {0}，S7 作业 {1} 字节：{2}"),
                {connection, std::to_string(user.size()), HexBytes(user)});
  } else if (opcode == kOpDisconnect) {
    line += Fmt(T("disconnect request, connection {0}", "断开请求，连接 {0}"), {connection});
  }
  Say(line);
}

void Client::ShowAnswer(const CMsgNode& answer) const {
  if (!options_.verbose) return;
  // Local data and unreachable answers carry no connection number. A data indication adds its S7
  // payload only when IndicationPayload can take the segments out of the block.
  AnswerKind kind = KindOf(answer);
  std::string line = std::string("  <- ") + AnswerName(kind, options_.language);
  const std::string connection =
      Fmt(T(", connection {0}", "，连接 {0}"), {std::to_string(ConnectionOf(answer))});
  s7::Bytes payload;
  switch (kind) {
    case AnswerKind::kLocalData:
    case AnswerKind::kUnreachable:
      break;
    case AnswerKind::kDataIndication:
      line += connection;
      if (IndicationPayload(answer, &payload)) {
        line += Fmt(T(", S7 answer of {0} bytes: {1}", "，S7 应答 {0} 字节：{1}"),
                    {std::to_string(payload.size()), HexBytes(payload)});
      }
      break;
    default:
      line += connection;
      break;
  }
  Say(line);
}

// Each Receive waits up to timeout_ms, and a skipped unasked indication starts a new wait, so the
// whole call can last longer than one time-out.
int Client::Await(AnswerKind wanted, CMsgNode* answer) {
  const std::string due = AnswerName(wanted, options_.language);
  for (;;) {
    DriverLink::Next next = link_.Receive(options_.timeout_ms);
    if (next.what == DriverLink::Next::What::kTimeout) {
      return Fail(kExitTimeout, Fmt(T("time-out: no {0} from the driver within {1} ms ({2})",
                                      "超时：驱动在 {1} 毫秒内没有给出{0}（{2}）"),
                                    {due, std::to_string(options_.timeout_ms), step_}));
    }
    // A driver error ends the wait at once. Errno 207 is reported as an unreachable module and
    // errno 219 as a reply of the wrong length. Any other errno is reported with its number.
    if (next.what == DriverLink::Next::What::kDriverError) {
      switch (next.error_number) {
        case 207:
          return Fail(kExitUnreachable, Fmt(T("the module could not be reached (errno 207, {0})",
                                              "无法到达模块（errno 207，{0}）"),
                                            {step_}));
        case 219:
          return Fail(kExitFailure, Fmt(T("the module's reply had the wrong length (errno 219, {0})",
                                          "模块应答的长度不对（errno 219，{0}）"),
                                        {step_}));
        default:
          return Fail(kExitFailure, Fmt(T("the driver reported errno {0} ({1})", "驱动报告 errno {0}（{1}）"),
                                        {std::to_string(next.error_number), step_}));
      }
    }
    // Every block the driver hands over is shown in verbose mode before it is judged, including
    // the ones that are then skipped or end the wait.
    ShowAnswer(next.block);
    AnswerKind kind = KindOf(next.block);
    if (kind == wanted) {
      *answer = next.block;
      return kExitOk;
    }
    switch (kind) {
      case AnswerKind::kDataIndication:
        continue;  // sent unasked by the PLC; not what this exchange waits for
      // An abort means the connection is gone, so connected_ is cleared and Finish will not try to
      // disconnect. Right after a connect request it is reported as unreachable, not as aborted.
      case AnswerKind::kAbort:
        connected_ = false;
        if (wanted == AnswerKind::kConnectConfirmation) {
          return Fail(kExitUnreachable,
                      T("the connection could not be set up: the module or the PLC behind it "
                        "did not answer (abort indication right after the connect request)",
                        "连接无法建立：模块或其后的 PLC 没有应答（连接请求之后立即收到中断指示）"));
        }
        return Fail(
            kExitAborted,
            Fmt(T("the connection to the PLC was aborted ({0})", "与 PLC 的连接被中断（{0}）"), {step_}));
      case AnswerKind::kUnreachable:
        return Fail(kExitUnreachable,
                    Fmt(T("the module could not be reached ({0})", "无法到达模块（{0}）"), {step_}));
      // Any other answer kind is an exchange out of order. The message names what came, with its
      // response code, and what was due.
      default:
        return Fail(kExitFailure, Fmt(T("the driver gave a {0} (response {1}) where a {2} was due ({3})",
                                        "驱动给出了{0}（响应 {1}），而应当给出{2}（{3}）"),
                                      {AnswerName(kind, options_.language),
                                       std::to_string(GetLe16(next.block, rb::kResponse)), due, step_}));
    }
  }
}

// A module query needs no connection: one request, answered by one local-data block.
int Client::Query(const CMsgNode& request, CMsgNode* answer) {
  ShowSent(request);
  link_.Send(request);
  return Await(AnswerKind::kLocalData, answer);
}

int Client::Station() {
  step_ = T("station query", "站号查询");
  CMsgNode answer;
  if (int rc = Query(StationQuery(), &answer)) return rc;
  uint8_t station = 0;
  // StationByte fails when the answer is too short to hold the station byte. The message then
  // gives the answer's actual length.
  if (!StationByte(answer, &station)) {
    return Fail(kExitFailure, Fmt(T("the station answer holds only {0} bytes", "站号应答只有 {0} 个字节"),
                                  {std::to_string(answer.length)}));
  }
  // "0x%02X" gives at most 4 characters for a uint8_t, e.g. 0x1F, so 8 bytes hold it and its
  // terminator.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", station);
  Say(Fmt(T("station byte: {0} ({1})", "站号字节：{0}（{1}）"), {hex, std::to_string(station)}));
  return kExitOk;
}

int Client::Record() {
  step_ = T("record query", "记录查询");
  CMsgNode answer;
  if (int rc = Query(RecordQuery(), &answer)) return rc;
  s7::Bytes record;
  if (!RecordBytes(answer, &record)) {
    return Fail(kExitFailure, Fmt(T("the record answer holds only {0} bytes", "记录应答只有 {0} 个字节"),
                                  {std::to_string(answer.length)}));
  }
  Say(T("module record (127 bytes):", "模块记录（127 字节）："));
  for (const std::string& line : HexDumpLines(record, 0)) Say(line);
  return kExitOk;
}

// The three stages run in order and each needs the one before. Open gives the connection number,
// connect binds it to the PLC address in the options, and the S7 set-up agrees on the PDU length.
int Client::Connect() {
  CMsgNode answer;
  step_ = T("open request", "打开请求");
  CMsgNode open = OpenRequest();
  ShowSent(open);
  link_.Send(open);
  if (int rc = Await(AnswerKind::kOpenConfirmation, &answer)) return rc;
  connection_ = ConnectionOf(answer);
  // A connection number of 0 in the open confirmation means the driver had none free.
  if (connection_ == 0)
    return Fail(kExitFailure, T("the driver has no free connection number", "驱动没有空闲的连接号"));

  step_ = T("connect request", "连接请求");
  CMsgNode connect = ConnectRequest(connection_, options_.params);
  ShowSent(connect);
  link_.Send(connect);
  if (int rc = Await(AnswerKind::kConnectConfirmation, &answer)) return rc;
  // Set only after the connect confirmation, so a failure before it leaves Finish with nothing to
  // disconnect. A failing S7 set-up after it still gets a disconnect request.
  connected_ = true;

  step_ = T("set-up communication with the PLC", "与 PLC 建立通信");
  s7::Bytes reply;
  uint16_t reference = ++reference_;
  if (int rc = Exchange(s7::SetupCommunicationRequest(reference, s7::kRequestedPduLength), &reply, nullptr)) {
    return rc;
  }
  s7::Answer setup = s7::ParseSetupCommunicationAnswer(reply.data(), reply.size(), reference);
  if (setup.status != s7::Status::kOk) return FailS7(setup);
  // The PLC may offer less than was requested but never counts for more: a reply of 960 against a
  // request of 480 still gives 480.
  pdu_length_ = std::min(setup.pdu_length, s7::kRequestedPduLength);
  return kExitOk;
}

int Client::Exchange(const s7::Bytes& job, s7::Bytes* reply, double* latency_ms) {
  CMsgNode request;
  if (!DataRequest(connection_, job.data(), job.size(), &request)) {
    return Fail(kExitFailure, Fmt(T("an S7 job of {0} bytes does not fit a request block",
                                    "{0} 字节的 S7 作业放不进一个请求块"),
                                  {std::to_string(job.size())}));
  }
  // The reference is read back from bytes 4 and 5 of the job's header, big-endian. The matching
  // answer must carry these same bytes.
  uint16_t reference = static_cast<uint16_t>(job[4] << 8 | job[5]);
  ShowSent(request);
  // The time is taken before the Send call, so the latency includes the send confirmation and the
  // PLC's answer.
  auto sent = std::chrono::steady_clock::now();
  link_.Send(request);
  CMsgNode answer;
  if (int rc = Await(AnswerKind::kSendConfirmation, &answer)) return rc;
  // The loop runs until an indication carries this job's reference. A payload shorter than 6
  // bytes, or one not starting with the protocol id, is kept as the answer, and the parser then
  // judges it.
  for (;;) {
    if (int rc = Await(AnswerKind::kDataIndication, &answer)) return rc;
    if (!IndicationPayload(answer, reply)) {
      return Fail(kExitFailure, Fmt(T("a data indication whose segments lie outside its {0} bytes ({1})",
                                      "数据指示的分段超出了它的 {0} 个字节（{1}）"),
                                    {std::to_string(answer.length), step_}));
    }
    // The answer to an earlier job that came late, or a job of the PLC's own: not ours.
    bool ours = reply->size() < 6 || (*reply)[0] != s7::kProtocolId ||
                static_cast<uint16_t>((*reply)[4] << 8 | (*reply)[5]) == reference;
    if (ours) break;
  }
  if (latency_ms != nullptr) {
    *latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  }
  return kExitOk;
}

// Each read takes a fresh reference. The parser checks both that reference and the requested count
// before the data is handed out.
int Client::ReadOnce(s7::Bytes* data, double* latency_ms) {
  uint16_t reference = ++reference_;
  s7::Bytes reply;
  if (int rc = Exchange(s7::ReadDbRequest(reference, options_.db, options_.start, options_.count), &reply,
                        latency_ms)) {
    return rc;
  }
  s7::Answer answer = s7::ParseReadAnswer(reply.data(), reply.size(), reference, options_.count);
  if (answer.status != s7::Status::kOk) return FailS7(answer);
  *data = std::move(answer.data);
  return kExitOk;
}

// Prints its sentence through Complain even when quiet, and returns kExitUsage, because the
// request itself is too big for the agreed PDU.
int Client::CheckFits(size_t n, size_t max, const char* what) const {
  if (n <= max) return kExitOk;
  Complain(Fmt(T("at most {0} bytes fit one {1} with the PDU length of {2} bytes that the PLC agreed to",
                 "按 PLC 同意的 PDU 长度 {2} 字节，一次{1}最多 {0} 个字节"),
               {std::to_string(max), what, std::to_string(pdu_length_)}));
  return kExitUsage;
}

int Client::Finish(int code) {
  // No disconnect after a time-out (stuck_) or when no connection came up. The disconnect's own
  // result replaces only an ok code, so the first failure is the one reported.
  if (connected_ && !stuck_) {
    step_ = T("disconnect request", "断开请求");
    CMsgNode disconnect = DisconnectRequest(connection_);
    ShowSent(disconnect);
    link_.Send(disconnect);
    CMsgNode answer;
    int rc = Await(AnswerKind::kDisconnectConfirmation, &answer);
    connected_ = false;
    if (code == kExitOk) code = rc;
  }
  return code;
}

int Client::Read() {
  // Every path after Connect ends in Finish, so a connection that came up is closed again on
  // failure as well.
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.count, s7::MaxReadCount(pdu_length_), T("read", "读取"))) return Finish(rc);
  step_ = Fmt(T("reading {0}", "读取 {0}"), {Range(options_, options_.count)});
  s7::Bytes data;
  double latency = 0;
  if (int rc = ReadOnce(&data, &latency)) return Finish(rc);
  Say(Fmt(T("{0} ({1} bytes, {2}):", "{0}（{1} 字节，{2}）："),
          {Range(options_, data.size()), std::to_string(data.size()), Ms(latency)}));
  for (const std::string& line : HexDumpLines(data, options_.start)) Say(line);
  return Finish(kExitOk);
}

int Client::Write() {
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.data.size(), s7::MaxWriteCount(pdu_length_), T("write", "写入")))
    return Finish(rc);
  step_ = Fmt(T("writing {0}", "写入 {0}"), {Range(options_, options_.data.size())});
  // The same reference goes into the write request and into the check of its answer.
  uint16_t reference = ++reference_;
  s7::Bytes reply;
  if (int rc = Exchange(s7::WriteDbRequest(reference, options_.db, options_.start, options_.data), &reply,
                        nullptr)) {
    return Finish(rc);
  }
  s7::Answer answer = s7::ParseWriteAnswer(reply.data(), reply.size(), reference);
  if (answer.status != s7::Status::kOk) return Finish(FailS7(answer));
  Say(Fmt(T("wrote {0} bytes into {1}: {2}", "已写入 {0} 个字节到 {1}：{2}"),
          {std::to_string(options_.data.size()), Range(options_, options_.data.size()),
           HexBytes(options_.data)}));
  return Finish(kExitOk);
}

int Client::Watch() {
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.count, s7::MaxReadCount(pdu_length_), T("read", "读取"))) return Finish(rc);
  Say(Fmt(T("watching {0}: {1} reads, one every {2} ms", "监视 {0}：共读取 {1} 次，每 {2} 毫秒一次"),
          {Range(options_, options_.count), std::to_string(options_.iterations),
           std::to_string(options_.interval_ms)}));
  double total = 0;
  double lowest = 0;
  double highest = 0;
  auto began = std::chrono::steady_clock::now();
  // The loop pauses before every read but the first, so N reads take about N-1 intervals plus
  // their latencies.
  for (int i = 1; i <= options_.iterations; ++i) {
    if (i > 1) link_.Pause(options_.interval_ms);
    step_ = Fmt(T("read {0} of {1}", "第 {0} 次读取，共 {1} 次"),
                {std::to_string(i), std::to_string(options_.iterations)});
    s7::Bytes data;
    double latency = 0;
    if (int rc = ReadOnce(&data, &latency)) return Finish(rc);
    total += latency;
    // The first read sets the minimum, and later reads lower it. The maximum starts at 0, which
    // any latency reaches.
    lowest = i == 1 ? latency : std::min(lowest, latency);
    highest = std::max(highest, latency);
    // Only the first 16 bytes are printed on each line, with " ..." when the read returned more.
    s7::Bytes shown(data.begin(), data.begin() + std::min<size_t>(data.size(), 16));
    Say(Fmt(T("  read {0}  {1}  {2}", "  读取 {0}  {1}  {2}"),
            {std::to_string(i), Ms(latency), HexBytes(shown)}) +
        (data.size() > shown.size() ? " ..." : ""));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  char rate[32];
  // Reads per second over the whole run, including the pauses: 100 reads in 12.50 s give 8.0. A
  // zero duration is divided by 1 instead.
  std::snprintf(rate, sizeof rate, "%.1f", options_.iterations / (seconds > 0 ? seconds : 1));
  Say(Fmt(T("{0} reads in {1} s: {2} reads/s; latency min {3}, mean {4}, max {5}",
            "{1} 秒内读取 {0} 次：每秒 {2} 次；延迟 最小 {3}，平均 {4}，最大 {5}"),
          {std::to_string(options_.iterations), elapsed, rate, Ms(lowest), Ms(total / options_.iterations),
           Ms(highest)}));
  return Finish(kExitOk);
}

}  // namespace scpcli
