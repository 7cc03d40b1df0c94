// The protocol-mode label in the user's language.
#pragma once
#include <string>

// `label` as the maintenance records render it (maint::ModeLabel) to the label of the same mode
// from the driver's string table; any other text, such as the empty one of an unknown code, stays.
std::string UserModeLabel(const std::string& label);
