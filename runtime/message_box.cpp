#include "runtime/message_box.h"

#include <windows.h>

#include "runtime/build_traits.h"
#include "runtime/text.h"

int ShowMessage(const char* text_utf8, const char* caption_utf8, unsigned flags, HWND owner) {
  const std::wstring text = Utf8ToWide(text_utf8 ? text_utf8 : "");
  const std::wstring caption = Utf8ToWide(caption_utf8 ? caption_utf8 : traits::kModuleName);
  return MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | flags);
}
