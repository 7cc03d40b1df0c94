// The datagram socket of the maintenance dialogs. Readiness to read arrives as a window message on
// the owning dialog's thread, so its handlers run between the dialog's other messages and need no
// locks. Each dialog embeds one socket; the socket never owns its dialog.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <string>

class CDlg_RubexList;
class CDlg_Setting;
class CDlg_SetIP;
class CDlg_Diagnose;

class CMyAsyncSocket {
 public:
  // The window message that carries readiness to the owning dialog.
  static constexpr UINT kNotifyMessage = WM_APP + 0x373;

  CMyAsyncSocket() = default;
  virtual ~CMyAsyncSocket();
  CMyAsyncSocket(const CMyAsyncSocket&) = delete;
  CMyAsyncSocket& operator=(const CMyAsyncSocket&) = delete;

  // Each sets one owner link and empties the other three.
  void AttachDeviceList(CDlg_RubexList* owner);
  void AttachSetting(CDlg_Setting* owner);
  void AttachSetIP(CDlg_SetIP* owner);
  void AttachDiagnose(CDlg_Diagnose* owner);

  // A datagram socket on an ephemeral port whose readiness to read is posted to the attached
  // dialog's window. A failure is not reported: the dialog then hears nothing.
  bool Create();
  // Allows sending to the limited broadcast address.
  void EnableBroadcast();

  // Sends to a dotted-decimal address (or a host name) and port; the result is not looked at.
  int SendTo(const void* data, int size, unsigned port, const std::string& host);
  // One datagram: the byte count (SOCKET_ERROR on failure), the sender as dotted-decimal text and
  // the sender's port. A datagram longer than `size` fails.
  int ReceiveFrom(void* data, int size, std::string& sender_address, unsigned& sender_port);

  // For the owning dialog's message handler: true when the message was the socket's.
  bool RouteMessage(UINT message, WPARAM wparam, LPARAM lparam);

 protected:
  // Readiness to read: with error 0, the datagram handler of each owner whose link is set, in the
  // order device list, parameter dialog, set-IP dialog, diagnosis dialog.
  virtual void OnReceive(int error);

 private:
  void ClearOwners();
  HWND NotifyWindow() const;
  void Close();

  SOCKET socket_ = INVALID_SOCKET;
  CDlg_RubexList* device_list_ = nullptr;
  CDlg_Setting* setting_ = nullptr;
  CDlg_SetIP* set_ip_ = nullptr;
  CDlg_Diagnose* diagnose_ = nullptr;
};

// Whether a datagram came from the module a dialog was opened for: its address and the
// maintenance port. Datagrams from anywhere else are dropped unseen.
bool IsFromModule(const std::string& module_address, const std::string& sender_address, unsigned sender_port);
