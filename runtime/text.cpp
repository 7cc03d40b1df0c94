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
