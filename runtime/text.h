// Text conversions at the Windows edge. Sources hold UTF-8; the screen gets UTF-16,
// the registry and the trace get the ANSI code page the host runs with.
#pragma once
#include <string>

std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);
// 8-bit text of a given code page (e.g. 936, GBK) to UTF-16.
std::wstring CodePageToWide(const std::string& text, unsigned code_page);
// UTF-16 to 8-bit text in the calling thread's ANSI code page.
std::string WideToThreadAnsi(const wchar_t* wide);
// Between UTF-8 (the dialogs' text) and the system's ANSI code page (the registry's text).
std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);

// What a person reads from the driver is in the user's UI language as Windows reports it: Chinese
// (simplified) for every Chinese variant, English for every other language. The resource scripts
// hold one LANGUAGE block for each; code asks for texts and templates by id.
unsigned short DriverUiLanguage();
// A string of the driver's string table in that language, as UTF-8.
std::string LoadUiText(unsigned id);
// The same with printf-style arguments; the format is the driver's own resource.
std::string FormatUiText(unsigned id, ...);
// A resource of the driver (dialog template, data) in that language; nullptr when there is none.
const void* FindUiResource(const wchar_t* type, unsigned id, unsigned long* size = nullptr);
