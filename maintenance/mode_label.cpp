/*
 * Translates a mode label by comparing it with each mode code's rendering.
 */
#include "maintenance/mode_label.h"

#include "maintenance/core/maint_protocol.h"
#include "resources/string_ids.h"
#include "runtime/text.h"

std::string UserModeLabel(const std::string& label) {
  for (int i = 0; i < maint::kModeCount; ++i) {
    const char* rendered = maint::ModeLabel(*maint::ModeCodeFromIndex(i));
    // The first match at index i picks the same offset in the driver's string table.
    if (rendered != nullptr && label == rendered) return LoadUiText(IDS_MODE_LABEL_FIRST + i);
  }
  return label;
}
