// The device list: finds the gateway modules on the local network by broadcast, lists each once,
// and opens the parameter, set-IP and diagnosis dialogs for the selected module.
#pragma once
#include <string>
#include <vector>

#include "maintenance/my_async_socket.h"
#include "runtime/dialog_layer.h"

// The page that asked for a module: "选择设备" writes the module's IP address into it.
struct AddressTarget {
  virtual ~AddressTarget() = default;
  virtual void SetAddress(const std::string& address) = 0;
};

class CDlg_RubexList : public CDialog {
 public:
  // Columns of the list, in order.
  enum Column { kName, kSerial, kDate, kFirmware, kOem, kMode, kMac, kIp, kColumnCount };

  CDlg_RubexList();
  // The page that receives the selected address; not owned, may be null.
  void SetTarget(AddressTarget* target) { target_ = target; }

  // Empties the list and broadcasts a search; records arrive as datagrams.
  void Search();
  // The socket's datagram handler: one module record.
  void OnDatagram();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
  bool OnCommand(int id, int code, HWND control) override;
  bool OnNotify(const NMHDR& header, LRESULT& result) override;
  void OnShowWindow(bool show) override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  int SelectedRow() const;
  std::string RowText(int row, int column) const;
  void EnableModuleButtons(bool enable);
  // Runs a maintenance dialog for the selected row, then pauses and searches again.
  void OpenMaintenance(int button);

  std::vector<std::string> serials_;  // seen since the last search, to recognise duplicates
  CMyAsyncSocket socket_;
  HWND list_ = nullptr;
  AddressTarget* target_ = nullptr;
};
