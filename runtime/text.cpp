#include "runtime/text.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "runtime/app.h"

namespace {

std::wstring ToWide(const std::string& text, UINT code_page) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string FromWide(const std::wstring& wide, UINT code_page) {
  if (wide.empty()) return std::string();
  const int n = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                        nullptr);
  return text;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) { return ToWide(utf8, CP_UTF8); }
std::string WideToUtf8(const std::wstring& wide) { return FromWide(wide, CP_UTF8); }
std::wstring CodePageToWide(const std::string& text, unsigned code_page) { return ToWide(text, code_page); }

std::string WideToThreadAnsi(const wchar_t* wide) {
  return wide != nullptr ? FromWide(std::wstring(wide), CP_THREAD_ACP) : std::string();
}

std::string Utf8ToAnsi(const std::string& utf8) { return FromWide(ToWide(utf8, CP_UTF8), CP_ACP); }
std::string AnsiToUtf8(const std::string& ansi) { return FromWide(ToWide(ansi, CP_ACP), CP_UTF8); }

namespace {

// Chinese resources are the simplified ones; every other language reads the English ones.
LANGID LanguageOf(LANGID ui) {
  return PRIMARYLANGID(ui) == LANG_CHINESE ? MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)
                                           : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

const void* FindResourceOf(const wchar_t* type, unsigned id, DWORD* size) {
  HMODULE module = DriverModule();
  HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), DriverUiLanguage());
  // Every resource exists in both languages; a missing one falls back to the loader's own choice.
  if (found == nullptr) found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  if (loaded == nullptr) return nullptr;
  if (size != nullptr) *size = SizeofResource(module, found);
  return LockResource(loaded);
}

}  // namespace

unsigned short DriverUiLanguage() { return LanguageOf(GetUserDefaultUILanguage()); }

const void* FindUiResource(const wchar_t* type, unsigned id, unsigned long* size) {
  DWORD bytes = 0;
  const void* data = FindResourceOf(type, id, &bytes);
  if (size != nullptr) *size = bytes;
  return data;
}

std::string LoadUiText(unsigned id) {
  // A string table block holds 16 strings, each a length and that many UTF-16 units.
  DWORD size = 0;
  const auto* p = static_cast<const WCHAR*>(FindResourceOf(RT_STRING, id / 16 + 1, &size));
  if (p == nullptr) return std::string();
  const WCHAR* end = p + size / sizeof(WCHAR);
  for (unsigned i = 0; i < id % 16 && p < end; ++i) p += 1 + *p;
  if (p >= end || p + 1 + *p > end) return std::string();
  return WideToUtf8(std::wstring(p + 1, *p));
}

// Variadic on purpose: the format is the driver's own string resource, written in printf form in
// each language, so its arguments can only be handed on as they came.
std::string FormatUiText(unsigned id, ...) {  // NOLINT(cert-dcl50-cpp)
  const std::string format = LoadUiText(id);
  va_list args;
  va_start(args, id);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format.c_str(), args);
  va_end(args);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0)
    (void)std::vsnprintf(text.data(), text.size() + 1, format.c_str(), again);  // fits: measured above
  va_end(again);
  return text;
}
