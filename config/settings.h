// The settings keys of the logical devices in the registry, and the process-wide module settings
// that every open loads from them.
#pragma once
#include <string>

#include "config/core/settings_rules.h"

struct ModuleSettings {
  std::string address = "192.168.1.188";
  int port = 102;
  int timeout_ms = 4000;
  bool fast_ack = false;
};

// A consistent copy of the module settings of the last open.
ModuleSettings CurrentModuleSettings();
// The port alone: what every connect of a session takes, without copying the address.
int CurrentModulePort();

// Loads TCP_ADDR, TCP_TIMEOUT, TCP_PORT and FastAck of the kind's settings key into the module
// settings, stopping at the first value it cannot read (values read before it stay in force).
// Shows the build's registry message on failure. True only when all four were read.
bool LoadModuleSettings(const char* kind_text);

// The settings key of a kind as the sheet pages use it. Each read shows the build's main
// registry message when it fails.
bool ReadSettingsTexts(DeviceKind kind, const char* const* names, std::string* values, int count);
// Opens the key for writing (never creating it) and writes the four values as REG_SZ texts.
// False, after the main registry message, when the key cannot be opened.
bool WriteSettingsTexts(DeviceKind kind, const std::string& address, const std::string& port,
                        const std::string& timeout, bool fast_ack);
