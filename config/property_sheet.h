// The property sheet of a logical device: the module's address, port and time-out on one page,
// the fast-acknowledge switch on the other. OK stores all four in the device's settings key.
#pragma once
#include <string>

#include "maintenance/device_list.h"
#include "runtime/dialog_layer.h"

// The communication page: address, port and time-out, and the way to the device list.
class CDlg_Prop : public CDialog, public AddressTarget {
 public:
  CDlg_Prop();
  void SetAddress(const std::string& address) override { address_ = address; }

  std::string kind = "MPI";
  // False when the settings could not be read when the page was created.
  bool loaded = false;
  const std::string& address() const { return address_; }
  const std::string& port() const { return port_; }
  const std::string& timeout() const { return timeout_; }

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override;
  bool OnCommand(int id, int code, HWND control) override;

 private:
  std::string address_, timeout_, port_;
};

// The TCP/IP page: the fast-acknowledge switch.
class CDlg_TcpIp : public CDialog {
 public:
  CDlg_TcpIp();
  std::string kind = "MPI";
  int fast_ack = 0;
  bool loaded = false;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange& dx) override { dx.Check(1037, fast_ack); }
};

class CDlg_Entry : public CDialog {
 public:
  CDlg_Entry();
  std::string kind = "MPI";

 protected:
  BOOL OnInitDialog() override;
  bool OnCommand(int id, int code, HWND control) override;
  bool OnNotify(const NMHDR& header, LRESULT& result) override;
  void OnOK() override;

 private:
  void OpenHelp();

  CTabPages pages_;
  CDlg_Prop communication_;
  CDlg_TcpIp tcpip_;
};
