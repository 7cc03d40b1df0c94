/*
 * Turns a behaviour, given as text or drawn by the chaos dice, into the byte sends of one reply.
 * One table lists every fault with its scope bits and default rate. Roll walks that table in order
 * against a uniform draw from Dice, and the Choose functions build a DataBehaviour for the fault
 * drawn, which ShapeSends later cuts into sends. Dice is seeded from the seed and where the
 * decision falls, so the same draws in the same order give the same choice, and the detail string
 * records that choice for the log.
 */
#include "tools/gwsim/behaviour.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace gwsim {
namespace {

// The chaos rows of the behaviour table: what each fault may hit and how often by default.
enum Scope : unsigned {
  kNothing = 0,
  kDataFrame = 1,        // a data frame carrying a job
  kParametersFrame = 2,  // the connection parameter command of a connect
  kConnection = 4,       // an accepted connection
};
// scope is an OR of Scope bits, so close and reset count toward both data frames and connection
// parameter frames.
struct FaultRow {
  Fault fault;
  const char* name;
  unsigned scope;
  double default_rate;
};
// Row indexes this table by the enum's value, so the rows must stay in the enum's order; the
// static_assert below checks only their count. The order also decides which fault a roll reaches
// first in Roll.
constexpr FaultRow kFaultTable[] = {
    {Fault::kSplit, "split", kDataFrame, 0.15},
    {Fault::kLate, "late", kDataFrame, 0.01},
    {Fault::kUnasked, "unasked", kDataFrame, 0.05},
    {Fault::kEmptyAlone, "empty-alone", kDataFrame, 0.01},
    {Fault::kEmptyAmong, "empty-among", kDataFrame, 0.02},
    {Fault::kEmptyUnasked, "empty-unasked", kDataFrame, 0.02},
    {Fault::kBadLength, "bad-length", kDataFrame, 0.01},
    {Fault::kClose, "close", kDataFrame | kParametersFrame, 0.01},
    {Fault::kReset, "reset", kDataFrame | kParametersFrame, 0.01},
    {Fault::kMute, "mute", kConnection, 0.005},
    {Fault::kRefuse, "refuse", kConnection, 0.002},
    {Fault::kListening, "listening", kNothing, 0.0},
};
static_assert(sizeof kFaultTable / sizeof kFaultTable[0] == kFaultCount, "one row per fault");

const FaultRow& Row(Fault fault) { return kFaultTable[static_cast<std::size_t>(fault)]; }

// The first fault of `scope` whose share of [0, 1) holds the roll.
std::optional<Fault> Roll(const ChaosSettings& settings, Dice& dice, unsigned scope) {
  // The rates of the scope's faults are laid end to end from 0 in table order, and the roll picks
  // the share it lands in. With the default data rates, a roll of 0.17 passes split (upper 0.15)
  // and late (0.16) and lands in unasked (0.21); a roll at or above their sum, 0.29, gives no
  // fault.
  const double roll = dice.Unit();
  double upper = 0.0;
  for (const FaultRow& row : kFaultTable) {
    if ((row.scope & scope) == 0) continue;
    upper += settings.rate[static_cast<std::size_t>(row.fault)];
    if (roll < upper) return row.fault;
  }
  return std::nullopt;
}

// The payload with byte 1 (the job kind) and, when there is one, byte 3 replaced: the other
// frames of a chaotic reply, told apart from the echo and from each other.
Bytes Variant(const Bytes& payload, std::uint8_t kind, std::optional<std::uint8_t> serial = std::nullopt) {
  // A payload of one byte stays as it is, and byte 3 is changed only when a serial is given and
  // the payload has at least four bytes.
  Bytes v = payload;
  if (v.size() > 1) v[1] = kind;
  if (serial && v.size() > 3) v[3] = *serial;
  return v;
}

std::string Compact(const Bytes& bytes) {
  // Hex joined without its spaces, so 03 00 becomes 0300, for the compact payload lists of the
  // log.
  std::string hex = Hex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

std::string PayloadList(const std::vector<Bytes>& payloads) {
  std::string text;
  // Payloads are joined with '/', as in the reply=HEX/HEX of the log detail.
  for (const Bytes& p : payloads) text += (text.empty() ? "" : "/") + Compact(p);
  return text;
}

// A raw reply of these frames, cut after the byte counts in `cuts` (each a send of its own).
DataBehaviour Frames(const std::vector<Bytes>& frames, std::vector<std::size_t> cuts = {}, int pause_ms = 0) {
  // The frames are already built, so they are joined into one kRaw behaviour and length_field has
  // no effect on them; ShapeSends sends any bytes past the last cut as one more send.
  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  DataBehaviour b = DataBehaviour::Raw(all);
  b.split = std::move(cuts);
  b.delay_ms = pause_ms;
  return b;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  // Only up to ten digits, with no sign or space; an empty text or a value above max is refused
  // and leaves *value untouched.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

}  // namespace

DataBehaviour DataBehaviour::Reply(std::vector<Bytes> payloads) {
  DataBehaviour b;
  b.mode = Mode::kReply;
  b.payloads = std::move(payloads);
  return b;
}

DataBehaviour DataBehaviour::Raw(Bytes raw) {
  DataBehaviour b;
  b.mode = Mode::kRaw;
  b.raw = std::move(raw);
  return b;
}

DataBehaviour DataBehaviour::Silence() {
  DataBehaviour b;
  b.mode = Mode::kSilence;
  return b;
}

DataBehaviour DataBehaviour::Close() {
  // Silence with close set: nothing is sent and the connection is closed at once.
  DataBehaviour b = Silence();
  b.close = true;
  return b;
}

std::vector<Bytes> ShapeSends(const DataBehaviour& b, const Bytes& received) {
  std::vector<Bytes> frames;
  // One frame per echo or reply payload, each carrying length_field when it is set; raw is one
  // block as given, and an empty raw or silence gives no frames.
  switch (b.mode) {
    case DataBehaviour::Mode::kEcho:
      frames.push_back(DataFrame(received, b.length_field));
      break;
    case DataBehaviour::Mode::kReply:
      for (const Bytes& p : b.payloads) frames.push_back(DataFrame(p, b.length_field));
      break;
    case DataBehaviour::Mode::kRaw:
      if (!b.raw.empty()) frames.push_back(b.raw);
      break;
    case DataBehaviour::Mode::kSilence:
      break;
  }
  // Nothing to send gives no sends at all, whatever merged or split say; close is not looked at
  // here.
  if (frames.empty()) return {};
  // Without merged or split, each frame is a send of its own.
  if (!b.merged && b.split.empty()) return frames;

  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  // Merged alone joins every frame into a single send; split, when given, wins over merged.
  if (b.merged && b.split.empty()) return {all};
  std::vector<Bytes> sends;
  std::size_t at = 0;
  // Each size is cut to what is left, and the remainder goes out in one last send. With 10 bytes
  // and split 3,4 the sends are 3, 4 and 3 bytes; with split 12 there is a single send of 10.
  for (std::size_t size : b.split) {
    if (at >= all.size()) break;
    std::size_t n = size < all.size() - at ? size : all.size() - at;
    // A zero size would make an empty send, so it is skipped.
    if (n == 0) continue;
    sends.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  if (at < all.size()) sends.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  return sends;
}

const char* FaultName(Fault fault) { return Row(fault).name; }

// Also finds listening, which ParseRates refuses as a rate name.
std::optional<Fault> FaultFromName(const std::string& name) {
  for (const FaultRow& row : kFaultTable) {
    if (name == row.name) return row.fault;
  }
  return std::nullopt;
}

std::array<double, kFaultCount> ChaosSettings::DefaultRates() {
  std::array<double, kFaultCount> rates{};
  for (const FaultRow& row : kFaultTable) rates[static_cast<std::size_t>(row.fault)] = row.default_rate;
  return rates;
}

bool ParseRates(const std::string& text, ChaosSettings* settings, std::string* error) {
  // Works on a copy so that a failing text leaves settings unchanged; each item overrides one
  // fault, and a later item wins over an earlier one for the same fault.
  std::array<double, kFaultCount> rates = settings->rate;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::size_t eq = item.find('=');
    const std::optional<Fault> fault = FaultFromName(item.substr(0, eq));
    // An item without '=' or with a name not in the table fails, and so does an empty item, as
    // from a leading or doubled comma.
    if (eq == std::string::npos || !fault || *fault == Fault::kListening) {
      *error = "not a fault rate: '" + item +
               "' (split, late, unasked, empty-alone, empty-among, "
               "empty-unasked, bad-length, close, reset, mute, refuse)";
      return false;
    }
    const std::string value = item.substr(eq + 1);
    char* end = nullptr;
    const double rate = std::strtod(value.c_str(), &end);
    // strtod must use the whole value; the negated range test also refuses NaN, which compares
    // false both ways.
    if (value.empty() || end != value.c_str() + value.size() || !(rate >= 0.0 && rate <= 1.0)) {
      *error = "a rate is a number from 0 to 1, not '" + value + "'";
      return false;
    }
    rates[static_cast<std::size_t>(*fault)] = rate;
  }
  // Checked after all items, so a text may lower one rate and raise another in any order. Close
  // and reset count in both the data sum and the parameters sum.
  for (unsigned scope : {kDataFrame, kParametersFrame, kConnection}) {
    double sum = 0.0;
    for (const FaultRow& row : kFaultTable)
      sum += (row.scope & scope) ? rates[static_cast<std::size_t>(row.fault)] : 0.0;
    if (sum > 1.0) {
      *error = "the rates of the faults that hit one frame or connection add up to more than 1";
      return false;
    }
  }
  settings->rate = rates;
  return true;
}

// The same seed, where and what always give the same sequence of draws.
Dice::Dice(std::uint64_t seed, std::uint64_t where, std::uint64_t what)
    : state_(seed ^ (where * 0x9E3779B97F4A7C15ull) ^ (what * 0xC2B2AE3D27D4EB4Full)) {}

std::uint64_t Dice::Next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits of a draw divided by 2 to the 53rd, so the result is evenly spaced and below 1.
double Dice::Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

// Below(0) gives 0 without drawing, so it leaves the state as it was.
std::size_t Dice::Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }

// Needs lo <= hi; Between(1, 4) draws one of 1, 2, 3 or 4.
std::size_t Dice::Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }

ChaosChoice ChooseDataFault(const ChaosSettings& settings, Dice& dice, const Bytes& payload) {
  ChaosChoice c;
  // Only a payload starting 32 01 or 32 07 is a job; anything else, a payload under two bytes
  // included, gets silence with no dice drawn.
  const bool job = payload.size() >= 2 && payload[0] == 0x32 && (payload[1] == 0x01 || payload[1] == 0x07);
  if (!job) {
    c.reply = DataBehaviour::Silence();  // data without reply is not answered
    return c;
  }
  // The draws come in a fixed order: the fault roll, then the pause, then the fault's own draws. A
  // seed repeats its choices only while this order holds, so adding or moving a draw changes what
  // every seed produces.
  c.fault = Roll(settings, dice, kDataFrame);
  const Bytes echo = DataFrame(payload);
  const std::string reply = " reply=" + Compact(payload);
  // The pause lies in 1..pause_ms, or is 1 when pause_ms is 1 or less. It is drawn even when there
  // is no fault or the fault uses no pause.
  const int pause = static_cast<int>(
      dice.Between(1, static_cast<std::size_t>(settings.pause_ms > 1 ? settings.pause_ms : 1)));
  if (!c.fault) {
    c.reply = DataBehaviour::Echo();
    return c;
  }
  switch (*c.fault) {
    case Fault::kSplit: {
      std::vector<Bytes> payloads;
      // Zero to two other frames, with kind 0x03 and serials 1 and 2, go first; the payload itself
      // is always last.
      const std::size_t others = dice.Below(3);
      for (std::size_t i = 1; i <= others; ++i)
        payloads.push_back(Variant(payload, 0x03, static_cast<std::uint8_t>(i)));
      payloads.push_back(payload);
      std::vector<Bytes> frames;
      std::size_t total = 0;
      for (const Bytes& p : payloads) {
        frames.push_back(DataFrame(p));
        total += frames.back().size();
      }
      // Two to five pieces, cut at distinct random places.
      std::vector<std::size_t> at;
      const std::size_t cuts = dice.Between(1, 4);
      // Cuts fall in 1..total-1, so no piece is empty, and sorting and removing repeats keeps them
      // distinct, which is why the pieces number two to five rather than exactly cuts+1. For
      // example, a total of 20 with cuts 12, 5 and 5 becomes cuts 5 and 12, and pieces of 5, 7 and
      // 8.
      for (std::size_t i = 0; i < cuts; ++i) at.push_back(dice.Between(1, total - 1));
      std::sort(at.begin(), at.end());
      at.erase(std::unique(at.begin(), at.end()), at.end());
      std::vector<std::size_t> sizes;
      std::size_t from = 0;
      std::string pieces;
      for (std::size_t cut : at) {
        sizes.push_back(cut - from);
        pieces += std::to_string(cut - from) + ",";
        from = cut;
      }
      // The last piece is not put in sizes: ShapeSends sends whatever follows the last cut on its
      // own.
      pieces += std::to_string(total - from);
      c.reply = Frames(frames, sizes, pause);
      c.detail = "pieces=" + pieces + " pause=" + std::to_string(pause) + " reply=" + PayloadList(payloads);
      break;
    }
    case Fault::kLate:
      c.reply = DataBehaviour::Echo();
      // wait_ms holds back the first send; the echo itself is unchanged.
      c.reply.wait_ms = settings.late_ms;
      c.detail = "wait=" + std::to_string(settings.late_ms) + reply;
      break;
    case Fault::kUnasked: {
      const Bytes unasked = Variant(payload, 0x07);
      const Bytes frame = DataFrame(unasked);
      // Before: the unasked frame and the echo go out in two sends, with the short random pause
      // between them. After: the echo goes first, and the unasked frame follows after_ms later.
      if (dice.Below(2) == 0) {
        c.reply = Frames({frame, echo}, {frame.size()}, pause);
        c.detail = "when=before pause=" + std::to_string(pause);
      } else {
        c.reply = Frames({echo, frame}, {echo.size()}, settings.after_ms);
        c.detail = "when=after pause=" + std::to_string(settings.after_ms);
      }
      c.detail += reply + " unasked=" + Compact(unasked);
      break;
    }
    case Fault::kEmptyAlone:
      // The detail's reply= stays empty because empty frames are not counted in it.
      c.reply = Frames({FastAckFrame()});
      c.detail = "reply=";
      break;
    case Fault::kEmptyAmong:
      if (dice.Below(2) == 0) {
        // With no cuts, the empty frame and the echo reach the driver in one send, in either
        // order.
        c.reply = Frames({FastAckFrame(), echo});
        c.detail = "position=before" + reply;
      } else {
        c.reply = Frames({echo, FastAckFrame()});
        c.detail = "position=after" + reply;
      }
      break;
    case Fault::kEmptyUnasked: {
      // Alone in a receive of its own, and followed by an unasked frame: a host that waits for that
      // frame knows the empty one was dealt with before it.
      const Bytes unasked = Variant(payload, 0x07);
      const Bytes empty = FastAckFrame();
      // Three sends, after_ms apart: the echo, then the empty frame, then the unasked frame.
      c.reply = Frames({echo, empty, DataFrame(unasked)}, {echo.size(), empty.size()}, settings.after_ms);
      c.detail = "pause=" + std::to_string(settings.after_ms) + reply + " unasked=" + Compact(unasked);
      break;
    }
    case Fault::kBadLength: {
      // Half the time the length is 0 to 6, below the 7-byte data header; otherwise it is 528 up
      // to 0xFFFF. The frame's bytes stay whole; only the length field is wrong.
      const std::uint16_t length = dice.Below(2) == 0 ? static_cast<std::uint16_t>(dice.Below(7))
                                                      : static_cast<std::uint16_t>(dice.Between(528, 0xFFFF));
      c.reply = DataBehaviour::Echo();
      c.reply.length_field = length;
      c.detail = "length=" + std::to_string(length) + reply;
      break;
    }
    case Fault::kClose:
    case Fault::kReset: {
      // Part of the echo's first frame at most, so that no whole frame reaches the driver.
      const std::size_t part = dice.Below(echo.size());
      c.reply = DataBehaviour::Silence();
      if (part > 0)
        c.reply = DataBehaviour::Raw(Bytes(echo.begin(), echo.begin() + static_cast<std::ptrdiff_t>(part)));
      c.reply.close = true;
      // Both faults close the connection; reset also asks for a reset instead of an orderly close.
      c.reply.reset = *c.fault == Fault::kReset;
      c.detail = "after=" + std::to_string(part);
      break;
    }
    default:
      // Any fault not handled above is cleared, so the choice is logged as a plain echo.
      c.fault.reset();
      c.reply = DataBehaviour::Echo();
      break;
  }
  return c;
}

ChaosChoice ChooseParametersFault(const ChaosSettings& settings, Dice& dice) {
  ChaosChoice c;
  // Only close and reset are in the parameters scope. Either one gives Close, with nothing sent
  // and detail after=0, as for a data close with no part; no fault leaves fault empty and reply at
  // its default, an echo.
  c.fault = Roll(settings, dice, kParametersFrame);
  if (c.fault) {
    c.reply = DataBehaviour::Close();
    c.reply.reset = *c.fault == Fault::kReset;
    c.detail = "after=0";
  }
  return c;
}

std::optional<Fault> ChooseConnectionFault(const ChaosSettings& settings, Dice& dice) {
  // Mute and refuse are the only connection-scope rows, so one roll picks at most one of them.
  return Roll(settings, dice, kConnection);
}

std::optional<DataBehaviour> ParseBehaviour(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string mode;
  if (!(in >> mode)) {
    *error = "empty behaviour";
    return std::nullopt;
  }
  DataBehaviour b;
  // close works both as a mode and as a flag below; as a mode it is Silence with close set.
  if (mode == "echo") {
    b.mode = DataBehaviour::Mode::kEcho;
  } else if (mode == "reply") {
    b.mode = DataBehaviour::Mode::kReply;
  } else if (mode == "raw") {
    b.mode = DataBehaviour::Mode::kRaw;
  } else if (mode == "silence") {
    b.mode = DataBehaviour::Mode::kSilence;
  } else if (mode == "close") {
    b = DataBehaviour::Close();
  } else {
    *error = "unknown behaviour '" + mode + "' (echo, reply, raw, silence, close)";
    return std::nullopt;
  }

  std::string word;
  // The words after the mode may come in any order. Keywords are checked before hex, a repeated
  // setting keeps its last value, and split sizes add up across split words.
  while (in >> word) {
    std::size_t eq = word.find('=');
    std::string key = eq == std::string::npos ? word : word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    unsigned long n = 0;
    // merged, close and reset must be whole words; reset also sets close.
    if (word == "merged") {
      b.merged = true;
    } else if (word == "close") {
      b.close = true;
    } else if (word == "reset") {
      b.close = true;
      b.reset = true;
    } else if (key == "delay" && ParseNumber(value, 60000, &n)) {
      b.delay_ms = static_cast<int>(n);
    } else if (key == "wait" && ParseNumber(value, 60000, &n)) {
      b.wait_ms = static_cast<int>(n);
    } else if (key == "length" && ParseNumber(value, 0xFFFF, &n)) {
      b.length_field = static_cast<std::uint16_t>(n);
    } else if (key == "split" && eq != std::string::npos) {
      std::istringstream sizes(value);
      std::string size;
      while (std::getline(sizes, size, ',')) {
        // Every size is 1..0xFFFF; split= with nothing after it gives no sizes and fails below.
        if (!ParseNumber(size, 0xFFFF, &n) || n == 0) {
          *error = "bad split size '" + size + "'";
          return std::nullopt;
        }
        b.split.push_back(n);
      }
      if (b.split.empty()) {
        *error = "split needs sizes";
        return std::nullopt;
      }
    } else if (eq == std::string::npos &&
               (b.mode == DataBehaviour::Mode::kReply || b.mode == DataBehaviour::Mode::kRaw)) {
      // In reply mode each hex word is one payload; in raw mode the words are joined into one
      // block.
      auto bytes = ParseHex(word);
      if (!bytes) {
        *error = "not hex bytes: '" + word + "'";
        return std::nullopt;
      }
      if (b.mode == DataBehaviour::Mode::kReply) {
        b.payloads.push_back(*bytes);
      } else {
        b.raw.insert(b.raw.end(), bytes->begin(), bytes->end());
      }
    } else {
      *error = "cannot read '" + word + "' in behaviour '" + text + "'";
      return std::nullopt;
    }
  }
  // Echo, silence and close need no bytes, but reply and raw must have some.
  if (b.mode == DataBehaviour::Mode::kReply && b.payloads.empty()) {
    *error = "reply needs at least one payload";
    return std::nullopt;
  }
  if (b.mode == DataBehaviour::Mode::kRaw && b.raw.empty()) {
    *error = "raw needs bytes";
    return std::nullopt;
  }
  return b;
}

}  // namespace gwsim
