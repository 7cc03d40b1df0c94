#include "tools/gwsim/behaviour.h"

#include <sstream>

namespace gwsim {
namespace {

bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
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
  DataBehaviour b = Silence();
  b.close = true;
  return b;
}

std::vector<Bytes> ShapeSends(const DataBehaviour& b, const Bytes& received) {
  std::vector<Bytes> frames;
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
  if (frames.empty()) return {};
  if (!b.merged && b.split.empty()) return frames;

  Bytes all;
  for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
  if (b.merged && b.split.empty()) return {all};
  std::vector<Bytes> sends;
  std::size_t at = 0;
  for (std::size_t size : b.split) {
    if (at >= all.size()) break;
    std::size_t n = size < all.size() - at ? size : all.size() - at;
    if (n == 0) continue;
    sends.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  if (at < all.size()) sends.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  return sends;
}

std::optional<DataBehaviour> ParseBehaviour(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string mode;
  if (!(in >> mode)) {
    *error = "empty behaviour";
    return std::nullopt;
  }
  DataBehaviour b;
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
  while (in >> word) {
    std::size_t eq = word.find('=');
    std::string key = eq == std::string::npos ? word : word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    unsigned long n = 0;
    if (word == "merged") {
      b.merged = true;
    } else if (word == "close") {
      b.close = true;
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
