/*
 * Loads a driver DLL from a UTF-8 name. A name without a slash, backslash or colon is searched
 * only in the system folder. A name with one is made absolute and loaded with its own folder and
 * the system folder as the search places. Every failure returns null with a last-error code set.
 */
#include "tools/common/driver_loader.h"

namespace talvo_tools {
namespace {

bool NamesAFolder(const std::wstring& name) { return name.find_first_of(L"\\/:") != std::wstring::npos; }

}  // namespace

HMODULE LoadDriverDll(const std::string& name) {
  // The folder test runs on the UTF-16 text.
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (wide_length <= 0) return nullptr;
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, &wide[0], wide_length);
  // The converted count includes the terminating null, so one character is dropped; an empty name
  // gives a count of 1 and is refused just below.
  wide.resize(static_cast<size_t>(wide_length - 1));
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!NamesAFolder(wide)) return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);

  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes an absolute path only.
  const DWORD full_length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (full_length == 0) return nullptr;
  std::wstring full(full_length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), full_length, &full[0], nullptr);
  if (written == 0 || written >= full_length) {
    if (written != 0) SetLastError(ERROR_FILENAME_EXCED_RANGE);  // the folder changed meanwhile
    return nullptr;
  }
  full.resize(written);
  return LoadLibraryExW(full.c_str(), nullptr,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace talvo_tools
