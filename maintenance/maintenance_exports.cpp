// The diagnosis exports of the three logical devices, and a tool entry that opens the device list
// on its own.
#include <windows.h>

#include <string>

#include "maintenance/device_list.h"
#include "runtime/message_box.h"

namespace {

int PointToDeviceList() {
  ShowMessage(IDS_RUN_DIAGNOSIS);
  return 1;
}

// Remembers what "选择设备" picked, for the tool entry to show once the list has closed.
struct PickedAddress : AddressTarget {
  void SetAddress(const std::string& address) override { picked = address; }
  std::string picked;
};

}  // namespace

// The host calls these with three arguments it expects them to remove; none of them is used.
extern "C" int __stdcall DllMPIDiagFkt(int, int, int) { return PointToDeviceList(); }
extern "C" int __stdcall DllPPIDiagFkt(int, int, int) { return PointToDeviceList(); }
extern "C" int __stdcall DllDPDiagFkt(int, int, int) { return PointToDeviceList(); }

// Tool entry, not called by the host: runs the device list without the property sheet (for
// maintenance from a small launcher, and for the tests). The address picked with "选择设备" is
// shown in a message box after the list has closed. Returns 1.
extern "C" int __stdcall TalvoOpenDeviceList() {
  PickedAddress target;
  CDlg_RubexList list;
  list.SetTarget(&target);
  list.DoModal();
  if (!target.picked.empty()) ShowMessageText(target.picked.c_str(), IDS_PICKED_CAPTION, MB_ICONINFORMATION);
  return 1;
}
