/*
 * Wraps one UDP socket for whichever maintenance dialog attached last. Attach must come before
 * Create, because Create registers the attached dialog's window for FD_READ notices. The dialog
 * passes its messages to RouteMessage, which calls OnReceive. OnReceive calls that dialog's
 * OnDatagram, which in turn calls ReceiveFrom. SendTo and ReceiveFrom take and give addresses as
 * dotted-decimal text through the protocol's address helpers, and IsFromModule lets a dialog drop
 * datagrams from anything but its module's maintenance port.
 */
#include "maintenance/my_async_socket.h"

#include <ws2tcpip.h>

#include <cstring>

#include "maintenance/core/maint_protocol.h"
#include "maintenance/device_list.h"
#include "maintenance/diagnose.h"
#include "maintenance/set_ip.h"
#include "maintenance/setting.h"

CMyAsyncSocket::~CMyAsyncSocket() {
  ClearOwners();
  Close();
}

void CMyAsyncSocket::ClearOwners() {
  device_list_ = nullptr;
  setting_ = nullptr;
  set_ip_ = nullptr;
  diagnose_ = nullptr;
}

// Each attach makes its dialog the one owner.
void CMyAsyncSocket::AttachDeviceList(CDlg_RubexList* owner) {
  ClearOwners();
  device_list_ = owner;
}

void CMyAsyncSocket::AttachSetting(CDlg_Setting* owner) {
  ClearOwners();
  setting_ = owner;
}

void CMyAsyncSocket::AttachSetIP(CDlg_SetIP* owner) {
  ClearOwners();
  set_ip_ = owner;
}

void CMyAsyncSocket::AttachDiagnose(CDlg_Diagnose* owner) {
  ClearOwners();
  diagnose_ = owner;
}

// Every attach clears the other links, so at most one is set and the order of checks does not
// matter; with none attached the result is null, and Create passes that to WSAAsyncSelect.
HWND CMyAsyncSocket::NotifyWindow() const {
  if (device_list_ != nullptr) return device_list_->hwnd();
  if (setting_ != nullptr) return setting_->hwnd();
  if (set_ip_ != nullptr) return set_ip_->hwnd();
  if (diagnose_ != nullptr) return diagnose_->hwnd();
  return nullptr;
}

bool CMyAsyncSocket::Create() {
  // Closing first lets Create be called again without keeping the previous socket open.
  Close();
  socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket_ == INVALID_SOCKET) return false;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets Winsock choose a free ephemeral port.
  local.sin_port = 0;
  if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR ||
      WSAAsyncSelect(socket_, NotifyWindow(), kNotifyMessage, FD_READ) == SOCKET_ERROR) {
    // After any failure socket_ is INVALID_SOCKET, so later SendTo and ReceiveFrom calls return
    // SOCKET_ERROR without touching Winsock.
    Close();
    return false;
  }
  return true;
}

void CMyAsyncSocket::EnableBroadcast() {
  const int one = 1;
  // Without this option Winsock refuses sends to a broadcast address.
  setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
}

void CMyAsyncSocket::Close() {
  if (socket_ != INVALID_SOCKET) closesocket(socket_);
  socket_ = INVALID_SOCKET;
}

int CMyAsyncSocket::SendTo(const void* data, int size, unsigned port, const std::string& host) {
  if (socket_ == INVALID_SOCKET) return SOCKET_ERROR;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  const maint::Ipv4 parsed = maint::ParseDottedAddress(host);
  if (parsed != maint::kAddressNone) {
    std::memcpy(&to.sin_addr, parsed.data(), 4);
  } else {
    // Not dotted decimal, or the all-ones broadcast address that shares the parser's error value.
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // If the lookup fails nothing is sent and SOCKET_ERROR is returned; only the first IPv4 result
    // is used.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return SOCKET_ERROR;
    to.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  return sendto(socket_, static_cast<const char*>(data), size, 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to);
}

int CMyAsyncSocket::ReceiveFrom(void* data, int size, std::string& sender_address, unsigned& sender_port) {
  if (socket_ == INVALID_SOCKET) return SOCKET_ERROR;
  sockaddr_in from = {};
  int from_size = sizeof from;
  // A datagram longer than the buffer fails with WSAEMSGSIZE and is dropped like any failed receive.
  const int count =
      recvfrom(socket_, static_cast<char*>(data), size, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (count == SOCKET_ERROR) return SOCKET_ERROR;
  maint::Ipv4 address;
  std::memcpy(address.data(), &from.sin_addr, 4);
  // The sender becomes dotted text so dialogs can compare it with their module address through
  // IsFromModule.
  sender_address = maint::FormatAddress(address);
  sender_port = ntohs(from.sin_port);
  return count;
}

bool CMyAsyncSocket::RouteMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kNotifyMessage) return false;
  // A notice posted for a socket closed since then is stale.
  if (socket_ != INVALID_SOCKET && static_cast<SOCKET>(wparam) == socket_ &&
      WSAGETSELECTEVENT(lparam) == FD_READ)
    OnReceive(WSAGETSELECTERROR(lparam));
  // Any kNotifyMessage counts as handled, even a stale one that triggers nothing.
  return true;
}

void CMyAsyncSocket::OnReceive(int error) {
  // A notice that carries an error reaches no handler.
  if (error != 0) return;
  if (device_list_ != nullptr) device_list_->OnDatagram();
  if (setting_ != nullptr) setting_->OnDatagram();
  if (set_ip_ != nullptr) set_ip_->OnDatagram();
  if (diagnose_ != nullptr) diagnose_->OnDatagram();
}

bool IsFromModule(const std::string& module_address, const std::string& sender_address,
                  unsigned sender_port) {
  // A sender is accepted only on kMaintenancePort and at the module's own address; a module
  // address that does not parse refuses every sender.
  if (sender_port != maint::kMaintenancePort) return false;
  const maint::Ipv4 module = maint::ParseDottedAddress(module_address);
  return module != maint::kAddressNone && module == maint::ParseDottedAddress(sender_address);
}
