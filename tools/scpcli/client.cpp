#include "tools/scpcli/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "scp/core/request_block.h"

namespace scpcli {
namespace {

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

std::string Range(const Options& o, size_t count) {
  return "DB" + std::to_string(o.db) + ", bytes " + std::to_string(o.start) + ".." +
         std::to_string(o.start + count - 1);
}

}  // namespace

void Client::Say(const std::string& line) const {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Client::Fail(int code, const std::string& message) {
  last_error_ = message;
  if (code == kExitTimeout) stuck_ = true;
  if (quiet_) return code;
  std::fflush(stdout);
  std::fputs(("scpcli: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  return code;
}

int Client::FailS7(const s7::Answer& answer) {
  bool refused = answer.status == s7::Status::kPlcError || answer.status == s7::Status::kItemError;
  return Fail(refused ? kExitPlcError : kExitFailure, step_ + ": " + s7::Describe(answer));
}

void Client::ShowSent(const CMsgNode& request) const {
  if (!options_.verbose) return;
  uint8_t subsystem = GetU8(request, rb::kSubsystem);
  uint8_t opcode = GetU8(request, rb::kOpcode);
  std::string line = "  -> ";
  s7::Bytes user(request.block + kUserDataOffset,
                 request.block + std::max<size_t>(request.length, kUserDataOffset));
  if (subsystem == kSubsystemQuery) {
    line += "module query, service " + std::to_string(GetLe16(request, rb::kService));
  } else if (opcode == kOpOpen) {
    line += "open request";
  } else if (opcode == kOpConnect) {
    line += "connect request, connection " + std::to_string(ConnectionOf(request)) + ", parameters " +
            HexBytes(user);
  } else if (opcode == kOpData) {
    line += "data request, connection " + std::to_string(ConnectionOf(request)) + ", S7 job of " +
            std::to_string(user.size()) + " bytes: " + HexBytes(user);
  } else if (opcode == kOpDisconnect) {
    line += "disconnect request, connection " + std::to_string(ConnectionOf(request));
  }
  Say(line);
}

void Client::ShowAnswer(const CMsgNode& answer) const {
  if (!options_.verbose) return;
  AnswerKind kind = KindOf(answer);
  std::string line = std::string("  <- ") + AnswerName(kind);
  s7::Bytes payload;
  switch (kind) {
    case AnswerKind::kLocalData:
    case AnswerKind::kUnreachable:
      break;
    case AnswerKind::kDataIndication:
      line += ", connection " + std::to_string(ConnectionOf(answer));
      if (IndicationPayload(answer, &payload)) {
        line += ", S7 answer of " + std::to_string(payload.size()) + " bytes: " + HexBytes(payload);
      }
      break;
    default:
      line += ", connection " + std::to_string(ConnectionOf(answer));
      break;
  }
  Say(line);
}

int Client::Await(AnswerKind wanted, CMsgNode* answer) {
  const std::string due = AnswerName(wanted);
  for (;;) {
    DriverLink::Next next = link_.Receive(options_.timeout_ms);
    if (next.what == DriverLink::Next::What::kTimeout) {
      return Fail(kExitTimeout, "time-out: no " + due + " from the driver within " +
                                    std::to_string(options_.timeout_ms) + " ms (" + step_ + ")");
    }
    if (next.what == DriverLink::Next::What::kDriverError) {
      switch (next.error_number) {
        case 207:
          return Fail(kExitUnreachable, "the module could not be reached (errno 207, " + step_ + ")");
        case 219:
          return Fail(kExitFailure, "the module's reply had the wrong length (errno 219, " + step_ + ")");
        default:
          return Fail(kExitFailure,
                      "the driver reported errno " + std::to_string(next.error_number) + " (" + step_ + ")");
      }
    }
    ShowAnswer(next.block);
    AnswerKind kind = KindOf(next.block);
    if (kind == wanted) {
      *answer = next.block;
      return kExitOk;
    }
    switch (kind) {
      case AnswerKind::kDataIndication:
        continue;  // sent unasked by the PLC; not what this exchange waits for
      case AnswerKind::kAbort:
        connected_ = false;
        if (wanted == AnswerKind::kConnectConfirmation) {
          return Fail(kExitUnreachable,
                      "the connection could not be set up: the module or the PLC behind it did not "
                      "answer (abort indication right after the connect request)");
        }
        return Fail(kExitAborted, "the connection to the PLC was aborted (" + step_ + ")");
      case AnswerKind::kUnreachable:
        return Fail(kExitUnreachable, "the module could not be reached (" + step_ + ")");
      default:
        return Fail(kExitFailure, std::string("the driver gave a ") + AnswerName(kind) + " (response " +
                                      std::to_string(GetLe16(next.block, rb::kResponse)) + ") where a " +
                                      due + " was due (" + step_ + ")");
    }
  }
}

int Client::Query(const CMsgNode& request, CMsgNode* answer) {
  ShowSent(request);
  link_.Send(request);
  return Await(AnswerKind::kLocalData, answer);
}

int Client::Station() {
  step_ = "station query";
  CMsgNode answer;
  if (int rc = Query(StationQuery(), &answer)) return rc;
  uint8_t station = 0;
  if (!StationByte(answer, &station)) {
    return Fail(kExitFailure, "the station answer holds only " + std::to_string(answer.length) + " bytes");
  }
  char text[64];
  std::snprintf(text, sizeof text, "station byte: 0x%02X (%u)", station, station);
  Say(text);
  return kExitOk;
}

int Client::Record() {
  step_ = "record query";
  CMsgNode answer;
  if (int rc = Query(RecordQuery(), &answer)) return rc;
  s7::Bytes record;
  if (!RecordBytes(answer, &record)) {
    return Fail(kExitFailure, "the record answer holds only " + std::to_string(answer.length) + " bytes");
  }
  Say("module record (127 bytes):");
  for (const std::string& line : HexDumpLines(record, 0)) Say(line);
  return kExitOk;
}

int Client::Connect() {
  CMsgNode answer;
  step_ = "open request";
  CMsgNode open = OpenRequest();
  ShowSent(open);
  link_.Send(open);
  if (int rc = Await(AnswerKind::kOpenConfirmation, &answer)) return rc;
  connection_ = ConnectionOf(answer);
  if (connection_ == 0) return Fail(kExitFailure, "the driver has no free connection number");

  step_ = "connect request";
  CMsgNode connect = ConnectRequest(connection_, options_.params);
  ShowSent(connect);
  link_.Send(connect);
  if (int rc = Await(AnswerKind::kConnectConfirmation, &answer)) return rc;
  connected_ = true;

  step_ = "set-up communication with the PLC";
  s7::Bytes reply;
  uint16_t reference = ++reference_;
  if (int rc = Exchange(s7::SetupCommunicationRequest(reference, s7::kRequestedPduLength), &reply, nullptr)) {
    return rc;
  }
  s7::Answer setup = s7::ParseSetupCommunicationAnswer(reply.data(), reply.size(), reference);
  if (setup.status != s7::Status::kOk) return FailS7(setup);
  pdu_length_ = std::min(setup.pdu_length, s7::kRequestedPduLength);
  return kExitOk;
}

int Client::Exchange(const s7::Bytes& job, s7::Bytes* reply, double* latency_ms) {
  CMsgNode request;
  if (!DataRequest(connection_, job.data(), job.size(), &request)) {
    return Fail(kExitFailure,
                "an S7 job of " + std::to_string(job.size()) + " bytes does not fit a request block");
  }
  uint16_t reference = static_cast<uint16_t>(job[4] << 8 | job[5]);
  ShowSent(request);
  auto sent = std::chrono::steady_clock::now();
  link_.Send(request);
  CMsgNode answer;
  if (int rc = Await(AnswerKind::kSendConfirmation, &answer)) return rc;
  for (;;) {
    if (int rc = Await(AnswerKind::kDataIndication, &answer)) return rc;
    if (!IndicationPayload(answer, reply)) {
      return Fail(kExitFailure, "a data indication whose segments lie outside its " +
                                    std::to_string(answer.length) + " bytes (" + step_ + ")");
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

int Client::CheckFits(size_t n, size_t max, const char* what) const {
  if (n <= max) return kExitOk;
  std::fputs(("scpcli: at most " + std::to_string(max) + " bytes fit one " + what +
              " with the PDU length of " + std::to_string(pdu_length_) + " bytes that the PLC agreed to\n")
                 .c_str(),
             stderr);
  return kExitUsage;
}

int Client::Finish(int code) {
  if (connected_ && !stuck_) {
    step_ = "disconnect request";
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
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.count, s7::MaxReadCount(pdu_length_), "read")) return Finish(rc);
  step_ = "reading " + Range(options_, options_.count);
  s7::Bytes data;
  double latency = 0;
  if (int rc = ReadOnce(&data, &latency)) return Finish(rc);
  Say(Range(options_, data.size()) + " (" + std::to_string(data.size()) + " bytes, " + Ms(latency) + "):");
  for (const std::string& line : HexDumpLines(data, options_.start)) Say(line);
  return Finish(kExitOk);
}

int Client::Write() {
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.data.size(), s7::MaxWriteCount(pdu_length_), "write")) return Finish(rc);
  step_ = "writing " + Range(options_, options_.data.size());
  uint16_t reference = ++reference_;
  s7::Bytes reply;
  if (int rc = Exchange(s7::WriteDbRequest(reference, options_.db, options_.start, options_.data), &reply,
                        nullptr)) {
    return Finish(rc);
  }
  s7::Answer answer = s7::ParseWriteAnswer(reply.data(), reply.size(), reference);
  if (answer.status != s7::Status::kOk) return Finish(FailS7(answer));
  Say("wrote " + std::to_string(options_.data.size()) + " bytes into " +
      Range(options_, options_.data.size()) + ": " + HexBytes(options_.data));
  return Finish(kExitOk);
}

int Client::Watch() {
  if (int rc = Connect()) return Finish(rc);
  if (int rc = CheckFits(options_.count, s7::MaxReadCount(pdu_length_), "read")) return Finish(rc);
  Say("watching " + Range(options_, options_.count) + ": " + std::to_string(options_.iterations) +
      " reads, one every " + std::to_string(options_.interval_ms) + " ms");
  double total = 0;
  double lowest = 0;
  double highest = 0;
  auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= options_.iterations; ++i) {
    if (i > 1) link_.Pause(options_.interval_ms);
    step_ = "read " + std::to_string(i) + " of " + std::to_string(options_.iterations);
    s7::Bytes data;
    double latency = 0;
    if (int rc = ReadOnce(&data, &latency)) return Finish(rc);
    total += latency;
    lowest = i == 1 ? latency : std::min(lowest, latency);
    highest = std::max(highest, latency);
    s7::Bytes shown(data.begin(), data.begin() + std::min<size_t>(data.size(), 16));
    Say("  read " + std::to_string(i) + "  " + Ms(latency) + "  " + HexBytes(shown) +
        (data.size() > shown.size() ? " ..." : ""));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  char summary[200];
  std::snprintf(summary, sizeof summary,
                "%d reads in %.2f s: %.1f reads/s; latency min %.1f ms, mean %.1f ms, max %.1f ms",
                options_.iterations, seconds, options_.iterations / (seconds > 0 ? seconds : 1), lowest,
                total / options_.iterations, highest);
  Say(summary);
  return Finish(kExitOk);
}

}  // namespace scpcli
