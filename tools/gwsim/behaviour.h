// What the simulated module does with a data frame from the driver, and how its frames are cut into
// sends. Also the shape of frames a test pushes unasked, and the faults of the chaos mode, which
// are rows of the same table: each picks one of these behaviours at random.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/gwsim/frames.h"

namespace gwsim {

struct DataBehaviour {
  enum class Mode {
    kEcho,     // one data frame carrying the received payload
    kReply,    // one data frame per entry of `payloads`
    kRaw,      // `raw` exactly as given
    kSilence,  // nothing
  };
  Mode mode = Mode::kEcho;
  std::vector<Bytes> payloads;                // kReply
  Bytes raw;                                  // kRaw
  std::optional<std::uint16_t> length_field;  // written into every data frame instead of its true length
  bool merged = false;                        // all frames in one send
  std::vector<std::size_t> split;             // cut the bytes into sends of these sizes (rest in a last send)
  int delay_ms = 0;                           // pause between sends
  int wait_ms = 0;                            // pause before the first send
  bool close = false;                         // close the connection afterwards (kSilence + close: at once)
  bool reset = false;                         // with close: a reset (RST) instead of an orderly close

  static DataBehaviour Echo() { return {}; }
  static DataBehaviour Reply(std::vector<Bytes> payloads);
  static DataBehaviour Raw(Bytes raw);
  static DataBehaviour Silence();
  static DataBehaviour Close();
};

// The bytes of each send for one reply; `received` is the payload an echo returns.
std::vector<Bytes> ShapeSends(const DataBehaviour& b, const Bytes& received);

// The text form used on the command line and on standard input:
//   MODE [HEX ...] [merged] [split=N[,N...]] [delay=MS] [wait=MS] [length=N] [close] [reset]
// MODE is echo, reply (one HEX per frame), raw (HEX bytes sent as they are), silence or close.
// Examples: "reply 3201AA 3201BB merged", "echo split=3 delay=50", "reply 0102 length=3", "close".
std::optional<DataBehaviour> ParseBehaviour(const std::string& text, std::string* error);

// The chaos mode. Every fault the simulator can inject, what it hits and what the driver's host
// sees of it through a driver that keeps to the protocol.
enum class Fault {
  kSplit,         // data: the reply (the echo, after up to two other frames) cut at random byte
                  //   boundaries and sent in pieces with short pauses -> every frame one indication
  kLate,          // data: the echo held back past the driver's time-out -> abort
  kUnasked,       // data: an unasked frame right before the echo, or a while after it -> one more indication
  kEmptyAlone,    // data: an empty data frame as the whole reply -> abort
  kEmptyAmong,    // data: an empty data frame in the same send as the echo -> the echo only
  kEmptyUnasked,  // data: an empty data frame a while after the echo, then an unasked frame a while
                  //   later -> the echo and that frame
  kBadLength,     // data: the echo with a length field below 7 or above 527 -> abort
  kClose,         // data or connection parameters: closed after part of the reply, or none -> abort
  kReset,         // data or connection parameters: reset after part of the reply, or none -> abort
  kMute,          // connection: accepted, and never answered -> abort after the time-out
  kRefuse,        // listener: closed for a while, so connects are refused -> abort
  kListening,     // the log's mark that a refusal ended (no rate of its own)
};
inline constexpr std::size_t kFaultCount = static_cast<std::size_t>(Fault::kListening) + 1;
const char* FaultName(Fault fault);
std::optional<Fault> FaultFromName(const std::string& name);

struct ChaosSettings {
  std::uint64_t seed = 1;
  // Chance per data frame (data faults together at most 1), per connection parameter frame (close,
  // reset), per accepted connection (mute, refuse). Defaults: DefaultRate.
  std::array<double, kFaultCount> rate = DefaultRates();
  int late_ms = 1500;   // how long a late reply is held back: choose it past the driver's time-out
  int pause_ms = 20;    // longest pause between the pieces of a split reply
  int after_ms = 30;    // pause before a frame sent a while after the echo
  int refuse_ms = 200;  // how long the listener stays closed

  static std::array<double, kFaultCount> DefaultRates();
};

// "name=P,name=P,...": rates (0..1) by fault name; the others keep their values.
bool ParseRates(const std::string& text, ChaosSettings* settings, std::string* error);

// The dice of one decision: a pure function of the seed and where the decision falls, so that a
// connection that gets the same frames gets the same faults, however the threads interleave.
class Dice {
 public:
  Dice(std::uint64_t seed, std::uint64_t where, std::uint64_t what);
  std::uint64_t Next();
  double Unit();                                        // [0, 1)
  std::size_t Below(std::size_t n);                     // [0, n)
  std::size_t Between(std::size_t lo, std::size_t hi);  // [lo, hi]

 private:
  std::uint64_t state_;
};

// One choice of the chaos mode: the fault (none: answer plainly) and the reply that carries it.
// `detail` is the choice in words for the log: the pieces, the pause, the payloads of the reply's
// data frames in the order sent ("reply=HEX/HEX", empty frames not counted), an unasked payload.
struct ChaosChoice {
  std::optional<Fault> fault;
  DataBehaviour reply;
  std::string detail;
};
// For a data frame whose payload is a job (32 01 or 32 07); other data frames get no reply.
ChaosChoice ChooseDataFault(const ChaosSettings& settings, Dice& dice, const Bytes& payload);
// For a connection parameter frame: close, reset or nothing.
ChaosChoice ChooseParametersFault(const ChaosSettings& settings, Dice& dice);
// For an accepted connection: mute, refuse or nothing (at most one).
std::optional<Fault> ChooseConnectionFault(const ChaosSettings& settings, Dice& dice);

}  // namespace gwsim
