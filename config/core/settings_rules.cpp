/*
 * Converts between kind texts, logical device names and settings key paths, and turns registry
 * bytes into text and numbers. SelectKind and KindFromDeviceName fall back to PROFIBUS.
 * SettingsKeyPath builds on LogicalDeviceName. No state is shared.
 */
#include "config/core/settings_rules.h"

#include <climits>
#include <cstring>

DeviceKind SelectKind(const char* kind_text) {
  if (kind_text == nullptr) return DeviceKind::kProfibus;
  if (std::strcmp(kind_text, "PPI") == 0) return DeviceKind::kPpi;
  if (std::strcmp(kind_text, "MPI") == 0) return DeviceKind::kMpi;
  return DeviceKind::kProfibus;
}

const char* KindText(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kMpi: return "MPI";
    case DeviceKind::kPpi: return "PPI";
    case DeviceKind::kProfibus: break;
  }
  return "PROFIBUS";
}

const char* LogicalDeviceName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kMpi: return "TalvoPD(MPI)";
    case DeviceKind::kPpi: return "TalvoPD(PPI)";
    case DeviceKind::kProfibus: break;
  }
  return "TalvoPD(PROFIBUS)";
}

std::optional<DeviceKind> KindFromDeviceName(const char* name) {
  if (name == nullptr || std::strstr(name, "TalvoPD") == nullptr) return std::nullopt;
  // PPI is tested before MPI, so a name containing both gives PPI; "TalvoPD(MPI)" has no "PPI" and
  // gives MPI.
  if (std::strstr(name, "PPI") != nullptr) return DeviceKind::kPpi;
  if (std::strstr(name, "MPI") != nullptr) return DeviceKind::kMpi;
  return DeviceKind::kProfibus;
}

std::string SettingsKeyPath(const char* sinec_root, DeviceKind kind) {
  return std::string(sinec_root) + "LogDevices\\" + LogicalDeviceName(kind) + "\\";
}

int32_t AtoiLike(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Stopping once past INT32_MAX+1 keeps the 64-bit value from overflowing on long digit runs,
    // while "-2147483648" still negates to exactly INT32_MIN.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) break;  // saturates below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

bool TakeSettingsText(const uint8_t* bytes, size_t size, std::string& text) {
  if (size > kSettingsValueCapacity) return false;
  // A size of zero skips the search and falls through to an empty text.
  const void* nul = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
  if (nul != nullptr) {
    // The text ends at the first NUL, so 14 bytes with a NUL at index 13 give 13 characters.
    text.assign(reinterpret_cast<const char*>(bytes), static_cast<const uint8_t*>(nul) - bytes);
    return true;
  }
  // Stored without its terminator: fits only if the terminator still has room.
  if (size >= kSettingsValueCapacity) return false;
  text.assign(reinterpret_cast<const char*>(bytes), size);
  return true;
}
