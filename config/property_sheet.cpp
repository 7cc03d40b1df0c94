#include "config/property_sheet.h"

#include <shellapi.h>

#include "config/core/settings_rules.h"
#include "config/settings.h"
#include "runtime/text.h"
#include "resources/property_sheet_ids.h"
#include "resources/string_ids.h"

namespace {

// Each edit box takes at most this many characters; the settings key can store them all, though
// only 79 read back.
constexpr size_t kFieldLimit = 200;

int RunSheet(const char* kind) {
  CDlg_Entry sheet;
  sheet.kind = kind;
  sheet.DoModal();
  return 1;
}

}  // namespace

CDlg_Prop::CDlg_Prop() : CDialog(IDD_PROP_PAGE) {}

BOOL CDlg_Prop::OnInitDialog() {
  CDialog::OnInitDialog();
  static const char* const kNames[] = {"TCP_ADDR", "TCP_TIMEOUT", "TCP_PORT"};
  std::string values[3];
  loaded = ReadSettingsTexts(SelectKind(kind.c_str()), kNames, values, 3);
  // The registry holds ANSI text; the page shows and edits it as UTF-8.
  if (loaded) {
    address_ = AnsiToUtf8(values[0]);
    timeout_ = AnsiToUtf8(values[1]);
    port_ = AnsiToUtf8(values[2]);
  }
  UpdateData(false);
  return TRUE;
}

void CDlg_Prop::DoDataExchange(CDataExchange& dx) {
  dx.Text(IDC_PROP_ADDRESS, address_, kFieldLimit);
  dx.Text(IDC_PROP_PORT, port_, kFieldLimit);
  dx.Text(IDC_PROP_TIMEOUT, timeout_, kFieldLimit);
}

bool CDlg_Prop::OnCommand(int id, int code, HWND control) {
  if (id != IDC_PROP_FIND) return false;
  CDlg_RubexList list;
  list.SetTarget(this);
  list.DoModal();
  // Whatever the list did, the page shows its fields again: a picked address at once, and text
  // typed since the page was filled gives way to the fields.
  UpdateData(false);
  return true;
}

CDlg_TcpIp::CDlg_TcpIp() : CDialog(IDD_TCPIP_PAGE) {}

BOOL CDlg_TcpIp::OnInitDialog() {
  CDialog::OnInitDialog();
  static const char* const kNames[] = {"FastAck"};
  std::string value;
  loaded = ReadSettingsTexts(SelectKind(kind.c_str()), kNames, &value, 1);
  fast_ack = loaded && value == "1" ? 1 : 0;
  UpdateData(false);
  return TRUE;
}

CDlg_Entry::CDlg_Entry() : CDialog(IDD_ENTRY) {}

BOOL CDlg_Entry::OnInitDialog() {
  CDialog::OnInitDialog();
  SetTitle(FormatUiText(IDS_SHEET_TITLE, LogicalDeviceName(SelectKind(kind.c_str()))));
  pages_.Attach(Item(IDC_ENTRY_TABS));
  pages_.InsertTab(IDS_TAB_COMMUNICATION);
  pages_.InsertTab(IDS_TAB_TCPIP);
  communication_.kind = kind;
  pages_.AddPage(communication_);
  // Settings that cannot be read were reported by the page; the sheet closes without storing
  // anything, and the host goes on.
  if (!communication_.loaded) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  tcpip_.kind = kind;
  pages_.AddPage(tcpip_);
  if (!tcpip_.loaded) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  pages_.Layout();
  pages_.Select(0);
  return TRUE;
}

bool CDlg_Entry::OnCommand(int id, int code, HWND control) {
  if (id != IDC_ENTRY_VERSION) return false;
  OpenHelp();
  return true;
}

bool CDlg_Entry::OnNotify(const NMHDR& header, LRESULT& result) {
  if (header.idFrom != IDC_ENTRY_TABS || header.code != TCN_SELCHANGE) return false;
  pages_.OnSelectionChange();
  result = 0;
  return true;
}

void CDlg_Entry::OnOK() {
  communication_.UpdateData(true);
  tcpip_.UpdateData(true);
  UpdateData(true);
  const bool stored =
      WriteSettingsTexts(SelectKind(kind.c_str()), Utf8ToAnsi(communication_.address()),
                         Utf8ToAnsi(communication_.port()), Utf8ToAnsi(communication_.timeout()), tcpip_.fast_ack == 1);
  EndDialog(stored ? IDOK : IDCANCEL);
}

void CDlg_Entry::OpenHelp() {
  wchar_t path[MAX_PATH + 32] = {};
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  // The help file of the user's language, beside the system's DLLs.
  const std::wstring name = Utf8ToWide(LoadUiText(IDS_HELP_FILE));
  if (n + name.size() >= sizeof path / sizeof path[0]) return;
  wcscat(path, name.c_str());
  ShellExecuteW(hwnd(), L"open", path, nullptr, nullptr, SW_SHOW);
}

// The host's configuration tool opens the properties of a logical device through these. They
// read no arguments; whatever the user did, they return 1.
extern "C" int __stdcall DllMPIEntryFkt() { return RunSheet("MPI"); }
extern "C" int __stdcall DllPPIEntryFkt() { return RunSheet("PPI"); }
extern "C" int __stdcall DllDPEntryFkt() { return RunSheet("PROFIBUS"); }
