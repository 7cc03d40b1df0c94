#include "maintenance/diagnose.h"

#include <vector>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/mode_label.h"
#include "resources/resource_ids.h"
#include "resources/string_ids.h"
#include "runtime/text.h"

namespace {
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollIntervalMs = 1000;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The records render their words in the module's own language, as its tools show them; the
// dialog words them in the user's language, from the same bytes of a record already accepted:
// the bus state (byte 8), the baud-rate detection (byte 9), the uptime in minutes (bytes 196-199)
// and the fault code (bytes 200-203).
void WordForUser(const uint8_t* d, maint::DiagnosisTexts& t) {
  t.mode = UserModeLabel(t.mode);
  t.bus_state = LoadUiText(d[8] == 1 ? IDS_BUS_RUNNING : IDS_BUS_ERROR);
  t.baud_detection = LoadUiText(d[9] == 1 ? IDS_BAUD_DETECTED : IDS_BAUD_NOT_DETECTED);
  const uint32_t minutes = Le32(d + 196);
  t.uptime = FormatUiText(IDS_UPTIME, static_cast<unsigned>(minutes / 1440),
                          static_cast<unsigned>(minutes % 1440 / 60), static_cast<unsigned>(minutes % 60));
  if (Le32(d + 200) == 0) t.fault = LoadUiText(IDS_NO_FAULT);
}
}  // namespace

CDlg_Diagnose::CDlg_Diagnose() : CDialog(IDD_DIAGNOSE) {}

void CDlg_Diagnose::DoDataExchange(CDataExchange& dx) {
  dx.Text(IDC_DIAG_MODE, texts_.mode);
  dx.Text(IDC_DIAG_BUS_STATE, texts_.bus_state);
  dx.Text(IDC_DIAG_BAUD_DETECTION, texts_.baud_detection);
  dx.Text(IDC_DIAG_BAUD_RATE, texts_.baud_rate);
  dx.Text(IDC_DIAG_MASTERS, texts_.masters);
  dx.Text(IDC_DIAG_SLAVES, texts_.slaves);
  dx.Text(IDC_DIAG_TOTAL, texts_.total_requests);
  dx.Text(IDC_DIAG_CORRECT, texts_.correct_responses);
  dx.Text(IDC_DIAG_ERRORS, texts_.error_responses);
  dx.Text(IDC_DIAG_S7TCP_CLIENTS, texts_.s7tcp_clients);
  dx.Text(IDC_DIAG_TALVO_CLIENTS, texts_.talvo_clients);
  dx.Text(IDC_DIAG_MODBUS_CLIENTS, texts_.modbus_clients);
  dx.Text(IDC_DIAG_UPTIME, texts_.uptime);
  dx.Text(IDC_DIAG_FAULT, texts_.fault);
}

BOOL CDlg_Diagnose::OnInitDialog() {
  CDialog::OnInitDialog();
  SetTitle(FormatUiText(IDS_DIAGNOSE_TITLE, module_address_.c_str()));
  socket_.AttachDiagnose(this);
  socket_.Create();
  return TRUE;
}

void CDlg_Diagnose::OnShowWindow(bool show) {
  if (show) SetTimer(hwnd(), kPollTimer, kPollIntervalMs, nullptr);
}

bool CDlg_Diagnose::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return socket_.RouteMessage(message, wparam, lparam);
}

bool CDlg_Diagnose::OnCommand(int id, int code, HWND) {
  if (id != IDC_DIAG_CLOSE || code != BN_CLICKED) return false;
  EndDialog(0);
  return true;
}

void CDlg_Diagnose::OnTimer(UINT_PTR id) {
  if (id != kPollTimer) return;
  // The screen keeps the last record until the next one is taken.
  texts_ = maint::DiagnosisTexts{};
  const auto request = maint::BuildDiagnosisRequest();
  socket_.SendTo(request.data(), static_cast<int>(request.size()), maint::kMaintenancePort, module_address_);
}

void CDlg_Diagnose::OnDatagram() {
  std::vector<uint8_t> buffer(maint::kDiagnosisReceiveSize);
  std::string sender;
  unsigned port = 0;
  const int count = socket_.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()), sender, port);
  // Only the module this dialog was opened for is listened to.
  if (count == SOCKET_ERROR || !IsFromModule(module_address_, sender, port)) return;
  const size_t size = static_cast<size_t>(count);
  if (!maint::IsDiagnosisRecord(buffer.data(), size)) return;
  const auto texts = maint::RenderDiagnosisRecord(buffer.data(), size);
  if (!texts) return;
  texts_ = *texts;
  WordForUser(buffer.data(), texts_);
  UpdateData(false);
}
