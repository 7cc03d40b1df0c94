// The texts the driver shows a person, as the tests expect them: Chinese when Windows' UI language is
// Chinese, English for any other (the UI tests run under both, see tests/sandbox.sh --lang).
#pragma once
#include <windows.h>

#include <string>

#include "runtime/build_traits.h"

namespace ui {

inline bool Chinese() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE; }
inline const char* T(const char* zh, const char* en) { return Chinese() ? zh : en; }

// Messages whose Chinese product word and spacing differ between the builds.
inline const char* InvalidEntryMessage() {
  return T(TALVO_BUILD_64 ? "TalvoPDN  无效入口！" : "TalvoPD   无效入口！",
           "TalvoPD: unknown interface name. This driver serves TalvoPD(MPI), TalvoPD(PPI) and "
           "TalvoPD(PROFIBUS).");
}
inline const char* RegistryMessage() {
  return T(
      TALVO_BUILD_64 ? "TalvoPD   无法读取注册表信息，请卸载驱动后以管理员身份重新安装驱动."
                     : "TalvoPDN  无法读取注册表信息，请卸载驱动后以管理员身份重新安装驱动.",
      "TalvoPD: the driver's settings cannot be read from the registry. Uninstall the driver, then install "
      "it again as an administrator.");
}
inline const char* FastAckMessage() {
  return T(
      TALVO_BUILD_64 ? "TalvoPDN  无法读取注册表信息，请以管理员身份重新安装驱动."
                     : "TalvoPD   无法读取注册表信息，请以管理员身份重新安装驱动.",
      "TalvoPD: the fast acknowledge setting cannot be read from the registry. Install the driver again as "
      "an administrator.");
}
inline const char* InstallMessage() {
  return T("TalvoPD    接口驱动安装成功！", "TalvoPD interface driver installed.");
}
inline const char* UninstallMessage() {
  return T(TALVO_BUILD_64 ? "TalvoPDN   接口驱动卸载成功！" : "TalvoPD    接口驱动卸载成功！",
           "TalvoPD interface driver uninstalled.");
}

// Titles of the dialogs.
inline const char* SheetTitle() { return T("属性", "Properties"); }
inline const char* ListTitle() { return T("本地网络中的设备", "Modules on the Local Network"); }
inline const char* SettingTitle() { return T("参数设置", "Parameters"); }
inline const char* DiagnoseTitle() { return T("运行诊断", "Diagnostics"); }
inline const char* SetIpTitle() { return T("设置模块的IP地址", "Set the Module's IP Address"); }

// Captions of the maintenance dialogs' message boxes.
inline const char* InfoCaption() { return T("提示", "Information"); }
inline const char* ErrorCaption() { return T("错误", "Error"); }

// The help file the sheet's help button opens.
inline const wchar_t* HelpFile() { return Chinese() ? L"TalvoPDNhlp.txt" : L"TalvoPDNhlp_en.txt"; }

}  // namespace ui
