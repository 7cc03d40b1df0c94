// The commands of scpcli over a loaded and opened driver. Each returns an exit code (options.h)
// and has printed its result or, on failure, one plain sentence on what went wrong.
#pragma once
#include <cstdint>
#include <string>

#include "tools/scpcli/driver_link.h"
#include "tools/scpcli/options.h"
#include "tools/scpcli/s7_pdu.h"

namespace scpcli {

class Client {
 public:
  Client(DriverLink& link, const Options& options) : link_(link), options_(options) {}

  int Station();
  int Record();
  int Read();
  int Write();
  int Watch();

  // The building blocks, for the doctor. Quiet: failures are kept in last_error() instead of
  // being printed.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  const std::string& last_error() const { return last_error_; }
  uint16_t pdu_length() const { return pdu_length_; }
  uint16_t NextReference() { return ++reference_; }
  // Waits for an answer of kind `wanted`. An abort, an unreachable module, a time-out or any other
  // answer ends the wait with its exit code and message; data indications that come unasked are
  // skipped.
  int Await(AnswerKind wanted, CMsgNode* answer);
  // A module query: its one local answer.
  int Query(const CMsgNode& request, CMsgNode* answer);
  // Open request, connect request, and set-up communication with the PLC.
  int Connect();
  // One S7 job on the connection: the send confirmation, then the data indication that carries
  // the job's reference. *latency_ms is the time from SCP_send to that indication.
  int Exchange(const s7::Bytes& job, s7::Bytes* reply, double* latency_ms);
  int ReadOnce(s7::Bytes* data, double* latency_ms);
  // The most bytes one job may carry, checked against the PDU length agreed with the PLC.
  // `what` names the job ("read", "write") in the user's language.
  int CheckFits(size_t n, size_t max, const char* what) const;
  // Disconnect request when the connection is up; `code` is passed through unless it is ok and
  // the disconnect fails.
  int Finish(int code);

 private:
  void ShowSent(const CMsgNode& request) const;
  void ShowAnswer(const CMsgNode& answer) const;
  void Say(const std::string& line) const;
  // The text in the language of the options.
  const char* T(const char* en, const char* zh) const;
  int Fail(int code, const std::string& message);
  int FailS7(const s7::Answer& answer);

  DriverLink& link_;
  const Options& options_;
  std::string step_;  // what is being done, for the messages
  uint8_t connection_ = 0;
  bool connected_ = false;
  bool stuck_ = false;  // the driver stopped answering: no further requests
  uint16_t pdu_length_ = 0;
  uint16_t reference_ = 0;
  bool quiet_ = false;
  std::string last_error_;
};

}  // namespace scpcli
