// The maintenance dialogs driven as a user drives them: the device list opened through the
// driver's tool entry on the test thread, a bot on a second thread that reads and clicks, and
// simulated modules answering the datagrams from their own loopback addresses (a native modsim
// process, see remote_control.h). Runs inside the test sandbox only: a private network namespace
// with the broadcast route on lo.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource_ids.h"
#include "runtime/build_traits.h"
#include "tests/wine/harness.h"
#include "tests/wine/ui_texts.h"
#include "tools/gwsim/maintenance/remote_control.h"
#include "tools/gwsim/maintenance/ui_bot.h"
#include "tools/gwsim/net.h"

namespace {

using modsim::Bytes;
using uibot::Icon;

modsim::ModuleIdentity Identity(const char* name, uint8_t serial_low, uint8_t address_low, uint8_t mode) {
  modsim::ModuleIdentity m;
  m.name = name;
  // The last two MAC bytes form the serial number the list shows: 0x01 and 0x02 give 0x0102 = 258,
  // shown as "000258"; a low byte of 0x05 gives 261, "000261".
  m.mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, serial_low};
  m.address = {127, 0, 0, address_low};
  m.mode = mode;
  return m;
}

// Requests of one command that reached module `module` (on the port the command belongs to).
std::vector<modsim::Received> Requests(const std::vector<modsim::Received>& log, int module,
                                       uint8_t command) {
  std::vector<modsim::Received> found;
  for (const auto& r : log) {
    // The size check guards index 6, where the command letter of a request sits.
    if (r.module == module && r.bytes.size() > 6 && r.bytes[6] == command) found.push_back(r);
  }
  return found;
}

class MaintenanceDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver is loaded without a MessageBoxCatcher, so boxes stay open until the bot reads and
    // presses them.
    ASSERT_NE(driver_.module, nullptr) << "cannot load " << TALVO_DLL_FILE;
    // The device list's entry point; it runs modally on the calling thread and returns 1 when the
    // list closes.
    open_list_ = reinterpret_cast<harness::Driver::NoArgFn>(driver_.Proc("TalvoOpenDeviceList"));
    ASSERT_NE(open_list_, nullptr);
    // AddModule returns the module's number used by Requests and every other simulator call;
    // modules are added before Start.
    alpha_ = sim_.AddModule(Identity("Alpha-GW", 0x02, 2, 0x22));  // serial 000258
    beta_ = sim_.AddModule(Identity("Beta-GW", 0x03, 3, 0x33));    // serial 000259
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
  }

  // Runs the device list on this thread while `bot` drives it from another. Whatever the bot
  // leaves open afterwards (message boxes, dialogs) is closed, so the list always returns.
  void RunList(const std::function<void(HWND list)>& bot) {
    // The list and every dialog it opens run on this thread; the bot finds them by its id.
    const DWORD tid = GetCurrentThreadId();
    std::atomic<bool> returned{false};
    std::thread bot_thread([&] {
      HWND list = uibot::WaitDialog(tid, ui::ListTitle());
      if (list == nullptr) {
        ADD_FAILURE() << "the device list did not appear";
      } else {
        bot(list);
      }
      // Once the bot is done, whatever is still open is closed, one box or dialog per check, until
      // the list has returned; the comma operator runs CloseOne before rereading the flag. The
      // limit is 20 s.
      uibot::WaitUntil([&] { return returned || (CloseOne(tid), returned.load()); }, 20000);
    });
    // Blocks until the list closes.
    EXPECT_EQ(open_list_(), 1);
    returned = true;
    bot_thread.join();
  }

  // Presses OK on a message box, or else closes the innermost dialog of the thread.
  static void CloseOne(DWORD tid) {
    // A time-out of 0 only checks for a box already shown.
    if (auto box = uibot::WaitMessageBox(tid, 0)) {
      uibot::PressOk(*box);
      return;
    }
    // The child dialogs are tried before the list, so Escape reaches the innermost one first.
    for (const char* title : {ui::SettingTitle(), ui::DiagnoseTitle(), ui::SetIpTitle(), ui::ListTitle()}) {
      if (HWND h = uibot::FindDialog(tid, title)) {
        uibot::Escape(h);
        uibot::WaitGone(h, 1000);
        return;
      }
    }
  }

  static HWND List(HWND dialog) { return GetDlgItem(dialog, IDC_LIST_DEVICES); }

  // The row whose serial number column reads `serial`; -1 when there is none.
  static int RowOf(HWND dialog, const std::string& serial) {
    // Column 1 holds the serial number; the row count is read again each pass because answers keep
    // arriving.
    for (int row = 0; row < uibot::RowCount(List(dialog)); ++row) {
      if (uibot::Cell(List(dialog), row, 1) == serial) return row;
    }
    return -1;
  }

  // Waits for the module's row, clicks it and opens a maintenance dialog with `button`.
  HWND OpenFor(HWND list, const std::string& serial, int button, const std::string& title) {
    int row = -1;
    // The lambda stores the row it found, so row is set once the wait succeeds.
    if (!uibot::WaitUntil([&] { return (row = RowOf(list, serial)) >= 0; }, 5000)) return nullptr;
    uibot::ClickRow(List(list), row);
    // The buttons enable only after the list has handled the selection.
    if (!uibot::WaitUntil([&] { return uibot::IsEnabled(list, button); }, 3000)) return nullptr;
    uibot::Click(list, button);
    // The new dialog belongs to the list's thread.
    return uibot::WaitDialog(ThreadOf(list), title);
  }

  static DWORD ThreadOf(HWND window) { return GetWindowThreadProcessId(window, nullptr); }

  harness::Driver driver_;
  harness::Driver::NoArgFn open_list_ = nullptr;
  modsim::RemoteSimulator sim_{TALVO_MODSIM_PROGRAM};
  int alpha_ = -1;
  int beta_ = -1;
};

// True only when all four module buttons match `enabled`; a mix gives false.
bool ModuleButtonsEnabled(HWND list, bool enabled) {
  for (int id : {IDC_LIST_SELECT, IDC_LIST_PARAMETERS, IDC_LIST_SET_IP, IDC_LIST_DIAGNOSE}) {
    if (uibot::IsEnabled(list, id) != enabled) return false;
  }
  return true;
}

// ---- Device list -----------------------------------------------------------------------------

TEST_F(MaintenanceDialogs, DeviceListSortsRowsShowsEachSerialOnceAndButtonsFollowTheSelection) {
  // Beta answers first; Gamma, with Beta's serial number, second; Alpha last.
  sim_.Stop();
  // Gamma's serial low byte 0x03 equals Beta's, so both read "000259", but Gamma answers from
  // 127.0.0.4.
  const int gamma = sim_.AddModule(Identity("Gamma-GW", 0x03, 4, 0x11));
  std::string error;
  ASSERT_TRUE(sim_.Start(&error)) << error;
  // With no delay for Beta, 150 ms for Gamma and 300 ms for Alpha, the answers arrive in that
  // order.
  sim_.SetSearchDelay(gamma, std::chrono::milliseconds(150));
  sim_.SetSearchDelay(alpha_, std::chrono::milliseconds(300));

  RunList([&](HWND dialog) {
    HWND list = List(dialog);
    ASSERT_TRUE(uibot::WaitUntil([&] { return uibot::RowCount(list) >= 1; }, 3000));
    // Beta answered first, so it is the first row.
    EXPECT_EQ(uibot::Cell(list, 0, 0), "Beta-GW");
    EXPECT_TRUE(ModuleButtonsEnabled(dialog, false)) << "a record does not enable the buttons";
    EXPECT_TRUE(uibot::IsEnabled(dialog, IDC_LIST_SEARCH));
    // Every module heard the broadcast search.
    ASSERT_TRUE(sim_.WaitForLog(
        [&](const auto& log) {
          return !Requests(log, alpha_, 'g').empty() && !Requests(log, beta_, 'g').empty() &&
                 !Requests(log, gamma, 'g').empty();
        },
        2000));
    for (const auto& r : Requests(sim_.Log(), alpha_, 'g')) {
      EXPECT_TRUE(r.discovery);
      // A broadcast search carries the command letter at index 6, as Requests matches.
      EXPECT_EQ(r.bytes, (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x67, 0x00}));
    }
    // 600 ms is past the longest delay of 300 ms.
    Sleep(600);  // Gamma's and Alpha's answers are in
    ASSERT_EQ(uibot::RowCount(list), 2) << "Gamma repeats Beta's serial number and is not shown";

    // Alpha is the first row although it answered last. The mode column follows each module's mode
    // byte: 0x22 for Alpha, 0x33 for Beta.
    const std::vector<std::vector<std::string>> rows = {
        {"Alpha-GW", "000258", "2024-03-15", "1.2.0.3", "TLVO", ui::T("MPI从站", "MPI slave"),
         "00:1A:2B:00:01:02", "127.0.0.2"},
        {"Beta-GW", "000259", "2024-03-15", "1.2.0.3", "TLVO", ui::T("MPI主从站", "MPI master/slave"),
         "00:1A:2B:00:01:03", "127.0.0.3"},
    };
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 8; ++column) {
        EXPECT_EQ(uibot::Cell(list, row, column), rows[row][column]) << "row " << row << " column " << column;
      }
    }
    struct Column {
      const char* header;
      int width;
    };
    const Column chinese[] = {{"设备名称", 90}, {"序列号", 50},     {"出厂日期", 75}, {"固件版本", 60},
                              {"OEM标识", 55},  {"S7协议模式", 70}, {"MAC地址", 118}, {"IP地址", 100}};
    const Column english[] = {{"Device name", 86},  {"Serial no.", 62}, {"Production date", 100},
                              {"Firmware", 62},     {"OEM ID", 52},     {"S7 protocol mode", 108},
                              {"MAC address", 106}, {"IP address", 86}};
    const Column* columns = ui::Chinese() ? chinese : english;
    // The English widths are pixels at 96 DPI and grow with the display's resolution; the Chinese
    // ones are fixed pixels, as they always were.
    HDC dc = GetDC(list);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(list, dc);
    for (int i = 0; i < 8; ++i) {
      wchar_t text[64] = {};
      LVCOLUMNW column = {};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = text;
      column.cchTextMax = 64;
      SendMessageW(list, LVM_GETCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
      EXPECT_EQ(uibot::Utf8(text), columns[i].header);
      // For example, at 144 DPI the English "Device name" column is MulDiv(86, 144, 96) = 129
      // pixels wide.
      EXPECT_EQ(column.cx, ui::Chinese() ? columns[i].width : MulDiv(columns[i].width, dpi, 96))
          << columns[i].header;
      if (!ui::Chinese()) {
        // The header fits its column (the list pads a header by about 6 pixels on each side).
        const int needed =
            static_cast<int>(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text)));
        // 12 is the padding on both sides of the header.
        EXPECT_LE(needed + 12, column.cx) << columns[i].header;
      }
    }

    // The buttons follow the selection.
    uibot::ClickRow(list, 1);
    EXPECT_TRUE(uibot::WaitUntil([&] { return ModuleButtonsEnabled(dialog, true); }, 2000));
    EXPECT_EQ(uibot::SelectedRow(list), 1);
    // Row -1 clears the selection.
    uibot::ClickRow(list, -1);
    EXPECT_TRUE(uibot::WaitUntil([&] { return ModuleButtonsEnabled(dialog, false); }, 2000));
    EXPECT_EQ(uibot::SelectedRow(list), -1);

    // "重新查找" empties the list before the first answer arrives.
    uibot::ClickRow(list, 0);
    ASSERT_TRUE(uibot::WaitUntil([&] { return ModuleButtonsEnabled(dialog, true); }, 2000));
    // With every answer 700 ms late, the list can be checked right after the search goes out,
    // before any row can return.
    for (int m : {alpha_, beta_, gamma}) sim_.SetSearchDelay(m, std::chrono::milliseconds(700));
    sim_.ClearLog();
    ASSERT_TRUE(uibot::Click(dialog, IDC_LIST_SEARCH));
    ASSERT_TRUE(sim_.WaitForLog([&](const auto& log) { return !Requests(log, alpha_, 'g').empty(); }, 2000));
    // The search is logged but not answered yet, so an empty list shows the rows were removed when
    // the search started.
    EXPECT_EQ(uibot::RowCount(list), 0);
    EXPECT_TRUE(ModuleButtonsEnabled(dialog, false));
    EXPECT_TRUE(uibot::WaitUntil([&] { return uibot::RowCount(list) == 2; }, 3000));

    // "选择设备" hands the selected address to the page that asked and closes the list.
    uibot::ClickRow(list, RowOf(dialog, "000259"));
    ASSERT_TRUE(uibot::WaitUntil([&] { return ModuleButtonsEnabled(dialog, true); }, 2000));
    ASSERT_TRUE(uibot::Click(dialog, IDC_LIST_SELECT));
    EXPECT_TRUE(uibot::WaitGone(dialog));
    const auto picked = uibot::WaitMessageBox(ThreadOf(dialog));
    ASSERT_TRUE(picked.has_value());
    // The box on the list's thread shows the address of the selected row: Beta's 127.0.0.3.
    EXPECT_EQ(picked->text, "127.0.0.3");
    uibot::PressOk(*picked);
  });
}

// A module's name is text of the GBK code page, like every text the user sees: a Chinese name
// shows as its characters.
TEST_F(MaintenanceDialogs, DeviceListShowsAGbkModuleNameAsItsCharacters) {
  RunList([&](HWND dialog) {
    HWND list = List(dialog);
    ASSERT_TRUE(uibot::WaitUntil([&] { return uibot::RowCount(list) == 2; }, 3000));
    const auto searches = Requests(sim_.Log(), alpha_, 'g');
    ASSERT_FALSE(searches.empty());
    modsim::ModuleIdentity named = Identity("\xCD\xF8\xB9\xD8-GW", 0x05, 5, 0x44);  // "网关-GW"
    const Bytes record = modsim::ModuleResponder(named).ModuleRecord();
    ASSERT_TRUE(sim_.SendFrom("127.0.0.5", 0, searches.back().sender_port, record));
    ASSERT_TRUE(uibot::WaitUntil([&] { return RowOf(dialog, "000261") >= 0; }, 3000));
    EXPECT_EQ(uibot::Cell(list, RowOf(dialog, "000261"), 0), "网关-GW");
    // The mode byte 0x44 of this identity shows as "PROFIBUS".
    EXPECT_EQ(uibot::Cell(list, RowOf(dialog, "000261"), 5), "PROFIBUS");
  });
}

// ---- Set IP ----------------------------------------------------------------------------------

TEST_F(MaintenanceDialogs, SetIpRefusesAZeroAddressThenMovesTheModule) {
  RunList([&](HWND dialog) {
    const DWORD tid = ThreadOf(dialog);
    HWND set_ip = OpenFor(dialog, "000258", IDC_LIST_SET_IP, ui::SetIpTitle());
    ASSERT_NE(set_ip, nullptr);
    EXPECT_EQ(uibot::ItemText(set_ip, IDC_SETIP_SERIAL), "000258");
    // The dialog starts from fixed default values, not from the module's address 127.0.0.2.
    EXPECT_EQ(uibot::ItemText(set_ip, IDC_IP_ADDRESS), "192.168.1.188");
    EXPECT_EQ(uibot::ItemText(set_ip, IDC_IP_MASK), "255.255.255.0");
    EXPECT_EQ(uibot::ItemText(set_ip, IDC_IP_GATEWAY), "192.168.1.1");
    HWND focus = uibot::FocusOf(tid);
    // The focus may be in the address control or in one of its child fields.
    EXPECT_TRUE(focus == uibot::FindItem(set_ip, IDC_IP_ADDRESS) ||
                GetParent(focus) == uibot::FindItem(set_ip, IDC_IP_ADDRESS))
        << "the focus starts in the IP address";

    sim_.ClearLog();
    // An address whose first part is 0 is refused.
    uibot::SetIpAddress(uibot::FindItem(set_ip, IDC_IP_ADDRESS), 0, 1, 2, 3);
    ASSERT_TRUE(uibot::Click(set_ip, IDC_SETIP_SEND));
    auto refused = uibot::WaitMessageBox(tid);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->caption, ui::ErrorCaption());
    EXPECT_EQ(refused->text, ui::T("IP地址无效！", "Invalid IP address: it must not start with 0."));
    EXPECT_EQ(refused->icon, Icon::kError);
    uibot::PressOk(*refused);
    EXPECT_TRUE(IsWindowVisible(set_ip)) << "the dialog stays open";
    Sleep(300);
    EXPECT_TRUE(Requests(sim_.Log(), alpha_, 'P').empty()) << "nothing is sent";

    uibot::SetIpAddress(uibot::FindItem(set_ip, IDC_IP_ADDRESS), 127, 0, 0, 9);
    ASSERT_TRUE(uibot::Click(set_ip, IDC_SETIP_SEND));
    auto done = uibot::WaitMessageBox(tid);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->caption, ui::InfoCaption());
    EXPECT_EQ(done->text, ui::T("IP设置成功！", "The module's IP address was set."));
    EXPECT_EQ(done->icon, Icon::kInformation);
    uibot::PressOk(*done);
    EXPECT_TRUE(uibot::WaitGone(set_ip));
    const DWORD closed = GetTickCount();
    ASSERT_TRUE(sim_.WaitForLog([&](const auto& log) { return !Requests(log, alpha_, 'g').empty(); }, 3000));
    // At least 400 ms pass between the dialog closing and the list's next search.
    EXPECT_GE(GetTickCount() - closed, 400u) << "the list pauses before it searches again";
    // Broadcast to every module; only the one with the serial number answers.
    for (int m : {alpha_, beta_}) {
      const auto requests = Requests(sim_.Log(), m, 'P');
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(requests[0].discovery);
      EXPECT_EQ(requests[0].bytes,
                (Bytes{0x00, 0xFF, 0x00, 0x17, 0x00, 0x42, 0x50, 0x00, 0x00, 0x01, 0x02, 127,
                       0,    0,    9,    255,  255,  255,  0,    192,  168,  1,    1}));
    }
    // After the pause the list searches again and shows the module at its new address.
    EXPECT_TRUE(uibot::WaitUntil(
        [&] {
          const int row = RowOf(dialog, "000258");
          return row >= 0 && uibot::Cell(List(dialog), row, 7) == "127.0.0.9";
        },
        4000));
    EXPECT_EQ(sim_.maintenance_address(alpha_), "127.0.0.9");
  });
}

TEST_F(MaintenanceDialogs, SetIpWithTheInitialValuesAndASilentModuleFailsAfterTwoSeconds) {
  // Alpha ignores set-IP requests, so the dialog has to time out.
  sim_.SetSilence(alpha_, modsim::kSilentSetIp);
  RunList([&](HWND dialog) {
    const DWORD tid = ThreadOf(dialog);
    HWND set_ip = OpenFor(dialog, "000258", IDC_LIST_SET_IP, ui::SetIpTitle());
    ASSERT_NE(set_ip, nullptr);
    sim_.ClearLog();
    ASSERT_TRUE(uibot::Click(set_ip, IDC_SETIP_SEND));
    ASSERT_TRUE(sim_.WaitForLog([&](const auto& log) { return !Requests(log, alpha_, 'P').empty(); }, 2000));
    const DWORD sent = GetTickCount();
    EXPECT_EQ(Requests(sim_.Log(), alpha_, 'P')[0].bytes,
              (Bytes{0x00, 0xFF, 0x00, 0x17, 0x00, 0x42, 0x50, 0x00, 0x00, 0x01, 0x02, 0xC0,
                     0xA8, 0x01, 0xBC, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01}));
    auto failed = uibot::WaitMessageBox(tid, 5000);
    const DWORD waited = GetTickCount() - sent;
    ASSERT_TRUE(failed.has_value());
    // The window of 1.8 s to 3 s is measured from the logged request.
    EXPECT_GE(waited, 1800u);
    EXPECT_LE(waited, 3000u);
    EXPECT_EQ(failed->caption, ui::ErrorCaption());
    EXPECT_EQ(
        failed->text,
        ui::T("IP设置失败！\r\n请重新查找设备并重试。",
              "The module did not confirm the new IP address.\r\nSearch for the module again and retry."));
    EXPECT_EQ(failed->icon, Icon::kError);
    uibot::PressOk(*failed);
    EXPECT_TRUE(uibot::WaitGone(set_ip));
  });
}

// Any datagram that reaches the set-IP dialog ends it; only the true acknowledgement with the
// success message. Longer than the dialog's 64-byte buffer or shorter than a header, it still ends it.
TEST_F(MaintenanceDialogs, SetIpEndsOnAnyDatagramWithoutTheSuccessMessage) {
  sim_.SetSilence(alpha_, modsim::kSilentSetIp);
  // Each datagram differs from the eight-byte acknowledgement: one byte longer, 100 bytes, or
  // shorter than a header.
  const Bytes ack = {0xFF, 0x00, 0x00, 0x08, 0x00, 0x42, 0x50, 0x00};
  Bytes nine = ack;
  nine.push_back(0);
  const std::vector<Bytes> datagrams = {nine, Bytes(100, 0x5A), Bytes{0xFF, 0x00, 0x00}};
  RunList([&](HWND dialog) {
    const DWORD tid = ThreadOf(dialog);
    for (const Bytes& datagram : datagrams) {
      HWND set_ip = OpenFor(dialog, "000258", IDC_LIST_SET_IP, ui::SetIpTitle());
      ASSERT_NE(set_ip, nullptr);
      sim_.ClearLog();
      ASSERT_TRUE(uibot::Click(set_ip, IDC_SETIP_SEND));
      ASSERT_TRUE(
          sim_.WaitForLog([&](const auto& log) { return !Requests(log, alpha_, 'P').empty(); }, 2000));
      // Sent back to the port the dialog sent its request from.
      const uint16_t port = Requests(sim_.Log(), alpha_, 'P')[0].sender_port;
      EXPECT_TRUE(sim_.SendFrom("127.0.0.2", 0, port, datagram));
      EXPECT_TRUE(uibot::WaitGone(set_ip, 1500)) << datagram.size() << " bytes";
      // Neither a success nor a failure box follows.
      EXPECT_FALSE(uibot::WaitMessageBox(tid, 2500).has_value()) << datagram.size() << " bytes";
      // Time for the list's pause and search before the next round opens the dialog again.
      Sleep(600);  // the list's pause and search
    }
  });
}

// ---- Parameters ------------------------------------------------------------------------------

TEST_F(MaintenanceDialogs, ParametersReadRefuseOutOfRangeValuesAndDownload) {
  RunList([&](HWND dialog) {
    const DWORD tid = ThreadOf(dialog);
    sim_.ClearLog();
    HWND setting =
        OpenFor(dialog, "000258", IDC_LIST_PARAMETERS, std::string(ui::SettingTitle()) + " - IP=127.0.0.2");
    ASSERT_NE(setting, nullptr);
    // Download enables once the read has filled the pages.
    ASSERT_TRUE(uibot::WaitUntil([&] { return uibot::IsEnabled(setting, IDC_SETTING_DOWNLOAD); }, 3000));
    const auto reads = Requests(sim_.Log(), alpha_, 'R');
    ASSERT_EQ(reads.size(), 1u);
    // Not a broadcast: the read goes to the module's own address.
    EXPECT_FALSE(reads[0].discovery);
    EXPECT_EQ(reads[0].bytes, (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x52, 0x00}));
    // The simulator's read reply is the base of the expected download.
    const Bytes read_reply = sim_.Parameters(alpha_);

    // The read fills both pages.
    const std::pair<int, const char*> shown[] = {
        {IDC_S7_STATION, "3"},         {IDC_S7_HIGHEST, "31"},         {IDC_S7_RETRIES, "2"},
        {IDC_S7_GAP_FACTOR, "10"},     {IDC_S7_PORT, "102"},           {IDC_S7_TARGET_PLC, "2"},
        {IDC_IP_ADDRESS, "127.0.0.2"}, {IDC_IP_MASK, "255.255.255.0"}, {IDC_IP_GATEWAY, "127.0.0.1"},
    };
    for (const auto& [id, text] : shown) {
      EXPECT_EQ(uibot::ItemText(setting, id), text) << id;
      EXPECT_TRUE(uibot::IsEnabled(setting, id)) << id;
    }
    HWND modes = uibot::FindItem(setting, IDC_S7_MODE);
    // Index 1 of the combo is the mode byte 0x22.
    EXPECT_EQ(uibot::ComboSelection(modes), 1) << "0x22 is MPI从站";
    const char* items[] = {ui::T("PPI从站", "PPI slave"), ui::T("MPI从站", "MPI slave"),
                           ui::T("MPI主从站", "MPI master/slave"), traits::kFourthModeLabel};
    ASSERT_EQ(SendMessageW(modes, CB_GETCOUNT, 0, 0), 4);
    for (int i = 0; i < 4; ++i) {
      wchar_t text[64] = {};
      SendMessageW(modes, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
      EXPECT_EQ(uibot::Utf8(text), items[i]);
    }

    // A value outside its range names the range, takes the focus and sends nothing.
    const struct {
      int id;
      const char* typed;
      const char* range;
    } refused[] = {
        {IDC_S7_STATION, "127", ui::T("0 到 126", "from 0 to 126")},
        {IDC_S7_HIGHEST, "abc", ui::T("0 到 126", "from 0 to 126")},
        {IDC_S7_RETRIES, "9", ui::T("0 到 8", "from 0 to 8")},
        {IDC_S7_GAP_FACTOR, "0", ui::T("1 到 100", "from 1 to 100")},
        {IDC_S7_TARGET_PLC, "-1", ui::T("0 到 126", "from 0 to 126")},
    };
    // For each bad value, the box names the range and the focus returns to the field. The original
    // text is then restored, so the next case has only one bad field.
    for (const auto& c : refused) {
      const std::string before = uibot::ItemText(setting, c.id);
      uibot::SetItemText(setting, c.id, c.typed);
      ASSERT_TRUE(uibot::Click(setting, IDC_SETTING_DOWNLOAD));
      auto box = uibot::WaitMessageBox(tid);
      ASSERT_TRUE(box.has_value()) << c.typed;
      EXPECT_NE(box->text.find(c.range), std::string::npos) << box->text;
      EXPECT_EQ(box->caption, ui::ErrorCaption());
      EXPECT_EQ(box->icon, Icon::kError);
      uibot::PressOk(*box);
      EXPECT_TRUE(
          uibot::WaitUntil([&] { return uibot::FocusOf(tid) == uibot::FindItem(setting, c.id); }, 1000))
          << c.typed;
      uibot::SetItemText(setting, c.id, before);
    }
    Sleep(300);
    // No download request reached the module.
    EXPECT_TRUE(Requests(sim_.Log(), alpha_, 'B').empty()) << "nothing was sent";

    // The Ethernet page shows on its tab.
    HWND tabs = uibot::FindItem(setting, IDC_SETTING_TABS);
    // Tab 1 is the Ethernet page; a page's visibility is read from the parent of one of its
    // fields.
    uibot::SelectTab(tabs, 1);
    EXPECT_TRUE(uibot::WaitUntil(
        [&] {
          return IsWindowVisible(GetParent(uibot::FindItem(setting, IDC_IP_ADDRESS))) &&
                 !IsWindowVisible(GetParent(uibot::FindItem(setting, IDC_S7_STATION)));
        },
        2000));

    // Download: the edited fields over the block as read.
    uibot::SetItemText(setting, IDC_S7_STATION, "5");
    uibot::SetItemText(setting, IDC_S7_PORT, "502");
    SendMessageW(modes, CB_SETCURSEL, 3, 0);
    uibot::SetIpAddress(uibot::FindItem(setting, IDC_IP_GATEWAY), 127, 0, 0, 254);
    ASSERT_TRUE(uibot::Click(setting, IDC_SETTING_DOWNLOAD));
    auto done = uibot::WaitMessageBox(tid);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->caption, ui::InfoCaption());
    EXPECT_EQ(done->text, ui::T("参数下载成功！", "The parameters were downloaded to the module."));
    EXPECT_EQ(done->icon, Icon::kInformation);
    uibot::PressOk(*done);
    EXPECT_TRUE(uibot::WaitGone(setting));

    const auto writes = Requests(sim_.Log(), alpha_, 'B');
    ASSERT_EQ(writes.size(), 1u);
    // The download is the block as read with a new header and the edited bytes. The station is at
    // offset 8. Mode index 3 is written as 0x44 at offset 13. The gateway is at offsets 52 to 55.
    // The port 502 = 0x01F6 is at offsets 64 and 65, low byte first.
    Bytes expected = read_reply;
    const Bytes header = {0x00, 0xFF, 0x00, 0x64, 0x00, 0x42, 0x42, 0x00};
    std::copy(header.begin(), header.end(), expected.begin());
    expected[8] = 5;
    expected[13] = 0x44;
    expected[52] = 127, expected[53] = 0, expected[54] = 0, expected[55] = 254;
    expected[64] = 0xF6, expected[65] = 0x01;
    EXPECT_EQ(writes[0].bytes, expected);
  });
}

// The only acknowledgement a silent module's dialog receives is forged: from the maintenance port
// of another address, or from the module's address but another port. Neither counts.
TEST_F(MaintenanceDialogs, ParametersSilentModuleEndsTheDialogWithEachFailure) {
  const struct {
    unsigned silence;
    bool download;
    const char* message;
  } cases[] = {
      {modsim::kSilentRead, false,
       ui::T(
           "读取参数失败！\r\n如果设备和计算机不在同一网段请点击[设置IP]按钮，修改设备IP到同一网段。",
           "The module's parameters could not be read.\r\nIf the module and the PC are in different subnets, "
           "click [Set IP...] in the module list and move the module into the PC's subnet.")},
      {modsim::kSilentWrite, true,
       ui::T("参数下载失败！", "The module did not confirm the download of the parameters.")},
  };
  RunList([&](HWND dialog) {
    const DWORD tid = ThreadOf(dialog);
    for (const auto& c : cases) {
      sim_.SetSilence(alpha_, c.silence);
      sim_.ClearLog();
      // The read starts when the dialog opens: time from the click that opens it, since finding
      // the dialog may take a while on a busy machine.
      DWORD started = GetTickCount();
      HWND setting = OpenFor(dialog, "000258", IDC_LIST_PARAMETERS, ui::SettingTitle());
      ASSERT_NE(setting, nullptr) << c.message;
      if (c.download) {
        ASSERT_TRUE(uibot::WaitUntil([&] { return uibot::IsEnabled(setting, IDC_SETTING_DOWNLOAD); }, 3000));
        ASSERT_TRUE(uibot::Click(setting, IDC_SETTING_DOWNLOAD));
        // The read is already done, so the download's wait is timed from this click.
        started = GetTickCount();
        const auto reads = Requests(sim_.Log(), alpha_, 'R');
        ASSERT_EQ(reads.size(), 1u);
        const Bytes ack = {0xFF, 0x00, 0x00, 0x08, 0x00, 0x42, 0x42, 0x00};
        // Both forged acknowledgements go to the port the dialog read from, so neither may end the
        // wait as a success.
        EXPECT_TRUE(sim_.SendFrom("127.0.0.1", 25385, reads[0].sender_port, ack));
        EXPECT_TRUE(sim_.SendFrom("127.0.0.2", 0, reads[0].sender_port, ack));
      } else {
        // While the module is being read, only the S7TCP port and the protocol mode can be edited.
        for (int id : {IDC_S7_STATION, IDC_S7_HIGHEST, IDC_S7_RETRIES, IDC_S7_GAP_FACTOR, IDC_S7_TARGET_PLC,
                       IDC_IP_ADDRESS, IDC_IP_MASK, IDC_IP_GATEWAY, IDC_SETTING_DOWNLOAD})
          EXPECT_FALSE(uibot::IsEnabled(setting, id)) << id;
        EXPECT_TRUE(uibot::IsEnabled(setting, IDC_S7_PORT));
        EXPECT_TRUE(uibot::IsEnabled(setting, IDC_S7_MODE));
      }
      auto failed = uibot::WaitMessageBox(tid, 5000);
      ASSERT_TRUE(failed.has_value()) << c.message;
      // The dialog gives up after roughly two seconds.
      EXPECT_GE(GetTickCount() - started, 1700u);
      EXPECT_EQ(failed->caption, ui::ErrorCaption());
      EXPECT_EQ(failed->text, c.message);
      EXPECT_EQ(failed->icon, Icon::kError);
      // Download stays disabled after either failure.
      EXPECT_FALSE(uibot::IsEnabled(setting, IDC_SETTING_DOWNLOAD));
      uibot::PressOk(*failed);
      EXPECT_TRUE(uibot::WaitGone(setting));
    }
  });
}

// The close box asks the list to search at once, Escape does not; both end in the list's search
// after its pause.
TEST_F(MaintenanceDialogs, ParametersCloseBoxSearchesAgainAtOnce) {
  const struct {
    bool close_box;
    size_t searches;
  } cases[] = {{true, 2}, {false, 1}};
  RunList([&](HWND dialog) {
    for (const auto& c : cases) {
      HWND setting = OpenFor(dialog, "000258", IDC_LIST_PARAMETERS, ui::SettingTitle());
      ASSERT_NE(setting, nullptr);
      ASSERT_TRUE(uibot::WaitUntil([&] { return uibot::IsEnabled(setting, IDC_SETTING_DOWNLOAD); }, 3000));
      sim_.ClearLog();
      if (c.close_box) {
        uibot::CloseBox(setting);
      } else {
        uibot::Escape(setting);
      }
      EXPECT_TRUE(uibot::WaitGone(setting));
      // 1200 ms is long enough for the list's pause and search, so the close box's extra search is
      // counted too.
      Sleep(1200);
      EXPECT_EQ(Requests(sim_.Log(), alpha_, 'g').size(), c.searches)
          << (c.close_box ? "close box" : "Escape");
    }
  });
}

// ---- Diagnosis -------------------------------------------------------------------------------

const int kDiagnosisFields[] = {IDC_DIAG_MODE,          IDC_DIAG_BUS_STATE,     IDC_DIAG_BAUD_DETECTION,
                                IDC_DIAG_BAUD_RATE,     IDC_DIAG_MASTERS,       IDC_DIAG_SLAVES,
                                IDC_DIAG_TOTAL,         IDC_DIAG_CORRECT,       IDC_DIAG_ERRORS,
                                IDC_DIAG_S7TCP_CLIENTS, IDC_DIAG_TALVO_CLIENTS, IDC_DIAG_MODBUS_CLIENTS,
                                IDC_DIAG_UPTIME,        IDC_DIAG_FAULT};

std::vector<std::string> DiagnosisFields(HWND dialog) {
  std::vector<std::string> texts;
  // The texts come in the order of kDiagnosisFields.
  for (int id : kDiagnosisFields) texts.push_back(uibot::ItemText(dialog, id));
  return texts;
}

TEST_F(MaintenanceDialogs, DiagnosisShowsEachRecordAtMostOnceASecond) {
  // The fault code 0x1A is expected to show in hexadecimal as "1A".
  sim_.SetFault(alpha_, 0x1A);
  RunList([&](HWND dialog) {
    HWND diagnose =
        OpenFor(dialog, "000258", IDC_LIST_DIAGNOSE, std::string(ui::DiagnoseTitle()) + " - IP=127.0.0.2");
    ASSERT_NE(diagnose, nullptr);
    const DWORD shown = GetTickCount();
    // Watch the total for 4.5 s and note when it changes.
    std::vector<std::pair<DWORD, std::string>> changes;
    std::string last = uibot::ItemText(diagnose, IDC_DIAG_TOTAL);
    EXPECT_EQ(last, "") << "nothing is shown before the first record";
    std::vector<std::string> first_record;
    // Samples the total every 20 ms for 4.5 s.
    while (GetTickCount() - shown < 4500) {
      const std::string now = uibot::ItemText(diagnose, IDC_DIAG_TOTAL);
      if (now != last) {
        changes.emplace_back(GetTickCount() - shown, now);
        if (first_record.empty()) first_record = DiagnosisFields(diagnose);
        last = now;
      }
      Sleep(20);
    }
    // With the first record after about a second and the rest about a second apart, 4.5 s gives 3
    // to 5 changes.
    ASSERT_GE(changes.size(), 3u);
    EXPECT_LE(changes.size(), 5u);
    EXPECT_GE(changes[0].first, 800u) << "the first request goes out a second after the dialog shows";
    for (size_t i = 1; i < changes.size(); ++i) {
      EXPECT_GE(changes[i].first - changes[i - 1].first, 700u) << "change " << i;
    }
    // Each request moves the module's total by 3: the dialog shows the records in order.
    for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(changes[i].second, std::to_string(1003 + 3 * i));
    const std::vector<std::string> expected = {ui::T("MPI从站", "MPI slave"),
                                               ui::T("运行", "Running"),
                                               ui::T("完成", "Done"),
                                               "187500 bps",
                                               "2 ",
                                               "3 4 ",
                                               "1003",
                                               "992",
                                               "11",
                                               "1",
                                               "2",
                                               "0",
                                               ui::T("1 天 01:01", "1 d 01:01"),
                                               "1A"};
    EXPECT_EQ(first_record, expected);
    // Every record went to the module's maintenance port.
    for (const auto& r : Requests(sim_.Log(), alpha_, 'D')) {
      EXPECT_FALSE(r.discovery);
      EXPECT_EQ(r.bytes, (Bytes{0x00, 0xFF, 0x00, 0x08, 0x00, 0x42, 0x44, 0x00}));
    }
    ASSERT_TRUE(uibot::Click(diagnose, IDC_DIAG_CLOSE));
    EXPECT_TRUE(uibot::WaitGone(diagnose));
  });
}

TEST_F(MaintenanceDialogs, DiagnosisIgnoresMalformedRecordsAndOtherSenders) {
  sim_.SetFault(alpha_, 0x1A);
  RunList([&](HWND dialog) {
    HWND diagnose = OpenFor(dialog, "000258", IDC_LIST_DIAGNOSE, ui::DiagnoseTitle());
    ASSERT_NE(diagnose, nullptr);
    ASSERT_TRUE(uibot::WaitUntil([&] { return !uibot::ItemText(diagnose, IDC_DIAG_TOTAL).empty(); }, 3000));

    // Records whose length field disagrees with their size change nothing.
    sim_.SetMalformedDiagnosis(alpha_, true);
    // A good record sent before the switch may still arrive; the snapshot is taken after it.
    Sleep(1100);  // a good record may still have been on its way
    const std::vector<std::string> before = DiagnosisFields(diagnose);
    const size_t sent = sim_.DiagnosisRecordsSent(alpha_).size();
    Sleep(2200);
    // At least two malformed records were sent while the fields stayed the same.
    EXPECT_GE(sim_.DiagnosisRecordsSent(alpha_).size(), sent + 2);
    EXPECT_EQ(DiagnosisFields(diagnose), before);

    // Good records from anyone but the module's maintenance port change nothing either.
    sim_.SetMalformedDiagnosis(alpha_, false);
    // Alpha's own records stop, so only the forged ones reach the dialog.
    sim_.SetSilence(alpha_, modsim::kSilentDiagnosis);
    const auto requests = Requests(sim_.Log(), alpha_, 'D');
    ASSERT_FALSE(requests.empty());
    // The dialog's receiving port is the one its last request came from.
    const uint16_t dialog_port = requests.back().sender_port;
    modsim::ModuleResponder forger(modsim::ModuleIdentity{});
    // The total 777777 and the fault code 0xBAD would stand out in the fields if a forged record
    // were shown.
    forger.diagnosis().total_requests = 777777;
    forger.diagnosis().fault_code = 0xBAD;
    const Bytes forged_record = forger.DiagnosisRecord();
    const struct {
      const char* address;
      uint16_t port;
    } senders[] = {{"127.0.0.1", 25385}, {"127.0.0.5", 25385}, {"127.0.0.2", 0}};
    // Each sender sends the record three times, 300 ms apart.
    for (const auto& from : senders) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sim_.SendFrom(from.address, from.port, dialog_port, forged_record)) << from.address;
        Sleep(300);
      }
    }
    EXPECT_EQ(DiagnosisFields(diagnose), before);

    // The module's own records still show.
    sim_.SetSilence(alpha_, modsim::kAnswerAll);
    // Once Alpha answers again, its records replace the snapshot.
    EXPECT_TRUE(uibot::WaitUntil([&] { return DiagnosisFields(diagnose) != before; }, 3000));
    EXPECT_EQ(uibot::ItemText(diagnose, IDC_DIAG_FAULT), "1A");
  });
}

// ---- Diagnosis exports -----------------------------------------------------------------------

TEST_F(MaintenanceDialogs, DiagnosisExportsPointToTheDeviceListAndReturnOne) {
  for (const char* name : {"DllMPIDiagFkt", "DllPPIDiagFkt", "DllDPDiagFkt"}) {
    const auto fn = reinterpret_cast<harness::Driver::DiagFn>(driver_.Proc(name));
    ASSERT_NE(fn, nullptr) << name;
    const DWORD tid = GetCurrentThreadId();
    std::optional<uibot::MessageBoxSeen> box;
    // The export shows a box and does not return until it is pressed, so the bot waits for it on
    // another thread.
    std::thread bot([&] {
      box = uibot::WaitMessageBox(tid);
      if (box) uibot::PressOk(*box);
    });
    // Each export returns 1 once the box is pressed.
    EXPECT_EQ(fn(7, 8, 9), 1) << name;
    bot.join();
    ASSERT_TRUE(box.has_value()) << name;
    EXPECT_EQ(box->caption, traits::kModuleName);
    EXPECT_EQ(box->text,
              ui::T("请运行TalvoPD  软件诊断.",
                    "For the diagnosis of a gateway module, open the TalvoPD properties, click \"Find "
                    "Modules...\", select the module and click \"Diagnostics...\". The command-line "
                    "check: scpcli doctor."));
    EXPECT_EQ(box->icon, Icon::kNone);
    // The box has one button.
    EXPECT_EQ(box->buttons, 1);
  }
  Sleep(200);
  // Nothing reached the simulated modules, since no device list was opened.
  EXPECT_TRUE(sim_.Log().empty()) << "no datagram is sent";
}

}  // namespace
