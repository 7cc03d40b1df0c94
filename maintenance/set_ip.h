// Set IP: gives the module with a given serial number a new IP address, subnet mask and default
// gateway by broadcast, and waits up to 2000 ms for its acknowledgement.
#pragma once
#include <string>

#include "maintenance/my_async_socket.h"
#include "runtime/dialog_layer.h"

class CDlg_SetIP : public CDialog {
 public:
  CDlg_SetIP();
  // The serial number as the device list shows it.
  void SetSerial(const std::string& serial) { serial_ = serial; }

  // The socket's datagram handler: any datagram ends the dialog, the acknowledgement with a message.
  void OnDatagram();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
  bool OnCommand(int id, int code, HWND control) override;
  void OnTimer(UINT_PTR id) override;
  void OnShowWindow(bool show) override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  void Send();

  CMyAsyncSocket socket_;
  std::string serial_;
};
