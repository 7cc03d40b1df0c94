// How scpcli writes its text. To a console: WriteConsoleW, UTF-16, so that the console shows it
// whatever its code page. To a file or a pipe: bytes in the console's output code page (the
// process's ANSI code page when it has no console), so that `type` in the same console and the
// editors of the users' machines (code page 936) read the file as it is; JSON is always UTF-8.
#include "tools/scpcli/console.h"

#include <windows.h>
#include <shellapi.h>

namespace scpcli {
namespace {

std::wstring Wide(UINT code_page, const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Bytes(UINT code_page, const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

}  // namespace

Console::Console(DWORD std_handle) {
  handle_ = GetStdHandle(std_handle);
  DWORD mode = 0;
  console_ = handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr && GetConsoleMode(handle_, &mode);
  code_page_ = GetConsoleOutputCP();
  if (code_page_ == 0) code_page_ = GetACP();
}

bool Console::Shows(const char* utf8) const {
  if (code_page_ == CP_UTF8) return true;
  BOOL lossy = FALSE;
  std::wstring text = Wide(CP_UTF8, utf8);
  std::string bytes(text.size() * 4 + 1, '\0');
  int n = WideCharToMultiByte(code_page_, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, &bytes[0],
                              static_cast<int>(bytes.size()), nullptr, &lossy);
  return n > 0 && !lossy;
}

void Console::Write(const std::string& utf8, bool json) const {
  if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) return;
  std::wstring wide = Wide(CP_UTF8, utf8);
  if (console_) {
    // The console takes the lines as they are; \n moves to the next line.
    DWORD written = 0;
    WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::wstring crlf;
  for (wchar_t c : wide) {
    if (c == L'\n') crlf += L'\r';
    crlf += c;
  }
  std::string bytes = Bytes(json ? CP_UTF8 : code_page_, crlf);
  DWORD written = 0;
  WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

const Console& Out() {
  static const Console out(STD_OUTPUT_HANDLE);
  return out;
}

const Console& Err() {
  static const Console err(STD_ERROR_HANDLE);
  return err;
}

void Say(const std::string& utf8_line) { Out().Write(utf8_line + "\n"); }

void Complain(const std::string& utf8_message) { Err().Write("scpcli: " + utf8_message + "\n"); }

std::vector<std::string> Arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(Utf8(argv[i]));
  LocalFree(argv);
  return args;
}

std::string Ansi(const std::string& utf8) { return Bytes(CP_ACP, Wide(CP_UTF8, utf8)); }

std::string Utf8(const std::wstring& text) { return Bytes(CP_UTF8, text); }

std::string FromAnsi(const std::string& ansi) { return Utf8(Wide(CP_ACP, ansi)); }

Lang UserLang(const std::string& named) {
  return ChooseLang(named, PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE);
}

}  // namespace scpcli
