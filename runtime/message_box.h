// Message boxes of the driver: fixed texts in UTF-8, shown through the wide API so that the
// Chinese reads correctly whatever the code page of the Windows they run on.
#pragma once

struct HWND__;

// Caption defaults to the driver's module name, as the host's framework would name the box.
int ShowMessage(const char* text_utf8, const char* caption_utf8 = nullptr, unsigned flags = 0,
                HWND__* owner = nullptr);
