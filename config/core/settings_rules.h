// The logical devices and the rules for their settings: which key a kind selects, how a device
// name maps to a kind, how the stored texts turn into numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class DeviceKind { kMpi, kPpi, kProfibus };

// Exact, case-sensitive: "PPI" selects PPI, "MPI" selects MPI, any other text PROFIBUS.
DeviceKind SelectKind(const char* kind_text);
const char* KindText(DeviceKind kind);           // "MPI", "PPI", "PROFIBUS"
const char* LogicalDeviceName(DeviceKind kind);  // "TalvoPD(MPI)", ...

// The kind a name handed to the open functions asks for, by substring: none unless the name
// contains "TalvoPD"; then PPI if it contains "PPI", else MPI if it contains "MPI", else PROFIBUS.
std::optional<DeviceKind> KindFromDeviceName(const char* name);

// "<root>LogDevices\TalvoPD(MPI)\" and so on, always with the trailing backslash.
std::string SettingsKeyPath(const char* sinec_root, DeviceKind kind);

// The C runtime's atoi: optional white space and sign, then decimal digits up to the first other
// character; no digits give 0; out-of-range values saturate.
int32_t AtoiLike(const char* text);

// Every settings value is read into a buffer of this many bytes, and must fit it whole.
inline constexpr size_t kSettingsValueCapacity = 80;

// Takes the text out of `size` bytes the registry returned into a buffer of
// kSettingsValueCapacity bytes. False when the text and its terminator do not fit the buffer.
bool TakeSettingsText(const uint8_t* bytes, size_t size, std::string& text);
