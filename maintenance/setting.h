// Parameter settings: reads a module's parameter block, shows its S7 bus and Ethernet settings on
// two tab pages and downloads the edited block. Read and write wait 2000 ms each for the module.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "maintenance/my_async_socket.h"
#include "runtime/dialog_layer.h"

class CDlg_RubexList;

// The S7 bus page: station addresses, retries, gap factor, S7TCP port and target PLC, protocol mode.
class CDlg_S7 : public CDialog {
 public:
  CDlg_S7();
  void EnableInputs(bool enable);

  unsigned station = 0;
  unsigned highest = 0;
  unsigned retries = 0;
  unsigned gap_factor = 0;
  unsigned target_plc = 0;
  int mode_index = -1;  // -1: no selection
  unsigned port = 0;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
};

// The Ethernet page: the module's IP address, subnet mask and default gateway, read and written
// as the controls' texts by the parameter dialog.
class CDlg_Ethernet : public CDialog {
 public:
  CDlg_Ethernet();
  void EnableInputs(bool enable);

 protected:
  BOOL OnInitDialog() override;
};

class CDlg_Setting : public CDialog {
 public:
  CDlg_Setting();
  // The module to read and write, as the device list shows its address.
  void SetModuleAddress(const std::string& address) { module_address_ = address; }
  // The list asked to search again when this dialog is closed by its close box; not owned.
  void SetDeviceList(CDlg_RubexList* list) { device_list_ = list; }

  // The socket's datagram handler: a read reply or a write acknowledgement.
  void OnDatagram();

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
  bool OnCommand(int id, int code, HWND control) override;
  bool OnNotify(const NMHDR& header, LRESULT& result) override;
  void OnTimer(UINT_PTR id) override;
  bool OnClose() override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  void TakeOver(const uint8_t* reply, size_t size);
  void Download();

  CDlg_S7 s7_page_;
  CDlg_Ethernet ethernet_page_;
  std::string module_address_;
  CMyAsyncSocket socket_;
  std::vector<uint8_t> buffer_;     // receive buffer
  std::vector<uint8_t> last_read_;  // the last accepted read reply, the base of the write request
  HWND tabs_ = nullptr;
  CTabPages pages_;
  CDlg_RubexList* device_list_ = nullptr;
};
