/*
 * Runs the set-IP dialog: the user edits three address controls prefilled with defaults, and Send
 * broadcasts a request keyed by the module's serial number to the discovery port, then starts a
 * 2000 ms timer. The first datagram received ends the dialog, with a success message only for a
 * recognised acknowledgement. If the timer fires first, a failure message is shown and the dialog
 * ends.
 */
#include "maintenance/set_ip.h"

#include "maintenance/core/maint_protocol.h"
#include "maintenance/ip_address_control.h"
#include "resources/resource_ids.h"
#include "runtime/message_box.h"

namespace {
constexpr UINT_PTR kAckTimer = 1;
constexpr UINT kAckTimeoutMs = 2000;
}  // namespace

CDlg_SetIP::CDlg_SetIP() : CDialog(IDD_SET_IP) {}

void CDlg_SetIP::DoDataExchange(CDataExchange& dx) { dx.Text(IDC_SETIP_SERIAL, serial_); }

BOOL CDlg_SetIP::OnInitDialog() {
  CDialog::OnInitDialog();
  SetIpControlText(Item(IDC_IP_ADDRESS), "192.168.1.188");
  SetIpControlText(Item(IDC_IP_MASK), "255.255.255.0");
  SetIpControlText(Item(IDC_IP_GATEWAY), "192.168.1.1");
  socket_.AttachSetIP(this);
  socket_.Create();
  // Needed because Send addresses the broadcast address.
  socket_.EnableBroadcast();
  return TRUE;
}

void CDlg_SetIP::OnShowWindow(bool show) {
  if (show) SetFocus(Item(IDC_IP_ADDRESS));
}

bool CDlg_SetIP::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return socket_.RouteMessage(message, wparam, lparam);
}

bool CDlg_SetIP::OnCommand(int id, int code, HWND) {
  if (id != IDC_SETIP_SEND || code != BN_CLICKED) return false;
  Send();
  return true;
}

void CDlg_SetIP::Send() {
  const maint::Ipv4 ip = maint::ParseDottedAddress(IpControlText(Item(IDC_IP_ADDRESS)));
  const maint::Ipv4 mask = maint::ParseDottedAddress(IpControlText(Item(IDC_IP_MASK)));
  const maint::Ipv4 gateway = maint::ParseDottedAddress(IpControlText(Item(IDC_IP_GATEWAY)));
  // A refused address stops here with an error message; no request is sent and no timer is
  // started.
  if (maint::IsRefusedModuleAddress(ip)) {
    ShowMessage(IDS_IP_INVALID, IDS_CAPTION_ERROR, MB_ICONERROR, hwnd());
    return;
  }
  const auto request = maint::BuildSetIpRequest(serial_, ip, mask, gateway);
  socket_.SendTo(request.data(), static_cast<int>(request.size()), maint::kDiscoveryPort,
                 maint::kBroadcastAddress);
  SetTimer(hwnd(), kAckTimer, kAckTimeoutMs, nullptr);
}

void CDlg_SetIP::OnDatagram() {
  uint8_t buffer[maint::kSetIpReceiveSize];
  std::string sender;
  unsigned port = 0;
  const int count = socket_.ReceiveFrom(buffer, sizeof buffer, sender, port);
  if (count != SOCKET_ERROR && maint::IsSetIpAck(buffer, static_cast<size_t>(count))) {
    // Killing the timer keeps OnTimer's failure message from following the success message.
    KillTimer(hwnd(), kAckTimer);
    ShowMessage(IDS_IP_SET, IDS_CAPTION_INFO, MB_ICONINFORMATION, hwnd());
  }
  EndDialog(0);
}

void CDlg_SetIP::OnTimer(UINT_PTR id) {
  KillTimer(hwnd(), id);
  ShowMessage(IDS_IP_SET_FAILED, IDS_CAPTION_ERROR, MB_ICONERROR, hwnd());
  EndDialog(0);
}
