// The property sheet through the entry exports, driven through its windows as a user would.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "resources/property_sheet_ids.h"
#include "resources/resource_ids.h"
#include "tests/wine/harness.h"
#include "tests/wine/ui_texts.h"
#include "tools/gwsim/maintenance/remote_control.h"
#include "tools/gwsim/maintenance/ui_bot.h"

namespace {

using harness::Utf8;
using harness::Wide;

// Carries the process filter and predicate into the EnumWindows callback and receives its first
// match; a pid of 0 accepts windows of any process.
struct WindowSearch {
  DWORD pid;
  std::function<bool(HWND)> match;
  HWND found = nullptr;
};

// Returns FALSE at the first hit to end the enumeration. Because of the order of the checks, the
// predicate runs only on visible windows of the wanted process.
BOOL CALLBACK MatchWindow(HWND h, LPARAM lp) {
  auto* s = reinterpret_cast<WindowSearch*>(lp);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if ((s->pid == 0 || pid == s->pid) && IsWindowVisible(h) && s->match(h)) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

// Reads at most 511 characters plus the terminator, so longer titles come back cut off. The result
// is UTF-8 so it can be compared with std::string literals.
std::string Text(HWND h) {
  wchar_t buffer[512] = {};
  GetWindowTextW(h, buffer, 512);
  return Utf8(buffer);
}

// A visible top-level window (of this process unless any_process) that matches.
HWND WaitWindow(std::function<bool(HWND)> match, DWORD timeout_ms = 8000, bool any_process = false) {
  // Polls every 20 ms, so an 8000 ms timeout is about 400 passes. The unsigned DWORD difference
  // keeps the elapsed time right even when GetTickCount wraps. Returns nullptr when nothing
  // matched in time.
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < timeout_ms; Sleep(20)) {
    // A fresh search each pass, so no result is carried over from an earlier enumeration.
    WindowSearch s{any_process ? 0 : GetCurrentProcessId(), match};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&s));
    if (s.found != nullptr) return s.found;
  }
  return nullptr;
}

// rfind at position 0 is a prefix test, since the title goes on with " - " and the device name, as
// the first test expects.
HWND WaitSheet() {
  return WaitWindow([](HWND h) { return Text(h).rfind(ui::SheetTitle(), 0) == 0; });
}

struct ChildSearch {
  int id;
  HWND found = nullptr;
};

// EnumChildWindows visits all descendants, so controls on pages nested inside the tab control are
// found too. If two controls share an id, the first one enumerated wins.
BOOL CALLBACK MatchChild(HWND h, LPARAM lp) {
  auto* s = reinterpret_cast<ChildSearch*>(lp);
  if (GetDlgCtrlID(h) == s->id) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

// A control anywhere below the sheet (the pages are children of the tab control).
HWND Control(HWND sheet, int id) {
  // found stays nullptr when no descendant has the id.
  ChildSearch s{id};
  EnumChildWindows(sheet, MatchChild, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

void SetText(HWND sheet, int id, const std::string& text) { SetWindowTextW(Control(sheet, id), Wide(text).c_str()); }
// BM_CLICK makes the button act as if clicked with the mouse. SendMessageW waits until the sheet's
// thread has handled it.
void Click(HWND sheet, int id) { SendMessageW(Control(sheet, id), BM_CLICK, 0, 0); }
// Always reads the fast-ack check box, the only check box the tests look at.
bool Checked(HWND sheet) { return SendMessageW(Control(sheet, IDC_TCPIP_FAST_ACK), BM_GETCHECK, 0, 0) == BST_CHECKED; }

// A snapshot of what a user would see on the sheet, taken from the bot thread.
struct SheetView {
  std::string title, address, port, timeout;
  bool fast_ack = false;
  bool page_one_visible = false, page_two_visible = false;
};

SheetView Read(HWND sheet) {
  SheetView v;
  v.title = Text(sheet);
  v.address = Text(Control(sheet, IDC_PROP_ADDRESS));
  v.port = Text(Control(sheet, IDC_PROP_PORT));
  v.timeout = Text(Control(sheet, IDC_PROP_TIMEOUT));
  v.fast_ack = Checked(sheet);
  // Each page is found as the parent of one of its controls: the address edit box for page one and
  // the fast-ack box for page two.
  v.page_one_visible = IsWindowVisible(GetParent(Control(sheet, IDC_PROP_ADDRESS))) != FALSE;
  v.page_two_visible = IsWindowVisible(GetParent(Control(sheet, IDC_TCPIP_FAST_ACK))) != FALSE;
  return v;
}

const std::vector<std::pair<std::string, std::string>> Settings(const std::string& address, const char* fast_ack) {
  // Only the address and fast-ack values vary. Port 102 and timeout 10000 are fixed, and the first
  // test expects them back in the edit boxes.
  return {{"TCP_ADDR", address}, {"TCP_TIMEOUT", "10000"}, {"TCP_PORT", "102"}, {"FastAck", fast_ack}};
}

class PropertySheet : public harness::DriverTest {
 protected:
  using EntryFn = int(__stdcall*)();
  // The entry runs the sheet on the test thread and returns only once the sheet is closed.
  // Meanwhile a second thread plays the user: it waits for the sheet and hands it to bot. The join
  // before returning keeps the captured bot alive while that thread runs. A missing export yields
  // 0, which fails callers that expect 1.
  int Run(const char* export_name, std::function<void(HWND)> bot) {
    auto entry = reinterpret_cast<EntryFn>(driver()->Proc(export_name));
    EXPECT_NE(entry, nullptr) << export_name;
    if (entry == nullptr) return 0;
    std::thread user([&] {
      HWND sheet = WaitSheet();
      if (sheet == nullptr) return;
      bot(sheet);
    });
    const int result = entry();
    user.join();
    return result;
  }
  std::string Stored(const char* device, const char* value) {
    // The text stays "<missing>" unless ReadSetting fills it. The tests read that as an absent
    // value.
    std::string text = "<missing>";
    harness::ReadSetting(device, value, text);
    return text;
  }
};

TEST_F(PropertySheet, EachEntryShowsItsDeviceAndReadsItsKey) {
  struct Case {
    const char* entry;
    const char* device;
  };
  const std::vector<Case> cases = {{"DllMPIEntryFkt", "TalvoPD(MPI)"},
                                   {"DllPPIEntryFkt", "TalvoPD(PPI)"},
                                   {"DllDPEntryFkt", "TalvoPD(PROFIBUS)"}};
  // Each device gets its own address, such as "host-TalvoPD(PPI)", so the test can tell which key
  // the sheet read.
  for (const Case& c : cases) harness::WriteSettings(c.device, Settings(std::string("host-") + c.device, "1"));
  harness::WriteSettings("TalvoPD(PPI)", {{"FastAck", "01"}});  // counts as on when loaded, unchecked here
  for (const Case& c : cases) {
    SheetView view, after_tab;
    EXPECT_EQ(Run(c.entry,
                  [&](HWND sheet) {
                    view = Read(sheet);
                    HWND tab = Control(sheet, IDC_ENTRY_TABS);
                    // Setting the selection this way sends no TCN_SELCHANGE, so the next two lines
                    // send the notification a user's click would produce, which makes the sheet
                    // swap its pages.
                    TabCtrl_SetCurSel(tab, 1);
                    NMHDR change{tab, IDC_ENTRY_TABS, static_cast<UINT>(TCN_SELCHANGE)};
                    SendMessageW(sheet, WM_NOTIFY, IDC_ENTRY_TABS, reinterpret_cast<LPARAM>(&change));
                    after_tab = Read(sheet);
                    Click(sheet, IDCANCEL);
                  }),
              1);
    EXPECT_EQ(view.title, std::string(ui::SheetTitle()) + " - " + c.device);
    EXPECT_EQ(view.address, std::string("host-") + c.device);
    EXPECT_EQ(view.port, "102");
    EXPECT_EQ(view.timeout, "10000");
    EXPECT_EQ(view.fast_ack, std::string(c.device) != "TalvoPD(PPI)") << c.device;
    EXPECT_TRUE(view.page_one_visible);
    EXPECT_FALSE(view.page_two_visible);
    EXPECT_FALSE(after_tab.page_one_visible);
    EXPECT_TRUE(after_tab.page_two_visible);
  }
  // No message box may appear in any of the three runs.
  EXPECT_TRUE(boxes().Boxes().empty());
}

// Both pages lie over the tab control's client area less the tab strip: left + 1, top + 20,
// right - 2, bottom - 20. The Tab key reaches the edit boxes of the page shown.
TEST_F(PropertySheet, BothPagesCoverTheTabControlLessItsStripAndTheTabKeyReachesThem) {
  harness::WriteSettings("TalvoPD(MPI)", Settings("127.0.0.1", "1"));
  RECT expected = {}, pages[2] = {};
  HWND parents[2] = {};
  std::vector<int> tab_order;
  EXPECT_EQ(Run("DllMPIEntryFkt",
                [&](HWND sheet) {
                  HWND tab = Control(sheet, IDC_ENTRY_TABS);
                  GetClientRect(tab, &expected);
                  // Applies the four offsets in one expression. A client rect of 0,0,400,300
                  // becomes 1,20,398,280.
                  expected.left += 1, expected.top += 20, expected.right -= 2, expected.bottom -= 20;
                  const int ids[2] = {IDC_PROP_ADDRESS, IDC_TCPIP_FAST_ACK};
                  for (int i = 0; i < 2; ++i) {
                    HWND page = GetParent(Control(sheet, ids[i]));
                    parents[i] = GetParent(page);
                    GetWindowRect(page, &pages[i]);
                    // Passing two points converts the page's screen rectangle into the tab
                    // control's client coordinates, the same frame as expected.
                    MapWindowPoints(nullptr, tab, reinterpret_cast<POINT*>(&pages[i]), 2);
                  }
                  HWND h = Control(sheet, IDOK);
                  // Walks ten steps on from OK. GetNextDlgTabItem wraps around, so a short tab
                  // order is visited more than once.
                  for (int i = 0; i < 10; ++i) {
                    h = GetNextDlgTabItem(sheet, h, FALSE);
                    tab_order.push_back(GetDlgCtrlID(h));
                  }
                  Click(sheet, IDCANCEL);
                }),
            1);
  for (const RECT& page : pages) {
    EXPECT_EQ(page.left, expected.left);
    EXPECT_EQ(page.top, expected.top);
    EXPECT_EQ(page.right, expected.right);
    EXPECT_EQ(page.bottom, expected.bottom);
  }
  // Each edit box only needs to appear at least once, so neither its position nor any repeats
  // matter.
  for (int id : {IDC_PROP_ADDRESS, IDC_PROP_PORT, IDC_PROP_TIMEOUT}) {
    EXPECT_GE(std::count(tab_order.begin(), tab_order.end(), id), 1) << "control " << id;
  }
}

TEST_F(PropertySheet, OkStoresTheFourValuesAsTyped) {
  struct Case {
    std::string address, port, timeout;
    bool check;
  };
  // The cases cover an empty address with a non-numeric port (both stored verbatim), a Latin
  // umlaut and Chinese characters.
  const std::vector<Case> cases = {
      {"", "abc", "123", false}, {"plc-gateway.local", "102", "4000", true}, {"gw-m\u00fcller", "102", "5000", true},
      {"\u7f51\u5173-1", "102", "4000", false}};
  for (const Case& c : cases) {
    harness::WriteSettings("TalvoPD(PROFIBUS)", Settings("127.0.0.1", c.check ? "0" : "1"));
    EXPECT_EQ(Run("DllDPEntryFkt",
                  [&](HWND sheet) {
                    SetText(sheet, IDC_PROP_ADDRESS, c.address);
                    SetText(sheet, IDC_PROP_PORT, c.port);
                    SetText(sheet, IDC_PROP_TIMEOUT, c.timeout);
                    Click(sheet, IDC_TCPIP_FAST_ACK);  // the box flips
                    Click(sheet, IDOK);
                  }),
              1);
    // The registry holds the system's ANSI text, which the sheet shows again as typed.
    std::string ansi(256, '\0');
    // Passing -1 converts the terminator too, so n counts it and the resize drops it. An empty
    // address gives n = 1 and an empty string. Characters the code page lacks are replaced by its
    // default character.
    const int n = WideCharToMultiByte(CP_ACP, 0, Wide(c.address).c_str(), -1, ansi.data(), 256, nullptr, nullptr);
    ansi.resize(n > 0 ? n - 1 : 0);
    EXPECT_EQ(Stored("TalvoPD(PROFIBUS)", "TCP_ADDR"), ansi);
    std::string shown;
    // A second run shows what the sheet displays when it loads the stored text again.
    Run("DllDPEntryFkt", [&](HWND sheet) {
      shown = Read(sheet).address;
      Click(sheet, IDCANCEL);
    });
    // What the system's code page can hold: all of it on the users' Chinese Windows (936); an English
    // Windows (1252) has no Chinese characters.
    wchar_t back[256] = {};
    // Converting the ANSI text back gives exactly what the sheet can show. On a 1252 system the
    // Chinese case compares the replacement characters, not the typed ones.
    MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, back, 256);
    EXPECT_EQ(shown, Utf8(back));
    if (ui::Chinese()) EXPECT_EQ(shown, c.address);
    EXPECT_EQ(Stored("TalvoPD(PROFIBUS)", "TCP_PORT"), c.port);
    EXPECT_EQ(Stored("TalvoPD(PROFIBUS)", "TCP_TIMEOUT"), c.timeout);
    EXPECT_EQ(Stored("TalvoPD(PROFIBUS)", "FastAck"), c.check ? "1" : "0");
  }
  // Every run here used the PROFIBUS entry, so the MPI key must still have no address.
  EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), "<missing>") << "only the sheet's own key is written";
}

TEST_F(PropertySheet, CancelEscapeAndTheCloseBoxStoreNothing) {
  const std::vector<std::function<void(HWND)>> leave = {
      [](HWND sheet) { Click(sheet, IDCANCEL); },
      [](HWND sheet) { SendMessageW(Control(sheet, IDC_PROP_ADDRESS), WM_KEYDOWN, VK_ESCAPE, 0);
                       PostMessageW(sheet, WM_COMMAND, IDCANCEL, 0); },
      [](HWND sheet) { PostMessageW(sheet, WM_CLOSE, 0, 0); },
  };
  harness::WriteSettings("TalvoPD(MPI)", Settings("127.0.0.1", "1"));
  for (const auto& way_out : leave) {
    EXPECT_EQ(Run("DllMPIEntryFkt",
                  [&](HWND sheet) {
                    SetText(sheet, IDC_PROP_ADDRESS, "10.9.9.9");
                    Click(sheet, IDC_TCPIP_FAST_ACK);
                    way_out(sheet);
                  }),
              1);
    EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), "127.0.0.1");
    EXPECT_EQ(Stored("TalvoPD(MPI)", "FastAck"), "1");
  }
}

// Settings the sheet cannot read: the message, nothing stored, the sheet closes, the host lives on.
TEST_F(PropertySheet, UnreadableSettingsCloseTheSheetAndKeepTheHostAlive) {
  // 80 characters: the sheet stores this address on OK but cannot read it back later.
  const std::string long_address(80, 'x');
  harness::WriteSettings("TalvoPD(MPI)", Settings("127.0.0.1", "1"));
  EXPECT_EQ(Run("DllMPIEntryFkt",
                [&](HWND sheet) {
                  SetText(sheet, IDC_PROP_ADDRESS, long_address);  // OK stores it; it cannot be read back
                  Click(sheet, IDOK);
                }),
            1);
  EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), long_address);

  // No bot thread here. The entry must show its message, return 1 by itself and leave the stored
  // value untouched.
  auto entry = reinterpret_cast<int(__stdcall*)()>(driver()->Proc("DllMPIEntryFkt"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(), 1);
  ASSERT_TRUE(boxes().WaitFor(1));
  EXPECT_EQ(boxes().Boxes()[0].text, ui::RegistryMessage());
  EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), long_address) << "nothing was stored";

  // With the whole tree deleted, the address reads as missing and the same message appears.
  harness::DeleteSinecTree();  // the driver is not registered at all
  EXPECT_EQ(entry(), 1);
  ASSERT_TRUE(boxes().WaitFor(2));
  EXPECT_EQ(boxes().Boxes()[1].text, ui::RegistryMessage());
  EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), "<missing>");
}

// "查找本地的模块" opens the device list; "选择设备" puts the module's address into the page.
TEST_F(PropertySheet, TheDeviceListFillsTheAddressAndOnlyOkStoresIt) {
  modsim::RemoteSimulator sim(TALVO_MODSIM_PROGRAM);
  modsim::ModuleIdentity module;
  module.name = "Gateway-7";
  module.mac = {0x00, 0x1A, 0x2B, 0x00, 0x02, 0x07};
  module.address = {127, 0, 0, 7};
  module.mode = 0x22;
  sim.AddModule(module);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  // First Cancel, then OK, each starting from freshly written settings.
  for (const bool ok : {false, true}) {
    harness::WriteSettings("TalvoPD(MPI)", Settings("127.0.0.1", "1"));
    std::string shown;
    EXPECT_EQ(Run("DllMPIEntryFkt",
                  [&](HWND sheet) {
                    // The sheet's thread is used to find the device list dialog it owns.
                    const DWORD thread = GetWindowThreadProcessId(sheet, nullptr);
                    SetText(sheet, IDC_PROP_TIMEOUT, "777");  // typed, then replaced by the field
                    // The command is posted to the page that holds the find button, with the
                    // button as lParam, so the bot thread can go on and wait for the list while
                    // the page opens it.
                    PostMessageW(GetParent(Control(sheet, IDC_PROP_FIND)), WM_COMMAND, IDC_PROP_FIND,
                                 reinterpret_cast<LPARAM>(Control(sheet, IDC_PROP_FIND)));
                    HWND list = uibot::WaitDialog(thread, ui::ListTitle());
                    if (list == nullptr) return;
                    HWND rows = GetDlgItem(list, IDC_LIST_DEVICES);
                    // Waits up to 5 s for exactly one row, the simulated module.
                    uibot::WaitUntil([&] { return uibot::RowCount(rows) == 1; }, 5000);
                    uibot::ClickRow(rows, 0);
                    uibot::WaitUntil([&] { return uibot::IsEnabled(list, IDC_LIST_SELECT); }, 3000);
                    uibot::Click(list, IDC_LIST_SELECT);
                    uibot::WaitGone(list, 3000);
                    shown = Read(sheet).address;
                    EXPECT_EQ(Read(sheet).timeout, "10000");
                    Click(sheet, ok ? IDOK : IDCANCEL);
                  }),
              1);
    EXPECT_EQ(shown, "127.0.0.7");
    EXPECT_EQ(Stored("TalvoPD(MPI)", "TCP_ADDR"), ok ? "127.0.0.7" : "127.0.0.1");
  }
  sim.Stop();
}

// A viewer's title names the file, with or without its extension: "TalvoPDNhlp" is not "TalvoPDNhlp_en".
bool ShowsFile(const std::string& title, const std::string& stem) {
  // Tries every occurrence of the stem. One counts when it ends the title or is followed by
  // anything but '_'. In "TalvoPDNhlp_en.txt - Editor" the stem "TalvoPDNhlp" is followed by '_'
  // and fails, while "TalvoPDNhlp_en" is followed by '.' and matches.
  for (size_t at = title.find(stem); at != std::string::npos; at = title.find(stem, at + 1)) {
    const size_t next = at + stem.size();
    if (next == title.size() || title[next] != '_') return true;
  }
  return false;
}

TEST_F(PropertySheet, VersionOpensTheHelpFileOfTheSystemDirectory) {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  // The help file of the user's language; the other one lies beside it, as the setup installs both.
  const std::wstring help = std::wstring(system) + L"\\" + ui::HelpFile();
  // The help file of the other language, copied too, so a viewer showing the wrong file can be
  // told apart.
  const wchar_t* other_file = ui::Chinese() ? L"TalvoPDNhlp_en.txt" : L"TalvoPDNhlp.txt";
  const std::wstring other = std::wstring(system) + L"\\" + other_file;
  ASSERT_TRUE(CopyFileW(ui::HelpFile(), help.c_str(), FALSE)) << "the build ships the help file";
  ASSERT_TRUE(CopyFileW(other_file, other.c_str(), FALSE)) << "the build ships both help files";
  // Windows opens text files with its editor; a fresh Wine prefix lacks that association.
  HKEY txt = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.txt", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &txt, nullptr),
            ERROR_SUCCESS);
  // The length 8 covers the seven characters of "txtfile" plus its terminator.
  RegSetValueExA(txt, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("txtfile"), 8);
  RegCloseKey(txt);
  harness::WriteSettings("TalvoPD(MPI)", Settings("127.0.0.1", "1"));
  HWND viewer = nullptr;
  EXPECT_EQ(Run("DllMPIEntryFkt",
                [&](HWND sheet) {
                  Click(sheet, IDC_ENTRY_VERSION);
                  // The viewer belongs to another process, hence any_process. It gets 15 s to
                  // start.
                  viewer = WaitWindow([](HWND h) { return ShowsFile(Text(h), ui::Chinese() ? "TalvoPDNhlp" : "TalvoPDNhlp_en"); },
                                      15000, true);
                  Click(sheet, IDCANCEL);
                }),
            1);
  ASSERT_NE(viewer, nullptr) << "a window shows the help file";
  // Closes the viewer, which outlives the sheet.
  PostMessageW(viewer, WM_CLOSE, 0, 0);
}

}  // namespace
