#include "maintenance/ip_address_control.h"

#include <commctrl.h>

#include "maintenance/core/maint_protocol.h"

std::string IpControlText(HWND control) {
  wchar_t text[64] = {};
  GetWindowTextW(control, text, 64);
  std::string ascii;
  for (const wchar_t* p = text; *p != 0; ++p) ascii.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return ascii;
}

void SetIpControlText(HWND control, const std::string& text) {
  // The control takes its fields by message; its window text follows them.
  const maint::Ipv4 a = maint::ParseDottedAddress(text);
  SendMessageW(control, IPM_SETADDRESS, 0, MAKEIPADDRESS(a[0], a[1], a[2], a[3]));
}
