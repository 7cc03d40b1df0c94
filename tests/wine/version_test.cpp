// The driver's version resource carries the build's one version (the installer and the tools show
// the same text).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvo_version.h"
#include "tests/wine/harness.h"

namespace {

// The loaded driver's own file path is read back from its module handle, so the check covers the
// library the harness actually loaded rather than a file looked up by name.
TEST(VersionResource, CarriesTheBuildVersion) {
  harness::Driver driver;
  ASSERT_NE(driver.module, nullptr);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(driver.module, path, MAX_PATH);
  const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The fixed block packs major into the high 16 bits and minor into the low 16, so major 1, minor
  // 2 must read 0x00010002. Patch takes the high half of the low word and the last field must be
  // zero.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(TALVO_VERSION_MAJOR << 16 | TALVO_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(TALVO_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
    wchar_t* text = nullptr;
    // Only the 080404b0 string table is looked up, so version strings stored under another
    // language-codepage key fail the assert.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(harness::Utf8(text), TALVO_VERSION) << harness::Utf8(name);
  }
}

}  // namespace
