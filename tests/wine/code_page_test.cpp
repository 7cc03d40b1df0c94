// The users run Chinese Windows: the tests run under its ANSI code page, so that every 8-bit text the
// driver reads or writes (settings, names, the help file) is checked as GBK.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(CodePage, TestsRunUnderTheUsersAnsiCodePage) {
  EXPECT_EQ(GetACP(), 936u) << "run the tests inside tests/sandbox.sh (zh_CN.UTF-8)";
  // "网关" in GBK, as the settings key holds an address typed in Chinese.
  const char gbk[] = "\xCD\xF8\xB9\xD8";
  wchar_t wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk, -1, wide, 8), 3);
  EXPECT_EQ(std::wstring(wide), L"\u7f51\u5173");
}

// The help file ships in the users' code page: opened by the "open" verb of a .txt file, it is read as
// ANSI (code page 936) on their machines, so its Chinese must decode from GBK, not only be bytes.
TEST(CodePage, HelpFileReadsAsChineseInTheAnsiCodePage) {
  HANDLE file =
      CreateFileW(L"TalvoPDNhlp.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the build puts the help file beside the DLL";
  char bytes[16384];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, bytes, sizeof bytes, &got, nullptr));
  CloseHandle(file);
  ASSERT_GT(got, 0u);
  ASSERT_LT(got, sizeof bytes) << "the whole file is read";
  ASSERT_FALSE(got >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0)
      << "a byte-order mark shows as text in ANSI";
  std::wstring text(got, L'\0');
  const int chars = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(got), &text[0],
                                        static_cast<int>(text.size()));
  ASSERT_GT(chars, 0) << "every byte sequence is valid GBK";
  text.resize(chars);
  for (const wchar_t* phrase : {L"使用说明", L"通讯设置", L"快速确认", L"通讯超时(毫秒)"})
    EXPECT_NE(text.find(phrase), std::wstring::npos) << "missing in the ANSI reading of the help file";
}
