/*
 * Both functions end in MessageBoxW with text and caption converted from UTF-8: a null text shows
 * as empty, and ShowMessage first loads its text from the string table.
 */
#include "runtime/message_box.h"

#include <windows.h>

#include "runtime/build_traits.h"
#include "runtime/text.h"

int ShowMessageText(const char* text_utf8, unsigned caption_id, unsigned flags, HWND owner) {
  const std::wstring text = Utf8ToWide(text_utf8 ? text_utf8 : "");
  const std::wstring caption = Utf8ToWide(caption_id != 0 ? LoadUiText(caption_id) : traits::kModuleName);
  return MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | flags);
}

int ShowMessage(unsigned text_id, unsigned caption_id, unsigned flags, HWND owner) {
  return ShowMessageText(LoadUiText(text_id).c_str(), caption_id, flags, owner);
}
