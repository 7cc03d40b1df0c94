#!/bin/sh
# Prepares a Wine prefix for the tests: no Mono/Gecko, no window-manager waits, CJK fonts for the
# Chinese texts. Usage: WINEPREFIX=/abs/path sh tests/wine-prefix-setup.sh
set -e
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
wineboot -i >/dev/null 2>&1
R='wine reg add'
$R 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
for f in 宋体 SimSun 新宋体 NSimSun; do
  $R 'HKCU\Software\Wine\Fonts\Replacements' /v "$f" /d 'Noto Sans CJK SC' /f >/dev/null
done
for f in Tahoma 'MS Shell Dlg' 'MS Shell Dlg 2' 'Microsoft Sans Serif'; do
  $R 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$f" /t REG_MULTI_SZ \
     /d 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC' /f >/dev/null
done
wineserver -w
