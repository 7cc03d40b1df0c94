// How the doctor writes its text. To a console: WriteConsoleW, UTF-16, so that the console shows
// it whatever its code page. To a file or a pipe: bytes in the console's output code page (the
// process's ANSI code page when it has no console), so that `type` in the same console and the
// editors of the users' machines (code page 936) read the file as it is; JSON is always UTF-8.
// The marks follow what the code page can show: ✓ ✗ – in UTF-8, √ × – in code page 936.
#include "tools/scpcli/doctor/output.h"

#include <windows.h>

namespace doctor {
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

bool Representable(UINT code_page, const wchar_t* text) {
  if (code_page == CP_UTF8) return true;
  BOOL lossy = FALSE;
  char buffer[16];
  int n =
      WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, text, -1, buffer, sizeof buffer, nullptr, &lossy);
  return n > 0 && !lossy;
}

// The first of the candidates (UTF-8 text) that the code page can show.
std::string Pick(UINT code_page, std::initializer_list<const char*> candidates) {
  const char* chosen = "?";
  for (const char* c : candidates) {
    if (Representable(code_page, Wide(c).c_str())) {
      chosen = c;
      break;
    }
  }
  return chosen;
}

}  // namespace

Output::Output() {
  handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  console_ = handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr && GetConsoleMode(handle_, &mode);
  code_page_ = GetConsoleOutputCP();
  if (code_page_ == 0) code_page_ = GetACP();
}

Marks Output::marks() const {
  Marks m;
  m.pass = Pick(code_page_, {"\u2713", "\u221A", "v"});
  m.fail = Pick(code_page_, {"\u2717", "\u00D7", "x"});
  m.skip = Pick(code_page_, {"\u2013", "-"});
  return m;
}

void Output::Write(const std::string& utf8, bool json) {
  std::wstring wide = Wide(utf8);
  if (console_) {
    // The console takes the lines as they are; \n moves to the next line.
    DWORD written = 0;
    WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::string bytes;
  UINT cp = json ? CP_UTF8 : code_page_;
  std::wstring crlf;
  for (wchar_t c : wide) {
    if (c == L'\n') crlf += L'\r';
    crlf += c;
  }
  if (cp == CP_UTF8) {
    bytes.resize(static_cast<size_t>(WideCharToMultiByte(
        CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), nullptr, 0, nullptr, nullptr)));
    WideCharToMultiByte(CP_UTF8, 0, crlf.data(), static_cast<int>(crlf.size()), &bytes[0],
                        static_cast<int>(bytes.size()), nullptr, nullptr);
  } else {
    bytes.resize(static_cast<size_t>(WideCharToMultiByte(cp, 0, crlf.data(), static_cast<int>(crlf.size()),
                                                         nullptr, 0, nullptr, nullptr)));
    WideCharToMultiByte(cp, 0, crlf.data(), static_cast<int>(crlf.size()), &bytes[0],
                        static_cast<int>(bytes.size()), nullptr, nullptr);
  }
  DWORD written = 0;
  WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace doctor
