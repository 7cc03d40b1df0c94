// What the simulated module does with a data frame from the driver, and how its frames are cut into
// sends. Also the shape of frames a test pushes unasked.
#pragma once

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

  static DataBehaviour Echo() { return {}; }
  static DataBehaviour Reply(std::vector<Bytes> payloads);
  static DataBehaviour Raw(Bytes raw);
  static DataBehaviour Silence();
  static DataBehaviour Close();
};

// The bytes of each send for one reply; `received` is the payload an echo returns.
std::vector<Bytes> ShapeSends(const DataBehaviour& b, const Bytes& received);

// The text form used on the command line and on standard input:
//   MODE [HEX ...] [merged] [split=N[,N...]] [delay=MS] [wait=MS] [length=N] [close]
// MODE is echo, reply (one HEX per frame), raw (HEX bytes sent as they are), silence or close.
// Examples: "reply 3201AA 3201BB merged", "echo split=3 delay=50", "reply 0102 length=3", "close".
std::optional<DataBehaviour> ParseBehaviour(const std::string& text, std::string* error);

}  // namespace gwsim
