// Runtime diagnostics: asks the module for its diagnosis record once a second and shows each
// record as it arrives, until the user closes the dialog.
#pragma once
#include <string>

#include "maintenance/core/maint_records.h"
#include "maintenance/my_async_socket.h"
#include "runtime/dialog_layer.h"

class CDlg_Diagnose : public CDialog {
 public:
  CDlg_Diagnose();
  // The module to ask, as the device list shows its address.
  void SetModuleAddress(const std::string& address) { module_address_ = address; }

  // The socket's datagram handler: one diagnosis record.
  void OnDatagram();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
  bool OnCommand(int id, int code, HWND control) override;
  void OnTimer(UINT_PTR id) override;
  void OnShowWindow(bool show) override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  std::string module_address_;
  CMyAsyncSocket socket_;
  maint::DiagnosisTexts texts_;  // what the controls show
};
