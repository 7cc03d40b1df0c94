#include "runtime/text.h"

#include <windows.h>

std::wstring Utf8ToWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string WideToThreadAnsi(const wchar_t* wide) {
  if (wide == nullptr) return std::string();
  const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string ansi(n, '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, wide, -1, ansi.data(), n, nullptr, nullptr);
  ansi.resize(n - 1);
  return ansi;
}

namespace {
std::string Convert(const std::string& text, UINT from, UINT to) {
  if (text.empty()) return text;
  const int wn = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(wn > 0 ? wn : 0, L'\0');
  if (wn > 0) MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), wide.data(), wn);
  const int n = WideCharToMultiByte(to, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(to, 0, wide.data(), wn, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

std::string Utf8ToAnsi(const std::string& utf8) { return Convert(utf8, CP_UTF8, CP_ACP); }
std::string AnsiToUtf8(const std::string& ansi) { return Convert(ansi, CP_ACP, CP_UTF8); }
