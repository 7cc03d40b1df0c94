// Message boxes of the driver: texts of its string table in the user's language, shown through
// the wide API so that they read correctly whatever the code page of the Windows they run on.
#pragma once
#include "resources/string_ids.h"

struct HWND__;

// Caption 0 is the driver's module name, as the host's framework would name the box.
int ShowMessage(unsigned text_id, unsigned caption_id = 0, unsigned flags = 0, HWND__* owner = nullptr);
// A text already composed from the string table (or one that is no language's, like an address).
int ShowMessageText(const char* text_utf8, unsigned caption_id = 0, unsigned flags = 0,
                    HWND__* owner = nullptr);
