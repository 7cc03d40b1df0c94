// scpcli's standard output and standard error. A console gets UTF-16 through WriteConsoleW, so
// that it shows Chinese whatever its code page; a file or a pipe gets bytes in the console's
// output code page (the ANSI code page without a console), as `type` and the editors of the
// users' machines read them; JSON is always UTF-8.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "tools/scpcli/language.h"

namespace scpcli {

class Console {
 public:
  explicit Console(DWORD std_handle);
  // Whether this output can show the (UTF-8) text as it is.
  bool Shows(const char* utf8) const;
  void Write(const std::string& utf8, bool json = false) const;

 private:
  HANDLE handle_ = nullptr;
  bool console_ = false;
  UINT code_page_ = CP_UTF8;
};

const Console& Out();
const Console& Err();
// A line on standard output; "scpcli: " and a line on standard error.
void Say(const std::string& utf8_line);
void Complain(const std::string& utf8_message);

// The command line without the program's name, in UTF-8 (from the UTF-16 command line, so that no
// character is lost to the ANSI code page).
std::vector<std::string> Arguments();
// UTF-8 text in the ANSI code page: the bytes the host would pass for it.
std::string Ansi(const std::string& utf8);
// A UTF-16 text in UTF-8.
std::string Utf8(const std::wstring& text);
// Text of the ANSI code page (the registry's, the host's) in UTF-8.
std::string FromAnsi(const std::string& ansi);

// The language to speak: as --lang names it, else the user's UI language.
Lang UserLang(const std::string& named);

}  // namespace scpcli
