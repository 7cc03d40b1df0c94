#!/bin/sh
# The MSI package under Wine, as a plant's IT department deploys it, in a fresh 64-bit prefix
# inside the sandbox (tests/sandbox.sh):
#   - msiexec /i /qn of an earlier version: no window, exit code 0, the DLLs and help files by
#     bitness, the tools, the SINEC registry tree (32-bit view; none in the 64-bit view) equal to
#     the one the DLLs' own registration writes (regsvr32 of both, in the same prefix beforehand),
#     one Add/Remove entry from the package;
#   - a major upgrade to this version keeps the device settings the user changed, changes no
#     other value, leaves one entry with the new version; the earlier package then refuses;
#   - the installed scpcli of each bitness reads DB1 through the module simulator (bridge);
#   - the mix with the setup program: setup.exe refuses over the MSI installation (exit code 7),
#     the MSI refuses over the setup program's (msiexec fails, saying why in Chinese and English),
#     neither changes anything;
#   - silent uninstall by product code removes files, keys and entry; ADDLOCAL=Driver leaves
#     the tools out.
# Ends with "N passed, N failed"; exits non-zero on any failure.
# Usage: sh tests/release/msi.sh   (builds what it needs; TALVO_BUILD as in tests/e2e/lib.sh)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. "$root/tests/e2e/lib.sh"
. "$root/tests/release/lib.sh"
packages="$TALVO_BUILD/msi-test"

if [ "${1:-}" != --inside ]; then
  release_packages msi
  exec sh tests/sandbox.sh sh "$root/tests/release/msi.sh" --inside
fi

work=$(mktemp -d /tmp/talvo-msi.XXXXXX)
trap 'stop_all' EXIT
. "$root/tests/tally.sh"

drive_c="$WINEPREFIX/drive_c"
system64="$drive_c/windows/system32"
system32="$drive_c/windows/syswow64"
tools="$drive_c/Program Files/TalvoPD"
set -- "$packages"/current/TalvoPD-*-x64.msi
current_msi=$1
version=$(basename "$current_msi" -x64.msi | sed 's/^TalvoPD-//')
payload=$(echo "$packages"/unpacked/TalvoPD-*)
uninstall_root='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
msi_key='HKLM\Software\Talvo\TalvoPD\MSI'

mkdir -p "$drive_c/probe/x86"
cp "$TALVO_BUILD/win64/bin/installer_probe.exe" "$drive_c/probe/"
cp "$current_msi" "$drive_c/probe/current.msi"
cp "$packages/earlier/TalvoPD-0.9.0-x64.msi" "$drive_c/probe/earlier.msi"
cp "$packages/current/TalvoPD-$version-setup.exe" "$drive_c/probe/setup.exe"
probe='C:\probe\installer_probe.exe'

win() {
  win_status=0
  timeout 240 wine "$@" >"$work/win.out" 2>&1 || win_status=$?
  tr -d '\r' <"$work/win.out"
  return $win_status
}

# run_watched NAME WANT COMMAND_LINE: the command exits with WANT and shows no window (the exit
# code as the probe reports it: a process's status keeps only the low byte of 1603).
run_watched() {
  win "$probe" watch "$3" >"$work/watch.out"
  got=$(sed -n 's/^exit code: //p' "$work/watch.out")
  if [ "$got" = "$2" ] && grep -qx 'windows: 0' "$work/watch.out"; then
    pass "$1"
  else
    fail "$1: exit code $got (wanted $2)" "$work/watch.out"
    [ ! -f "$work/msi.log" ] || iconv -f UTF-16 -t UTF-8 "$work/msi.log" 2>/dev/null | grep -iE 'error|return value 3' | head -5
  fi
}
msi_log='/l*v Z:'"$(echo "$work/msi.log" | tr / '\\')"

reg_export() {
  rm -f "$work/export.reg"
  wine reg export "$1" 'Z:'"$(echo "$work/export.reg" | tr / '\\')" /reg:"$2" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$work/export.reg" | tr -d '\r' | sed 1d
}

# registry_tree: the SINEC tree of the 32-bit view, one "key<TAB>value" line per value (and one
# line per key), sorted: the order in which values were written does not count.
registry_tree() {
  reg_export 'HKLM\Software\Siemens\SINEC' 32 | awk '
    /^\[/ { key = $0; print key; next }
    /^"/ { print key "\t" $0 }' | LC_ALL=C sort
}

# The tree the DLLs' own registration writes, both DLLs as the setup program registers them
# (64-bit first, the 32-bit file last, each through the regsvr32 of its bitness, started by a
# 64-bit program so that System32 is the 64-bit directory), then taken away again.
echo "== the registry tree of the DLLs' registration"
cp "$payload/x64/TalvoPDN64.dll" "$system64/"
cp "$payload/x86/TalvoPDN.dll" "$system32/"
run_watched "regsvr32 registers the 64-bit DLL" 0 \
  'C:\windows\system32\regsvr32.exe /s /n /i:quiet C:\windows\system32\TalvoPDN64.dll'
run_watched "regsvr32 registers the 32-bit DLL" 0 \
  'C:\windows\syswow64\regsvr32.exe /s /n /i:quiet C:\windows\syswow64\TalvoPDN.dll'
registry_tree >"$work/registered.tree"
check "the registration writes the SINEC tree ($(grep -c '	' "$work/registered.tree") values)" \
  test "$(grep -c '	' "$work/registered.tree")" -gt 150
win "$probe" watch 'C:\windows\syswow64\regsvr32.exe /s /u /n /i:quiet C:\windows\syswow64\TalvoPDN.dll' >/dev/null
win "$probe" watch 'C:\windows\system32\regsvr32.exe /s /u /n /i:quiet C:\windows\system32\TalvoPDN64.dll' >/dev/null
rm -f "$system64/TalvoPDN64.dll" "$system32/TalvoPDN.dll"
wine reg delete 'HKLM\Software\Siemens' /f /reg:32 >/dev/null 2>&1
clean_prefix() { [ -z "$(ls "$system64"/Talvo* "$system32"/Talvo* 2>/dev/null)" ] && [ -z "$(registry_tree)" ]; }
check "unregistered and the files deleted: a clean prefix again" clean_prefix

installed_tools() {
  cmp "$tools/scpcli.exe" "$payload/x64/scpcli.exe" && cmp "$tools/scpcli32.exe" "$payload/x86/scpcli.exe" &&
    cmp "$tools/tracev.exe" "$payload/x64/tracev.exe" && cmp "$tools/README.txt" "$payload/README.txt"
}
# one_entry VERSION: exactly one Add/Remove entry of ours (64-bit view), the package's, with that
# version; the product code in it is the one the package noted for the setup program.
one_entry() {
  reg_export "$uninstall_root" 64 | awk '/^\[/ { key = $0 } /TalvoPD/ { print key }' | sort -u >"$work/entries"
  cat "$work/entries"
  [ "$(wc -l <"$work/entries")" = 1 ] || return 1
  code=$(sed -n 's/.*\\\({[0-9A-F-]*}\)\]$/\1/p' "$work/entries")
  reg_export "$uninstall_root\\$code" 64 >"$work/entry"
  cat "$work/entry"
  grep -qx '"DisplayName"="TalvoPD"' "$work/entry" &&
    grep -qx "\"DisplayVersion\"=\"$(echo "$1" | sed 's/^\([0-9]*\.[0-9]*\.[0-9]*\).*/\1/')\"" "$work/entry" &&
    grep -qx '"Publisher"="Talvo"' "$work/entry" &&
    reg_export "$msi_key" 64 | grep -qx "\"ProductCode\"=\"$code\"" &&
    [ -z "$(reg_export "$uninstall_root" 32 | grep TalvoPD)" ]
}
# tree_equals FILE: the SINEC tree is the one FILE holds.
tree_equals() { registry_tree | diff "$1" -; }
tree_is_the_registrations() {
  registry_tree | diff "$work/registered.tree" - && [ -z "$(reg_export 'HKLM\Software\Siemens' 64)" ]
}

echo "== the earlier version installs silently"
run_watched "msiexec /i earlier.msi /qn: exit code 0, no window" 0 "msiexec /i C:\\probe\\earlier.msi /qn $msi_log"
check "each DLL and a help file in the system directory of its bitness" installed_files_are_the_builds
check "the tools in Program Files\\TalvoPD" installed_tools
check "the SINEC tree is the one the DLLs' registration writes; nothing in the 64-bit view" tree_is_the_registrations
check "one Add/Remove entry, the package's, with version 0.9.0" one_entry 0.9.0

echo "== the user's settings, then a major upgrade to $version"
set_settings $MODULE_ADDR $ISO_PORT 3000 1 &&
  wine reg add 'HKLM\Software\Siemens\SINEC\LogDevices\TalvoPD(PPI)' /v TCP_PORT /d 1102 /f /reg:32 >/dev/null &&
  wine reg add 'HKLM\Software\Siemens\SINEC\LogDevices\TalvoPD(PROFIBUS)' /v FastAck /d 0 /f /reg:32 >/dev/null ||
  fail "the settings are written"
registry_tree >"$work/settings.tree"
check "the settings differ from the factory values" sh -c "! diff -q '$work/registered.tree' '$work/settings.tree'"
run_watched "msiexec /i current.msi /qn upgrades: exit code 0, no window" 0 "msiexec /i C:\\probe\\current.msi /qn $msi_log"
check "the device settings are kept, every other value as the registration writes it" \
  tree_equals "$work/settings.tree"
check "one Add/Remove entry, with version $version" one_entry "$version"
check "the files are this version's" installed_files_are_the_builds
check "and the tools" installed_tools
registry_tree >"$work/upgraded.tree"
run_watched "the earlier package refuses to install over it (exit code 1603)" 1603 \
  "msiexec /i C:\\probe\\earlier.msi /qn"
check "and changes neither the registry" tree_equals "$work/upgraded.tree"
check "nor the entry" one_entry "$version"

echo "== the installed driver at work"
if start_plc "$work/plc.log" --size 64 && start_module "$work/module.log"; then
  for program in scpcli.exe scpcli32.exe; do
    case $program in
      scpcli.exe) driver='C:\windows\system32\TalvoPDN64.dll'; options="" ;;
      *) driver='C:\windows\system32\TalvoPDN.dll'; options="--dll TalvoPDN.dll" ;;
    esac
    got=0
    # shellcheck disable=SC2086
    win "C:\\Program Files\\TalvoPD\\$program" --lang en -v $options read --db 1 --start 0 --count 16 >"$work/read.out" || got=$?
    if [ $got = 0 ] && grep -qxF "driver: $driver" "$work/read.out" &&
      grep -qF "     0  48 45 4C 4C 4F 20 54 41 4C 56 4F" "$work/read.out"; then
      pass "the installed $program reads DB1 through the driver by its bare name"
    else
      fail "the installed $program reads DB1: exit status $got" "$work/read.out"
    fi
  done
else
  fail "the PLC and the module start"
fi
stop_all

echo "== the setup program and the MSI package"
registry_tree >"$work/before-setup.tree"
run_watched "setup.exe /S refuses over the MSI installation (exit code 7)" 7 'C:\probe\setup.exe /S'
check "and changes neither the registry" tree_equals "$work/before-setup.tree"
check "nor a file" installed_files_are_the_builds
check "still the package's entry alone" one_entry "$version"
check "and no uninstaller of the setup program" test ! -e "$tools/uninstall.exe"

echo "== silent uninstall by product code"
code=$(reg_export "$msi_key" 64 | sed -n 's/^"ProductCode"="\(.*\)"$/\1/p')
run_watched "msiexec /x $code /qn: exit code 0, no window" 0 "msiexec /x $code /qn"
nothing_left() {
  ls "$system64"/Talvo* "$system32"/Talvo* "$tools" 2>/dev/null
  [ -z "$(ls "$system64"/Talvo* "$system32"/Talvo* 2>/dev/null)" ] && [ ! -e "$tools" ] &&
    ! registry_tree | grep -F 'TalvoPD' && ! registry_tree | grep -F 'QMZT0002' &&
    [ -z "$(reg_export "$uninstall_root" 64 | grep TalvoPD)" ] && [ -z "$(reg_export "$msi_key" 64)" ]
}
check "files, keys and entry are gone" nothing_left

echo "== the driver alone; the setup program's installation"
run_watched "msiexec /i current.msi ADDLOCAL=Driver /qn" 0 "msiexec /i C:\\probe\\current.msi ADDLOCAL=Driver /qn"
check "the DLLs without the tools" sh -c "test -e '$system64/TalvoPDN64.dll' && test ! -e '$tools/scpcli.exe'"
code=$(reg_export "$msi_key" 64 | sed -n 's/^"ProductCode"="\(.*\)"$/\1/p')
win msiexec /x "$code" /qn >/dev/null
run_watched "the setup program installs" 0 'C:\probe\setup.exe /S'
reg_export "$uninstall_root" 64 | grep '^\[' | sort >"$work/entries-before"
registry_tree >"$work/before-msi.tree"
run_watched "msiexec /i current.msi /qn refuses over it (exit code 1603)" 1603 "msiexec /i C:\\probe\\current.msi /qn"
# Run by hand, the package says why, in Chinese and then in English.
win "$probe" watch "msiexec /i C:\\probe\\current.msi /qb" >"$work/refusal.out"
if grep -qF "已经由安装程序 (setup.exe) 安装了 TalvoPD。请先在“程序和功能”中卸载它" "$work/refusal.out" &&
  grep -qF "TalvoPD was installed by its setup program (setup.exe): uninstall it" "$work/refusal.out"; then
  pass "msiexec /i current.msi /qb: the refusal's message in Chinese and English"
else
  fail "msiexec /i current.msi /qb: the refusal's message in Chinese and English" "$work/refusal.out"
fi
setup_untouched() {
  reg_export "$uninstall_root" 64 | grep '^\[' | sort | diff "$work/entries-before" - &&
    registry_tree | diff "$work/before-msi.tree" - && [ -z "$(reg_export "$msi_key" 64)" ] &&
    [ -s "$tools/uninstall.exe" ]
}
check "the setup program's entry alone, its uninstaller and keys untouched" setup_untouched

tally_end
