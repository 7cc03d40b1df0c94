// The IP address control's text, read and written as dotted decimal.
#pragma once
#include <windows.h>

#include <string>

// "a.b.c.d" as the control shows it.
std::string IpControlText(HWND control);
// Fills the four fields from dotted-decimal text.
void SetIpControlText(HWND control, const std::string& text);
