; The TalvoPD setup program: both driver DLLs into the Windows system directories with the help file
; beside each, the optional tools into Program Files\TalvoPD, the logical devices registered, and an
; entry under Add/Remove Programs. Interactive, or silent with /S (no window; the exit code tells).
;
; Built by scripts/package.sh in two passes, so that the uninstaller can be signed before it is packed:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DVERSION_NUMERIC=1.0.0.0 -DSTAGE=DIR \
;            -DOUTFILE=WRITER.exe -DUNINSTALLER_WRITER TalvoPD.nsi
;     a program that only writes the uninstaller (wine WRITER.exe /D=DIR writes DIR\uninstall.exe)
;   makensis ... -DOUTFILE=FILE -DUNINSTALLER=DIR\uninstall.exe TalvoPD.nsi
;     the setup program, which installs that file as it is
; STAGE holds x64\ and x86\ as the release builds install them, and README.txt. With -DPLUGINS=DIR,
; the plug-ins are taken from DIR before NSIS' own (a signed release's signed copies).
;
; Exit codes: 0 installed (or removed), 1 cancelled by the user, 3 a file of the driver is in use by a
; running program (nothing was changed), 4 registering or unregistering the logical devices failed
; (a failed registration is taken back: no file, key or entry of the driver is left), 5 no
; administrator rights, 6 a file could not be written (taken back as for 4), 7 the driver is
; installed from the MSI package (nothing was changed: remove that installation first).

Unicode true
; A signed release packs signed copies of the plug-ins (scripts/package.sh makes them).
!ifdef PLUGINS
  !addplugindir /x86-unicode "${PLUGINS}"
!endif
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include x64.nsh
!include LogicLib.nsh
!include Sections.nsh

!macro REQUIRE_DEFINE NAME
  !ifndef ${NAME}
    !error "define ${NAME} (see scripts/package.sh)"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE VERSION_NUMERIC
!insertmacro REQUIRE_DEFINE STAGE
!insertmacro REQUIRE_DEFINE OUTFILE
!ifndef UNINSTALLER_WRITER
  !insertmacro REQUIRE_DEFINE UNINSTALLER
!endif

!define PRODUCT "TalvoPD"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TalvoPD"
; The logical devices' settings keys, as a 32-bit program (this one) sees them on every Windows.
!define LOGDEVICES "Software\Siemens\SINEC\LogDevices"
; Written by the MSI package (64-bit view): the product code of the installation it made.
!define MSI_KEY "Software\Talvo\TalvoPD\MSI"

!define EXIT_IN_USE 3
!define EXIT_REGISTRATION 4
!define EXIT_NOT_ADMIN 5
!define EXIT_WRITE 6
!define EXIT_MSI_INSTALLED 7

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_NUMERIC}"
VIFileVersion "${VERSION_NUMERIC}"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "CompanyName" "Talvo"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 编程通信驱动安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Talvo"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "Talvo"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} programming communication driver setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Talvo"

!define MUI_ABORTWARNING
; The files page stays, with what regsvr32 reported, until the user moves on.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!define MUI_WELCOMEPAGE_TEXT "$(TEXT_WELCOME)"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(TEXT_DIRECTORY)"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$(TEXT_FINISH)"
!insertmacro MUI_PAGE_FINISH
!ifdef UNINSTALLER_WRITER
  !insertmacro MUI_UNPAGE_CONFIRM
  !insertmacro MUI_UNPAGE_INSTFILES
!endif
; The pages speak the user's UI language: Chinese for any Chinese, English (the first, and so the
; default) for every other.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString TEXT_WELCOME ${LANG_SIMPCHINESE} "此程序将安装 ${PRODUCT} ${VERSION} 编程通信驱动：PLC 编程软件通过 Talvo 网关模块访问 MPI、PPI 和 PROFIBUS 总线上的 S7 控制器。$\r$\n$\r$\n驱动程序安装到 Windows 系统目录（64 位 Windows 上同时安装 64 位和 32 位驱动），并注册三个接口：TalvoPD(MPI)、TalvoPD(PPI) 和 TalvoPD(PROFIBUS)。$\r$\n$\r$\n安装前请关闭正在使用本驱动的编程软件。$\r$\n$\r$\n$_CLICK"
LangString TEXT_WELCOME ${LANG_ENGLISH} "This program installs the ${PRODUCT} ${VERSION} programming communication driver: PLC programming software reaches S7 controllers on MPI, PPI and PROFIBUS buses through a Talvo gateway module.$\r$\n$\r$\nThe drivers go into the Windows system directory (on 64-bit Windows both the 64-bit and the 32-bit driver), and three interfaces are registered: TalvoPD(MPI), TalvoPD(PPI) and TalvoPD(PROFIBUS).$\r$\n$\r$\nClose any programming software that uses the driver before you go on.$\r$\n$\r$\n$_CLICK"
LangString TEXT_DIRECTORY ${LANG_SIMPCHINESE} "驱动程序总是安装到 Windows 系统目录。这里选择工具、说明文件和卸载程序的安装位置。$\r$\n$\r$\n$_CLICK"
LangString TEXT_DIRECTORY ${LANG_ENGLISH} "The drivers always go into the Windows system directory. Choose here where the tools, the README and the uninstaller go.$\r$\n$\r$\n$_CLICK"
LangString TEXT_FINISH ${LANG_SIMPCHINESE} "${PRODUCT} ${VERSION} 已经安装完毕。$\r$\n$\r$\n在编程软件的“设置 PG/PC 接口”中选择 TalvoPD(MPI)、TalvoPD(PPI) 或 TalvoPD(PROFIBUS)，在其属性中填写网关模块的 IP 地址。$\r$\n$\r$\n点击 [完成(F)] 关闭安装程序。"
LangString TEXT_FINISH ${LANG_ENGLISH} "${PRODUCT} ${VERSION} is installed.$\r$\n$\r$\nIn the programming software's $\"Set PG/PC Interface$\", choose TalvoPD(MPI), TalvoPD(PPI) or TalvoPD(PROFIBUS) and enter the gateway module's IP address in its properties.$\r$\n$\r$\nClick Finish to close the setup."
; The name in the list of installed programs, in the language of the user who installed it.
LangString TEXT_DISPLAY_NAME ${LANG_SIMPCHINESE} "${PRODUCT} 编程通信驱动"
LangString TEXT_DISPLAY_NAME ${LANG_ENGLISH} "${PRODUCT} programming communication driver"
LangString TEXT_REGSVR32 ${LANG_SIMPCHINESE} "：regsvr32"
LangString TEXT_REGSVR32 ${LANG_ENGLISH} ": regsvr32"
LangString TEXT_RETURNED ${LANG_SIMPCHINESE} "返回"
LangString TEXT_RETURNED ${LANG_ENGLISH} "returned"
LangString TEXT_NOT_ADMIN ${LANG_SIMPCHINESE} "安装或卸载 ${PRODUCT} 需要管理员权限。请以管理员身份重新运行。"
LangString TEXT_NOT_ADMIN ${LANG_ENGLISH} "Installing or removing ${PRODUCT} needs administrator rights. Run it again as an administrator."
LangString TEXT_SETUP_IN_USE ${LANG_SIMPCHINESE} "以下文件正在被其他程序使用：$\r$\n$R9$\r$\n$\r$\n请关闭正在使用 ${PRODUCT} 的编程软件或工具，然后重新运行安装程序。系统未做任何更改。"
LangString TEXT_SETUP_IN_USE ${LANG_ENGLISH} "These files are in use by another program:$\r$\n$R9$\r$\n$\r$\nClose the programming software or tool that uses ${PRODUCT}, then run the setup again. Nothing was changed."
LangString TEXT_DRIVER_WRITE ${LANG_SIMPCHINESE} "无法写入 ${PRODUCT} 的驱动文件。已撤销本次安装，系统中没有留下驱动的文件和注册表项。$\r$\n请以管理员身份重新运行安装程序。"
LangString TEXT_DRIVER_WRITE ${LANG_ENGLISH} "The ${PRODUCT} driver files could not be written. The installation was taken back: no file or registry key of the driver is left.$\r$\nRun the setup again as an administrator."
LangString TEXT_REGISTRATION ${LANG_SIMPCHINESE} "注册 ${PRODUCT} 的逻辑设备失败（regsvr32 返回 $R7）。已撤销本次安装，系统中没有留下驱动的文件和注册表项。$\r$\n请以管理员身份重新运行安装程序。"
LangString TEXT_REGISTRATION ${LANG_ENGLISH} "Registering the ${PRODUCT} logical devices failed (regsvr32 returned $R7). The installation was taken back: no file or registry key of the driver is left.$\r$\nRun the setup again as an administrator."
LangString TEXT_SEC_DRIVER ${LANG_SIMPCHINESE} "驱动程序"
LangString TEXT_SEC_DRIVER ${LANG_ENGLISH} "Drivers"
LangString TEXT_SEC_TOOLS ${LANG_SIMPCHINESE} "工具：scpcli 和 tracev"
LangString TEXT_SEC_TOOLS ${LANG_ENGLISH} "Tools: scpcli and tracev"
LangString TEXT_TOOLS_WRITE ${LANG_SIMPCHINESE} "无法写入 $INSTDIR 中的工具。已撤销本次安装，系统中没有留下驱动的文件和注册表项。"
LangString TEXT_TOOLS_WRITE ${LANG_ENGLISH} "The tools could not be written to $INSTDIR. The installation was taken back: no file or registry key of the driver is left."
LangString TEXT_DESC_DRIVER ${LANG_SIMPCHINESE} "驱动程序 TalvoPDN.dll（32 位）和 TalvoPDN64.dll（64 位）及其帮助文件，安装到 Windows 系统目录，并注册三个接口。"
LangString TEXT_DESC_DRIVER ${LANG_ENGLISH} "The drivers TalvoPDN.dll (32-bit) and TalvoPDN64.dll (64-bit) with their help files, installed into the Windows system directory, and the three interfaces registered."
LangString TEXT_DESC_TOOLS ${LANG_SIMPCHINESE} "命令行工具：scpcli 通过驱动读写 PLC 的数据块，tracev 显示 64 位驱动的调试跟踪；附说明文件 README.txt。"
LangString TEXT_DESC_TOOLS ${LANG_ENGLISH} "Command-line tools: scpcli reads and writes a PLC's data blocks through the driver and checks the chain (scpcli doctor), tracev shows the 64-bit driver's debug trace; with README.txt."
LangString TEXT_UNINSTALL_IN_USE ${LANG_SIMPCHINESE} "以下文件正在被其他程序使用：$\r$\n$R9$\r$\n$\r$\n请关闭正在使用 ${PRODUCT} 的编程软件或工具，然后重新运行卸载程序。系统未做任何更改。"
LangString TEXT_UNINSTALL_IN_USE ${LANG_ENGLISH} "These files are in use by another program:$\r$\n$R9$\r$\n$\r$\nClose the programming software or tool that uses ${PRODUCT}, then run the uninstaller again. Nothing was changed."
LangString TEXT_UNREGISTRATION ${LANG_SIMPCHINESE} "注销 ${PRODUCT} 的逻辑设备失败（regsvr32 返回 $R0）。驱动文件保留未删除；请以管理员身份重新运行卸载程序。"
LangString TEXT_UNREGISTRATION ${LANG_ENGLISH} "Unregistering the ${PRODUCT} logical devices failed (regsvr32 returned $R0). The driver files were kept; run the uninstaller again as an administrator."

; ---- The files of the driver, shared by setup and uninstall ----

; Calls MACRO PATH for every file the driver puts into the system directories. File-system
; redirection must be off, so that System32 means the 64-bit system directory.
!macro DRIVER_FILES MACRO
  ${If} ${RunningX64}
    !insertmacro ${MACRO} "$WINDIR\System32\TalvoPDN64.dll"
    !insertmacro ${MACRO} "$WINDIR\System32\TalvoPDNhlp.txt"
    !insertmacro ${MACRO} "$WINDIR\System32\TalvoPDNhlp_en.txt"
    !insertmacro ${MACRO} "$WINDIR\SysWOW64\TalvoPDN.dll"
    !insertmacro ${MACRO} "$WINDIR\SysWOW64\TalvoPDNhlp.txt"
    !insertmacro ${MACRO} "$WINDIR\SysWOW64\TalvoPDNhlp_en.txt"
  ${Else}
    !insertmacro ${MACRO} "$SYSDIR\TalvoPDN.dll"
    !insertmacro ${MACRO} "$SYSDIR\TalvoPDNhlp.txt"
    !insertmacro ${MACRO} "$SYSDIR\TalvoPDNhlp_en.txt"
  ${EndIf}
!macroend

!macro TOOL_FILES MACRO
  !insertmacro ${MACRO} "$INSTDIR\scpcli.exe"
  !insertmacro ${MACRO} "$INSTDIR\scpcli32.exe"
  !insertmacro ${MACRO} "$INSTDIR\tracev.exe"
  !insertmacro ${MACRO} "$INSTDIR\README.txt"
!macroend

; $R9 := the file, if a running program holds it open (a host with the driver loaded, a tool).
!macro CHECK_FREE PATH
  ${If} $R9 == ""
  ${AndIf} ${FileExists} "${PATH}"
    ClearErrors
    FileOpen $R8 "${PATH}" a
    ${If} ${Errors}
      StrCpy $R9 "${PATH}"
    ${Else}
      FileClose $R8
    ${EndIf}
  ${EndIf}
!macroend

!macro DELETE_FILE PATH
  Delete "${PATH}"
!macroend

; $R9 := "" when no file of ours is in use, else the first that is.
!macro DEFINE_FIND_FILE_IN_USE PREFIX
  Function ${PREFIX}FindFileInUse
    StrCpy $R9 ""
    ${DisableX64FSRedirection}
    !insertmacro DRIVER_FILES CHECK_FREE
    ${EnableX64FSRedirection}
    !insertmacro TOOL_FILES CHECK_FREE
  FunctionEnd
!macroend
!insertmacro DEFINE_FIND_FILE_IN_USE ""
!ifdef UNINSTALLER_WRITER
  !insertmacro DEFINE_FIND_FILE_IN_USE "un."
!endif

; Runs DllInstall of a DLL through the regsvr32 of the same system directory (of its bitness),
; unless an earlier run failed or the DLL is not there; $R0 := regsvr32's exit code, or "error"
; when it could not start.
!macro REGSVR32 DIRECTORY DLL OPTIONS
  ${If} $R0 == 0
  ${AndIf} ${FileExists} "${DIRECTORY}\${DLL}"
    ClearErrors
    ExecWait '"${DIRECTORY}\regsvr32.exe" ${OPTIONS} "${DIRECTORY}\${DLL}"' $R0
    ${If} ${Errors}
      StrCpy $R0 "error"
    ${EndIf}
    DetailPrint "${DLL}$(TEXT_REGSVR32) ${OPTIONS} $(TEXT_RETURNED) $R0"
  ${EndIf}
!macroend

; Registers or unregisters (the regsvr32 options on the stack) with every DLL of ours; $R0 := 0
; when all succeeded. The 32-bit file registers last: the host's keys name it as the driver.
; Unregistration goes on with the DLL that is there when the other is missing.
!macro DEFINE_REGISTER PREFIX
  Function ${PREFIX}RunRegistration
    Exch $R4
    StrCpy $R0 0
    ${If} ${RunningX64}
      ${DisableX64FSRedirection}
      !insertmacro REGSVR32 "$WINDIR\System32" "TalvoPDN64.dll" $R4
      ${EnableX64FSRedirection}
      !insertmacro REGSVR32 "$WINDIR\SysWOW64" "TalvoPDN.dll" $R4
    ${Else}
      !insertmacro REGSVR32 "$SYSDIR" "TalvoPDN.dll" $R4
    ${EndIf}
    Pop $R4
  FunctionEnd

  ; Deletes every file of ours, the uninstaller and the Add/Remove entry.
  Function ${PREFIX}RemoveEverything
    ${DisableX64FSRedirection}
    !insertmacro DRIVER_FILES DELETE_FILE
    ${EnableX64FSRedirection}
    !insertmacro TOOL_FILES DELETE_FILE
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ${If} ${RunningX64}
      SetRegView 64
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    SetRegView lastused
  FunctionEnd
!macroend
!insertmacro DEFINE_REGISTER ""
!ifdef UNINSTALLER_WRITER
  !insertmacro DEFINE_REGISTER "un."
!endif

!macro REQUIRE_ADMIN
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "$(TEXT_NOT_ADMIN)" /SD IDOK
    SetErrorLevel ${EXIT_NOT_ADMIN}
    Quit
  ${EndIf}
!macroend

; ---- Setup ----

; The four settings of each logical device that the user set in its property sheet: kept across an
; installation over an earlier one (registration writes the factory values).
!macro SETTINGS MACRO
  !insertmacro ${MACRO} 0 "TalvoPD(MPI)" TCP_ADDR
  !insertmacro ${MACRO} 1 "TalvoPD(MPI)" TCP_PORT
  !insertmacro ${MACRO} 2 "TalvoPD(MPI)" TCP_TIMEOUT
  !insertmacro ${MACRO} 3 "TalvoPD(MPI)" FastAck
  !insertmacro ${MACRO} 4 "TalvoPD(PPI)" TCP_ADDR
  !insertmacro ${MACRO} 5 "TalvoPD(PPI)" TCP_PORT
  !insertmacro ${MACRO} 6 "TalvoPD(PPI)" TCP_TIMEOUT
  !insertmacro ${MACRO} 7 "TalvoPD(PPI)" FastAck
  !insertmacro ${MACRO} 8 "TalvoPD(PROFIBUS)" TCP_ADDR
  !insertmacro ${MACRO} 9 "TalvoPD(PROFIBUS)" TCP_PORT
  !insertmacro ${MACRO} 10 "TalvoPD(PROFIBUS)" TCP_TIMEOUT
  !insertmacro ${MACRO} 11 "TalvoPD(PROFIBUS)" FastAck
!macroend
!macro DECLARE_SETTING INDEX DEVICE NAME
  Var setting${INDEX}
  Var kept${INDEX}
!macroend
!macro READ_SETTING INDEX DEVICE NAME
  ClearErrors
  ReadRegStr $setting${INDEX} HKLM "${LOGDEVICES}\${DEVICE}" "${NAME}"
  ${If} ${Errors}
    StrCpy $kept${INDEX} 0
  ${Else}
    StrCpy $kept${INDEX} 1
  ${EndIf}
!macroend
!macro WRITE_SETTING INDEX DEVICE NAME
  ${If} $kept${INDEX} == 1
    WriteRegStr HKLM "${LOGDEVICES}\${DEVICE}" "${NAME}" $setting${INDEX}
  ${EndIf}
!macroend
!insertmacro SETTINGS DECLARE_SETTING

!ifdef UNINSTALLER_WRITER
; The first pass: this program writes the uninstaller into its /D= folder and does nothing else.
SilentInstall silent
Function .onInit
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetErrorLevel 0
  Quit
FunctionEnd
!else
Function .onInit
  SetShellVarContext all
  !insertmacro REQUIRE_ADMIN
  ; An installation from the MSI package is that package's to upgrade and remove.
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  ReadRegStr $0 HKLM "${MSI_KEY}" "ProductCode"
  SetRegView lastused
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} 已经由 MSI 安装包安装（产品代码 $0）。请先在“程序和功能”中卸载它，或运行：$\r$\nmsiexec /x $0$\r$\n然后再运行本安装程序；也可以用新版本的 MSI 包升级。系统未做任何更改。" /SD IDOK
    SetErrorLevel ${EXIT_MSI_INSTALLED}
    Quit
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    SetRegView 64
  ${EndIf}
  ; Installing over an earlier copy: its folder.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  SetRegView lastused
FunctionEnd
!endif

; Stops the installation with a message (interactive) or an exit code (silent).
!macro FAIL CODE TEXT
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel ${CODE}
  Abort
!macroend

Section "$(TEXT_SEC_DRIVER)" SecDriver
  SectionIn RO
  Call FindFileInUse
  ${If} $R9 != ""
    !insertmacro FAIL ${EXIT_IN_USE} "$(TEXT_SETUP_IN_USE)"
  ${EndIf}

  SetRegView 32
  !insertmacro SETTINGS READ_SETTING
  SetRegView lastused

  SetOverwrite try
  ClearErrors
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    SetOutPath "$WINDIR\System32"
    File "${STAGE}\x64\TalvoPDN64.dll"
    File "${STAGE}\x64\TalvoPDNhlp.txt"
    File "${STAGE}\x64\TalvoPDNhlp_en.txt"
    SetOutPath "$WINDIR\SysWOW64"
    File "${STAGE}\x86\TalvoPDN.dll"
    File "${STAGE}\x86\TalvoPDNhlp.txt"
    File "${STAGE}\x86\TalvoPDNhlp_en.txt"
    ${EnableX64FSRedirection}
  ${Else}
    SetOutPath "$SYSDIR"
    File "${STAGE}\x86\TalvoPDN.dll"
    File "${STAGE}\x86\TalvoPDNhlp.txt"
    File "${STAGE}\x86\TalvoPDNhlp_en.txt"
  ${EndIf}
  ${If} ${Errors}
    Call RemoveEverything
    !insertmacro FAIL ${EXIT_WRITE} "$(TEXT_DRIVER_WRITE)"
  ${EndIf}

  Push "/s /n /i:quiet"
  Call RunRegistration
  ${If} $R0 != 0
    StrCpy $R7 $R0
    Push "/s /u /n /i:quiet"
    Call RunRegistration
    Call RemoveEverything
    !insertmacro FAIL ${EXIT_REGISTRATION} "$(TEXT_REGISTRATION)"
  ${EndIf}

  SetRegView 32
  !insertmacro SETTINGS WRITE_SETTING
  SetRegView lastused
SectionEnd

Section "$(TEXT_SEC_TOOLS)" SecTools
  SetOverwrite try
  ClearErrors
  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "${STAGE}\x64\scpcli.exe"
    File "/oname=scpcli32.exe" "${STAGE}\x86\scpcli.exe"
    File "${STAGE}\x64\tracev.exe"
  ${Else}
    File "${STAGE}\x86\scpcli.exe"
  ${EndIf}
  File "${STAGE}\README.txt"
  ${If} ${Errors}
    Push "/s /u /n /i:quiet"
    Call RunRegistration
    Call RemoveEverything
    !insertmacro FAIL ${EXIT_WRITE} "$(TEXT_TOOLS_WRITE)"
  ${EndIf}
SectionEnd

Section "-Add/Remove entry"
  ; Tools of an earlier installation that are not wanted this time.
  ${IfNot} ${SectionIsSelected} ${SecTools}
    !insertmacro TOOL_FILES DELETE_FILE
  ${EndIf}
  SetOutPath "$INSTDIR"
  ; The uninstaller of the first pass (signed there when the release is).
  !ifdef UNINSTALLER
    File "/oname=uninstall.exe" "${UNINSTALLER}"
  !endif
  SectionGetSize ${SecDriver} $0
  ${If} ${SectionIsSelected} ${SecTools}
    SectionGetSize ${SecTools} $1
    IntOp $0 $0 + $1
  ${EndIf}
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "$(TEXT_DISPLAY_NAME)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Talvo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SetRegView lastused
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDriver} "$(TEXT_DESC_DRIVER)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecTools} "$(TEXT_DESC_TOOLS)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; ---- Uninstall ----
!ifdef UNINSTALLER_WRITER

Function un.onInit
  SetShellVarContext all
  !insertmacro REQUIRE_ADMIN
FunctionEnd

Section "Uninstall"
  Call un.FindFileInUse
  ${If} $R9 != ""
    !insertmacro FAIL ${EXIT_IN_USE} "$(TEXT_UNINSTALL_IN_USE)"
  ${EndIf}
  Push "/s /u /n /i:quiet"
  Call un.RunRegistration
  ${If} $R0 != 0
    !insertmacro FAIL ${EXIT_REGISTRATION} "$(TEXT_UNREGISTRATION)"
  ${EndIf}
  Call un.RemoveEverything
SectionEnd
!endif
