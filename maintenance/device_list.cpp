#include "maintenance/device_list.h"

#include <algorithm>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"
#include "maintenance/diagnose.h"
#include "maintenance/mode_label.h"
#include "maintenance/set_ip.h"
#include "maintenance/setting.h"
#include "resources/resource_ids.h"
#include "resources/string_ids.h"
#include "runtime/text.h"

namespace {

// Pixels of a column at the display's `dpi`, from the table of the user's language. A table that
// ends with the resolution its widths were set at is scaled to this one; a table without it holds
// fixed pixels.
int ColumnWidth(int column, int dpi) {
  unsigned long size = 0;
  const auto* widths = static_cast<const WORD*>(FindUiResource(RT_RCDATA, IDR_COLUMN_WIDTHS, &size));
  if (widths == nullptr || size < (column + 1) * sizeof(WORD)) return 100;
  const unsigned long count = size / sizeof(WORD);
  if (count > CDlg_RubexList::kColumnCount && widths[CDlg_RubexList::kColumnCount] != 0 && dpi > 0)
    return MulDiv(widths[column], dpi, widths[CDlg_RubexList::kColumnCount]);
  return widths[column];
}

int DisplayDpi(HWND window) {
  HDC dc = GetDC(window);
  const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc != nullptr) ReleaseDC(window, dc);
  return dpi;
}

// After a maintenance dialog closes, the module may be busy applying what it was sent.
constexpr DWORD kPauseBeforeSearchMs = 500;

// The characters a module sends of its own (name, firmware, date, OEM identifier) are text of the
// GBK code page, like every text the user sees.
constexpr UINT kModuleCodePage = 936;

std::wstring ModuleText(const std::string& bytes) { return CodePageToWide(bytes, kModuleCodePage); }

}  // namespace

CDlg_RubexList::CDlg_RubexList() : CDialog(IDD_DEVICE_LIST) {}

void CDlg_RubexList::DoDataExchange(CDataExchange&) { list_ = Item(IDC_LIST_DEVICES); }

BOOL CDlg_RubexList::OnInitDialog() {
  CDialog::OnInitDialog();
  EnableModuleButtons(false);
  EnableItem(IDC_LIST_SEARCH, true);
  const int dpi = DisplayDpi(list_);
  for (int i = 0; i < kColumnCount; ++i) {
    std::wstring header = Utf8ToWide(LoadUiText(IDS_COLUMN_FIRST + i));
    LVCOLUMNW column = {};
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.fmt = LVCFMT_LEFT;
    column.cx = ColumnWidth(i, dpi);
    column.pszText = header.data();
    column.iSubItem = i;
    SendMessageW(list_, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
  SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
  socket_.AttachDeviceList(this);
  socket_.Create();
  socket_.EnableBroadcast();
  return TRUE;
}

void CDlg_RubexList::OnShowWindow(bool show) {
  if (show) Search();
}

bool CDlg_RubexList::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return socket_.RouteMessage(message, wparam, lparam);
}

void CDlg_RubexList::EnableModuleButtons(bool enable) {
  for (int id : {IDC_LIST_SELECT, IDC_LIST_PARAMETERS, IDC_LIST_SET_IP, IDC_LIST_DIAGNOSE})
    EnableItem(id, enable);
}

void CDlg_RubexList::Search() {
  EnableModuleButtons(false);
  serials_.clear();
  SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
  const auto request = maint::BuildSearchRequest();
  socket_.SendTo(request.data(), static_cast<int>(request.size()), maint::kDiscoveryPort,
                 maint::kBroadcastAddress);
}

void CDlg_RubexList::OnDatagram() {
  uint8_t buffer[maint::kDeviceListReceiveSize];
  std::string sender;
  unsigned port = 0;
  const int count = socket_.ReceiveFrom(buffer, sizeof buffer, sender, port);
  if (count == SOCKET_ERROR || !maint::IsModuleRecord(buffer, static_cast<size_t>(count))) return;
  const auto record = maint::RenderModuleRecord(buffer, static_cast<size_t>(count));
  if (!record) return;
  // The first record of a serial number wins; a later one with the same number is not shown.
  if (std::find(serials_.begin(), serials_.end(), record->serial) != serials_.end()) return;
  serials_.push_back(record->serial);

  std::wstring name = ModuleText(record->device_name);
  LVITEMW item = {};
  item.mask = LVIF_TEXT;
  item.iItem = static_cast<int>(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = name.data();
  // The list places the row by its sorted order and tells where.
  const int row = static_cast<int>(SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  if (row < 0) return;
  // The serial number, MAC and IP address are digits; the mode label is the driver's own text.
  const std::pair<int, std::wstring> cells[] = {
      {kSerial, Utf8ToWide(record->serial)},
      {kFirmware, ModuleText(record->firmware)},
      {kDate, ModuleText(record->date)},
      {kOem, ModuleText(record->oem)},
      {kMode, Utf8ToWide(UserModeLabel(record->mode))},
      {kMac, Utf8ToWide(record->mac)},
      {kIp, Utf8ToWide(record->ip)},
  };
  for (const auto& [column, text] : cells) {
    std::wstring wide = text;
    LVITEMW cell = {};
    cell.iSubItem = column;
    cell.pszText = wide.data();
    SendMessageW(list_, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&cell));
  }
}

int CDlg_RubexList::SelectedRow() const {
  return static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

std::string CDlg_RubexList::RowText(int row, int column) const {
  wchar_t text[256] = {};
  LVITEMW cell = {};
  cell.iSubItem = column;
  cell.pszText = text;
  cell.cchTextMax = 256;
  SendMessageW(list_, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&cell));
  return WideToUtf8(text);
}

bool CDlg_RubexList::OnNotify(const NMHDR& header, LRESULT& result) {
  if (header.idFrom != IDC_LIST_DEVICES || header.code != NM_CLICK) return false;
  EnableModuleButtons(SelectedRow() >= 0);
  result = 0;
  return true;
}

bool CDlg_RubexList::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return false;
  switch (id) {
    case IDC_LIST_SELECT: {
      const int row = SelectedRow();
      if (row >= 0 && target_ != nullptr) target_->SetAddress(RowText(row, kIp));
      EndDialog(IDOK);
      return true;
    }
    case IDC_LIST_PARAMETERS:
    case IDC_LIST_SET_IP:
    case IDC_LIST_DIAGNOSE:
      OpenMaintenance(id);
      return true;
    case IDC_LIST_SEARCH:
      Search();
      return true;
    default:
      return false;
  }
}

void CDlg_RubexList::OpenMaintenance(int button) {
  const int row = SelectedRow();
  if (row >= 0) {
    if (button == IDC_LIST_PARAMETERS) {
      CDlg_Setting dialog;
      dialog.SetModuleAddress(RowText(row, kIp));
      dialog.SetDeviceList(this);
      dialog.DoModal(hwnd());
    } else if (button == IDC_LIST_SET_IP) {
      CDlg_SetIP dialog;
      dialog.SetSerial(RowText(row, kSerial));
      dialog.DoModal(hwnd());
    } else {
      CDlg_Diagnose dialog;
      dialog.SetModuleAddress(RowText(row, kIp));
      dialog.DoModal(hwnd());
    }
  }
  Sleep(kPauseBeforeSearchMs);
  Search();
}
