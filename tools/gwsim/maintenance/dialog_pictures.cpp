// dialog_pictures: opens every dialog of the driver with simulated modules answering, and saves
// each as a bitmap: property-sheet-communication, property-sheet-tcpip, device-list, set-ip,
// parameters-s7, parameters-ethernet, diagnosis. The dialogs speak the language of Windows' UI;
// on any but a Chinese one the names end in "-en".
// Runs inside the test sandbox (scripts/render-dialogs.sh), which turns the bitmaps into PNGs.
//
//   dialog_pictures OUTPUT_DIRECTORY [MODSIM]
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <thread>

#include "resources/property_sheet_ids.h"
#include "runtime/build_traits.h"
#include "resources/resource_ids.h"
#include "tools/gwsim/maintenance/remote_control.h"
#include "tools/gwsim/maintenance/ui_bot.h"

namespace {

// Builds a module identity whose MAC ends in serial_low and whose address is 127.0.0.address_low;
// for example, 0x02 and 2 give 00:1A:2B:00:01:02 at 127.0.0.2.
modsim::ModuleIdentity Module(const char* name, uint8_t serial_low, uint8_t address_low, uint8_t mode) {
  modsim::ModuleIdentity m;
  m.name = name;
  m.mac = {0x00, 0x1A, 0x2B, 0x00, 0x01, serial_low};
  m.address = {127, 0, 0, address_low};
  m.mode = mode;
  return m;
}

// The dialogs are localised by the primary UI language, so titles to wait for and file names must
// follow the same test.
bool ChineseWindows() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE; }
const char* Title(const char* zh, const char* en) { return ChineseWindows() ? zh : en; }

class Pictures {
 public:
  Pictures(DWORD thread, std::string directory) : thread_(thread), directory_(std::move(directory)) {}

  // Writes DIRECTORY/NAME.bmp on a Chinese UI and DIRECTORY/NAME-en.bmp otherwise; for example,
  // "out" and "set-ip" on English give out/set-ip-en.bmp. A failure clears ok_ for good, so one
  // bad picture makes the exit code 1.
  bool Save(HWND window, const char* name) {
    const std::string path = directory_ + "/" + name + (ChineseWindows() ? "" : "-en") + ".bmp";
    const bool saved = uibot::SaveWindowBitmap(window, path);
    std::printf("%s %s\n", saved ? "saved" : "FAILED", path.c_str());
    ok_ = ok_ && saved;
    return saved;
  }

  // Selects the module's row in the list and opens a maintenance dialog with `button`.
  HWND Open(HWND list, int button, const char* title) {
    HWND rows = GetDlgItem(list, IDC_LIST_DEVICES);
    // Two rows are expected because main adds exactly two modules; before both searches are
    // answered, row 0 could be a different module.
    if (!uibot::WaitUntil([&] { return uibot::RowCount(rows) == 2; }, 5000)) return Fail("no modules listed");
    uibot::ClickRow(rows, 0);
    // The button stays disabled until the selection is registered, so clicking it earlier would do
    // nothing.
    if (!uibot::WaitUntil([&] { return uibot::IsEnabled(list, button); }, 3000))
      return Fail("row not selected");
    uibot::Click(list, button);
    // Dialogs are looked up by title among windows of the thread running the driver's modal loop,
    // which is the main thread, not this bot thread.
    HWND dialog = uibot::WaitDialog(thread_, title);
    // Fail returns nullptr, so every failure path here yields a null dialog that callers test with
    // if.
    return dialog != nullptr ? dialog : Fail(title);
  }

  // Records a failure without aborting, so the remaining dialogs are still tried and pictured.
  HWND Fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    ok_ = false;
    return nullptr;
  }

  // Waiting until the window is gone keeps the next Open from finding this dialog, or the list
  // from being covered when it is pictured.
  void Close(HWND dialog) {
    uibot::Escape(dialog);
    uibot::WaitGone(dialog);
  }

  void Run(HWND list) {
    HWND rows = GetDlgItem(list, IDC_LIST_DEVICES);
    if (!uibot::WaitUntil([&] { return uibot::RowCount(rows) == 2; }, 5000)) {
      Fail("no modules listed");
      return;
    }
    uibot::ClickRow(rows, 0);
    uibot::WaitUntil([&] { return uibot::IsEnabled(list, IDC_LIST_SELECT); }, 3000);
    // The device list is pictured with row 0 selected, so the selection-dependent buttons appear
    // enabled.
    Save(list, "device-list");

    if (HWND setting = Open(list, IDC_LIST_PARAMETERS, Title("参数设置", "Parameters"))) {
      // The download button is taken as the sign that the module's parameters have been read into
      // the dialog.
      uibot::WaitUntil([&] { return uibot::IsEnabled(setting, IDC_SETTING_DOWNLOAD); }, 3000);
      Save(setting, "parameters-s7");
      // Tab 1 is the Ethernet page; the wait checks the page holding the IP address field, not the
      // field itself, because the page is what becomes visible.
      uibot::SelectTab(uibot::FindItem(setting, IDC_SETTING_TABS), 1);
      uibot::WaitUntil(
          [&] { return IsWindowVisible(GetParent(uibot::FindItem(setting, IDC_IP_ADDRESS))) != 0; }, 2000);
      Save(setting, "parameters-ethernet");
      Close(setting);
    }
    if (HWND set_ip = Open(list, IDC_LIST_SET_IP, Title("设置模块的IP地址", "Set the Module's IP Address"))) {
      Save(set_ip, "set-ip");
      Close(set_ip);
    }
    if (HWND diagnose = Open(list, IDC_LIST_DIAGNOSE, Title("运行诊断", "Diagnostics"))) {
      // The total counter stays empty until the diagnosis reply is shown, so the picture would
      // otherwise show a blank dialog.
      uibot::WaitUntil([&] { return !uibot::ItemText(diagnose, IDC_DIAG_TOTAL).empty(); }, 3000);
      Save(diagnose, "diagnosis");
      Close(diagnose);
    }
  }

  bool ok() const { return ok_; }

 private:
  DWORD thread_;
  std::string directory_;
  bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dialog_pictures OUTPUT_DIRECTORY [MODSIM]\n");
    return 2;
  }
  // argv[2], if given, names the modsim program to run; otherwise the build's default is used.
  modsim::RemoteSimulator simulator(argc > 2 ? argv[2] : TALVO_MODSIM_PROGRAM);
  simulator.AddModule(Module("TalvoGW-MPI", 0x02, 2, 0x22));
  simulator.AddModule(Module("TalvoGW-PPI", 0x03, 3, 0x11));
  std::string error;
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "dialog_pictures: %s\n", error.c_str());
    return 1;
  }
  // Gives module 0 a fault code so the diagnosis picture shows a fault.
  simulator.SetFault(0, 0x1A);

  HMODULE driver = LoadLibraryA(TALVO_DLL_FILE);
  // The device list entry point is called as a parameterless stdcall function; a missing DLL or
  // export ends the run with 1.
  const auto open_list =
      driver != nullptr ? reinterpret_cast<int(__stdcall*)()>(GetProcAddress(driver, "TalvoOpenDeviceList"))
                        : nullptr;
  if (open_list == nullptr) {
    std::fprintf(stderr, "dialog_pictures: cannot load %s\n", TALVO_DLL_FILE);
    return 1;
  }
  const DWORD thread = GetCurrentThreadId();
  Pictures pictures(thread, argv[1]);

  // The property sheet of TalvoPD(MPI), with settings as a user would have them.
  const auto open_sheet = reinterpret_cast<int(__stdcall*)()>(GetProcAddress(driver, "DllMPIEntryFkt"));
  HKEY key = nullptr;
  // The registry values must be written before the sheet opens, because the sheet reads them when
  // it initialises.
  if (open_sheet != nullptr &&
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(traits::kSinecRoot) + "LogDevices\\TalvoPD(MPI)").c_str(), 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    for (const auto& [name, text] : {std::pair<const char*, const char*>{"TCP_ADDR", "127.0.0.2"},
                                     {"TCP_PORT", "102"}, {"TCP_TIMEOUT", "10000"}, {"FastAck", "1"}}) {
      // The REG_SZ size counts the terminating NUL, as the registry API expects for strings.
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(strlen(text) + 1));
    }
    RegCloseKey(key);
    // open_sheet blocks in the driver's modal loop on this thread, so a second thread drives and
    // pictures the sheet. Escape ends the loop, letting open_sheet return and the join finish.
    std::thread sheet_bot([&] {
      HWND sheet = uibot::WaitDialog(thread, Title("属性", "Properties"));
      if (sheet == nullptr) {
        pictures.Fail("the property sheet did not appear");
        return;
      }
      pictures.Save(sheet, "property-sheet-communication");
      uibot::SelectTab(uibot::FindItem(sheet, IDC_ENTRY_TABS), 1);
      uibot::WaitUntil(
          [&] { return IsWindowVisible(GetParent(uibot::FindItem(sheet, IDC_TCPIP_FAST_ACK))) != 0; }, 2000);
      pictures.Save(sheet, "property-sheet-tcpip");
      uibot::Escape(sheet);
    });
    open_sheet();
    sheet_bot.join();
  } else {
    pictures.Fail("no property sheet");
  }

  // Same pattern as the property sheet: open_list blocks while the bot thread walks the list and
  // its dialogs, then closes the list with Escape.
  std::thread bot([&] {
    HWND list = uibot::WaitDialog(thread, Title("本地网络中的设备", "Modules on the Local Network"));
    if (list == nullptr) {
      pictures.Fail("the device list did not appear");
      return;
    }
    pictures.Run(list);
    uibot::Escape(list);
  });
  open_list();
  bot.join();
  FreeLibrary(driver);
  // The exit code is 0 only if every Save succeeded and no Fail was recorded.
  return pictures.ok() ? 0 : 1;
}
