/*
 * Runs the parameter dialog for one module: a tab control hosts an S7 page and an Ethernet page
 * whose main inputs start disabled. OnInitDialog sends a read request to the module's maintenance
 * port and starts a 2000 ms read timer. TakeOver stores the reply, fills the pages when the block
 * parses and enables Download. Download builds a write request from the stored reply plus the
 * edited values and starts a write timer; the write acknowledgement or either timer's expiry ends
 * the dialog. Closing the dialog asks a linked device list to search again.
 */
#include "maintenance/setting.h"

#include "maintenance/core/maint_protocol.h"
#include "maintenance/core/maint_records.h"
#include "maintenance/device_list.h"
#include "maintenance/ip_address_control.h"
#include "resources/resource_ids.h"
#include "runtime/message_box.h"
#include "runtime/text.h"

namespace {
constexpr UINT_PTR kReadTimer = 1;
constexpr UINT_PTR kWriteTimer = 2;
constexpr UINT kReplyTimeoutMs = 2000;
}  // namespace

CDlg_S7::CDlg_S7() : CDialog(IDD_S7_PAGE) { SetPromptStyle({IDS_CAPTION_ERROR, MB_ICONERROR}); }

BOOL CDlg_S7::OnInitDialog() {
  // The protocol-mode items come from the resources: the fourth one differs between the builds.
  HWND modes = Item(IDC_S7_MODE);
  for (int i = 0; i < IDS_MODE_ITEM_COUNT; ++i) {
    // Resource text is UTF-8, and the combo box takes wide strings.
    const std::wstring text = Utf8ToWide(LoadUiText(IDS_MODE_ITEM_FIRST + i));
    SendMessageW(modes, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  CDialog::OnInitDialog();
  EnableInputs(false);
  return TRUE;
}

void CDlg_S7::DoDataExchange(CDataExchange& dx) {
  dx.Unsigned(IDC_S7_STATION, station, 0, 126);
  dx.Unsigned(IDC_S7_HIGHEST, highest, 0, 126);
  dx.Unsigned(IDC_S7_RETRIES, retries, 0, 8);
  dx.Unsigned(IDC_S7_GAP_FACTOR, gap_factor, 1, 100);
  dx.Unsigned(IDC_S7_TARGET_PLC, target_plc, 0, 126);
  dx.ComboIndex(IDC_S7_MODE, mode_index);
  dx.Unsigned(IDC_S7_PORT, port);
}

void CDlg_S7::EnableInputs(bool enable) {
  // The S7TCP port and the protocol mode stay usable while the module is being read.
  for (int id : {IDC_S7_STATION, IDC_S7_HIGHEST, IDC_S7_RETRIES, IDC_S7_GAP_FACTOR, IDC_S7_TARGET_PLC})
    EnableItem(id, enable);
}

CDlg_Ethernet::CDlg_Ethernet() : CDialog(IDD_ETHERNET_PAGE) {}

BOOL CDlg_Ethernet::OnInitDialog() {
  CDialog::OnInitDialog();
  EnableInputs(false);
  return TRUE;
}

void CDlg_Ethernet::EnableInputs(bool enable) {
  for (int id : {IDC_IP_ADDRESS, IDC_IP_MASK, IDC_IP_GATEWAY}) EnableItem(id, enable);
}

// The receive buffer is sized once and reused for every datagram.
CDlg_Setting::CDlg_Setting() : CDialog(IDD_SETTING), buffer_(maint::kParameterReceiveSize) {}

// Only fetches the tab control's handle; the pages exchange their own values.
void CDlg_Setting::DoDataExchange(CDataExchange&) { tabs_ = Item(IDC_SETTING_TABS); }

BOOL CDlg_Setting::OnInitDialog() {
  CDialog::OnInitDialog();
  SetTitle(FormatUiText(IDS_SETTING_TITLE, module_address_.c_str()));
  pages_.Attach(tabs_);
  pages_.InsertTab(IDS_TAB_S7);
  pages_.InsertTab(IDS_TAB_ETHERNET);
  pages_.AddPage(s7_page_);
  pages_.AddPage(ethernet_page_);
  pages_.Layout();
  pages_.Select(0);
  // Download stays disabled until a read reply arrives, because the write request is built from
  // that reply's bytes.
  EnableItem(IDC_SETTING_DOWNLOAD, false);
  socket_.AttachSetting(this);
  socket_.Create();
  // With no module address nothing is read, no timer runs, and Download stays disabled.
  if (!module_address_.empty()) {
    const auto request = maint::BuildReadParametersRequest();
    socket_.SendTo(request.data(), static_cast<int>(request.size()), maint::kMaintenancePort,
                   module_address_);
    SetTimer(hwnd(), kReadTimer, kReplyTimeoutMs, nullptr);
  }
  return TRUE;
}

bool CDlg_Setting::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return socket_.RouteMessage(message, wparam, lparam);
}

bool CDlg_Setting::OnNotify(const NMHDR& header, LRESULT& result) {
  if (header.idFrom != IDC_SETTING_TABS || header.code != TCN_SELCHANGE) return false;
  pages_.OnSelectionChange();
  result = 0;
  return true;
}

void CDlg_Setting::OnDatagram() {
  std::string sender;
  unsigned port = 0;
  const int count = socket_.ReceiveFrom(buffer_.data(), static_cast<int>(buffer_.size()), sender, port);
  // Only the module this dialog was opened for is listened to.
  if (count == SOCKET_ERROR || !IsFromModule(module_address_, sender, port)) return;
  const size_t size = static_cast<size_t>(count);
  switch (maint::ClassifyParameterReply(buffer_.data(), size)) {
    case maint::ParameterReply::kReadWithHeader:
    // A read reply whose header is not accepted is still taken over, which stores it and enables
    // Download, but its values are not shown.
    case maint::ParameterReply::kReadBadHeader:
      TakeOver(buffer_.data(), size);
      break;
    case maint::ParameterReply::kWriteAck:
      KillTimer(hwnd(), kWriteTimer);
      ShowMessage(IDS_PARAMETERS_DOWNLOADED, IDS_CAPTION_INFO, MB_ICONINFORMATION, hwnd());
      EndDialog(0);
      break;
    // An eight-byte reply that is not the write acknowledgement closes the dialog without a
    // message.
    case maint::ParameterReply::kOtherEightBytes:
      EndDialog(0);
      break;
    case maint::ParameterReply::kIgnore:
      break;
  }
}

void CDlg_Setting::TakeOver(const uint8_t* reply, size_t size) {
  // Stopping the read timer keeps OnTimer from reporting a failure and closing the dialog.
  KillTimer(hwnd(), kReadTimer);
  EnableItem(IDC_SETTING_DOWNLOAD, true);
  // Kept whole because Download's write request starts from these bytes.
  last_read_.assign(reply, reply + size);
  const bool header_ok = maint::ClassifyParameterReply(reply, size) == maint::ParameterReply::kReadWithHeader;
  const auto values = header_ok ? maint::ParseParameterBlock(reply, size) : std::nullopt;
  if (values) {
    s7_page_.station = values->station;
    s7_page_.highest = values->highest;
    s7_page_.retries = values->retries;
    s7_page_.gap_factor = values->gap_factor;
    s7_page_.target_plc = values->target_plc;
    s7_page_.port = values->port;
    // A mode the block cannot map to a combo index leaves the current selection.
    if (values->mode_index) s7_page_.mode_index = *values->mode_index;
    SetIpControlText(ethernet_page_.Item(IDC_IP_ADDRESS), values->ip);
    SetIpControlText(ethernet_page_.Item(IDC_IP_MASK), values->mask);
    SetIpControlText(ethernet_page_.Item(IDC_IP_GATEWAY), values->gateway);
  }
  // Inputs are enabled even when the values did not parse, so the user edits whatever the pages
  // already held.
  s7_page_.EnableInputs(true);
  s7_page_.UpdateData(false);
  ethernet_page_.EnableInputs(true);
}

bool CDlg_Setting::OnCommand(int id, int code, HWND) {
  if (id != IDC_SETTING_DOWNLOAD || code != BN_CLICKED) return false;
  Download();
  return true;
}

void CDlg_Setting::Download() {
  // A value outside the ranges in CDlg_S7::DoDataExchange, for example a station of 127, fails the
  // exchange, and nothing is sent.
  if (!s7_page_.UpdateData(true)) return;
  maint::ParameterEdits edits;
  edits.station = s7_page_.station;
  edits.highest = s7_page_.highest;
  edits.retries = s7_page_.retries;
  edits.gap_factor = s7_page_.gap_factor;
  edits.mode_index = s7_page_.mode_index;
  edits.port = s7_page_.port;
  edits.target_plc = s7_page_.target_plc;
  edits.ip = maint::ParseDottedAddress(IpControlText(ethernet_page_.Item(IDC_IP_ADDRESS)));
  edits.mask = maint::ParseDottedAddress(IpControlText(ethernet_page_.Item(IDC_IP_MASK)));
  edits.gateway = maint::ParseDottedAddress(IpControlText(ethernet_page_.Item(IDC_IP_GATEWAY)));
  const auto request = maint::BuildWriteRequest(last_read_.data(), last_read_.size(), edits);
  socket_.SendTo(request.data(), static_cast<int>(request.size()), maint::kMaintenancePort, module_address_);
  // A second Download before the reply restarts the same timer with its full 2000 ms.
  SetTimer(hwnd(), kWriteTimer, kReplyTimeoutMs, nullptr);
}

// Either timeout disables Download, reports which step failed and closes; any other timer id also
// closes the dialog.
void CDlg_Setting::OnTimer(UINT_PTR id) {
  if (id == kReadTimer) {
    KillTimer(hwnd(), kReadTimer);
    EnableItem(IDC_SETTING_DOWNLOAD, false);
    ShowMessage(IDS_PARAMETERS_READ_FAILED, IDS_CAPTION_ERROR, MB_ICONERROR, hwnd());
  } else if (id == kWriteTimer) {
    KillTimer(hwnd(), kWriteTimer);
    EnableItem(IDC_SETTING_DOWNLOAD, false);
    ShowMessage(IDS_PARAMETERS_DOWNLOAD_FAILED, IDS_CAPTION_ERROR, MB_ICONERROR, hwnd());
  }
  EndDialog(0);
}

bool CDlg_Setting::OnClose() {
  // When a device list is linked, closing this dialog starts a new search of the network.
  if (device_list_ != nullptr) device_list_->Search();
  return false;
}
