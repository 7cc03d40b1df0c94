// The users run Chinese Windows: the tests run under its ANSI code page, so that every 8-bit text the
// driver reads or writes (settings, names, the help file) is checked as GBK.
#include <windows.h>

#include <gtest/gtest.h>

TEST(CodePage, TestsRunUnderTheUsersAnsiCodePage) {
  EXPECT_EQ(GetACP(), 936u) << "run the tests inside tests/sandbox.sh (zh_CN.UTF-8)";
  // "网关" in GBK, as the settings key holds an address typed in Chinese.
  const char gbk[] = "\xCD\xF8\xB9\xD8";
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk, -1, wide, 8), 3);
  EXPECT_EQ(std::wstring(wide), L"\u7f51\u5173");
}
