#!/bin/sh
# The setup program under Wine, run the way a field engineer or a software-distribution tool runs
# it, in a fresh 64-bit prefix inside the sandbox (tests/sandbox.sh):
#   - silent install over an earlier release: no window, exit code 0, the DLLs and help files where a
#     32-bit and a 64-bit host look for them, the tools, the SINEC keys in the 32-bit registry view
#     (none in the 64-bit view), one Add/Remove entry with the version;
#   - the installed scpcli of each bitness loads the driver by its bare name from the system
#     directory and reads DB1 through the module simulator (bridge) from the S7 server;
#   - installing again keeps the user's settings and changes nothing else;
#   - a driver held by a running host: setup and uninstall refuse with exit code 3, change nothing;
#   - silent uninstall (the entry's QuietUninstallString) removes files, keys and entry;
#   - a registration that fails is taken back: exit code 4, no file, key or entry left;
#   - on 32-bit Windows (a 32-bit prefix): install, read DB1, uninstall.
# Ends with "N passed, N failed"; exits non-zero on any failure.
# Usage: sh tests/release/installer.sh   (builds what it needs; TALVO_BUILD as in tests/e2e/lib.sh)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. "$root/tests/e2e/lib.sh"
. "$root/tests/release/lib.sh"
packages="$TALVO_BUILD/installer-test"

if [ "${1:-}" != --inside ]; then
  release_packages installer
  exec sh tests/sandbox.sh sh "$root/tests/release/installer.sh" --inside
fi

work=$(mktemp -d /tmp/talvo-installer.XXXXXX)
prefix32="$work/prefix32"
cleanup() {
  stop_all
  [ -z "${HOLD_PID:-}" ] || kill "$HOLD_PID" 2>/dev/null
  if [ -d "$prefix32" ]; then
    WINEPREFIX="$prefix32" wineserver -k 2>/dev/null
    rm -rf "$prefix32"
  fi
}
trap cleanup EXIT
. "$root/tests/tally.sh"

drive_c="$WINEPREFIX/drive_c"
system64="$drive_c/windows/system32"
system32="$drive_c/windows/syswow64"
tools="$drive_c/Program Files/TalvoPD"
version=$(cat "$packages/current/version" 2>/dev/null || sed -n 's/^#define TALVO_VERSION "\(.*\)"$/\1/p' \
  "$TALVO_BUILD/win64/generated/talvo_version.h")
# The programs and DLLs as the release packs them (padded and checksummed for signing).
payload="$packages/unpacked/TalvoPD-$version"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TalvoPD'

# The programs run from a folder of their own on C:, where no driver lies beside them.
mkdir -p "$drive_c/probe/x86"
cp "$TALVO_BUILD/win64/bin/installer_probe.exe" "$drive_c/probe/"
cp "$TALVO_BUILD/win32/bin/installer_probe.exe" "$drive_c/probe/x86/"
cp "$packages/current/TalvoPD-$version-setup.exe" "$drive_c/probe/setup.exe"
cp "$packages/earlier/TalvoPD-0.9.0-setup.exe" "$drive_c/probe/setup-earlier.exe"
probe='C:\probe\installer_probe.exe'
probe32='C:\probe\x86\installer_probe.exe'

# win PROGRAM ARGS...: a Windows program, bounded in time, its output without carriage returns
# (through a file: a process it leaves running cannot hold the output open).
win() {
  win_status=0
  timeout 240 wine "$@" >"$work/win.out" 2>&1 || win_status=$?
  tr -d '\r' <"$work/win.out"
  return $win_status
}

# run_watched NAME WANT COMMAND_LINE...: the command exits with WANT and shows no window.
run_watched() {
  name=$1
  want=$2
  shift 2
  got=0
  win "$probe" watch "$@" >"$work/watch.out" || got=$?
  if [ "$got" = "$want" ] && grep -qx 'windows: 0' "$work/watch.out"; then
    pass "$name"
  else
    fail "$name: exit code $got (wanted $want), windows shown:" "$work/watch.out"
  fi
}

# reg_export KEY VIEW: the key and everything below it as text ("" when it is not there).
reg_export() {
  rm -f "$work/export.reg"
  wine reg export "$1" 'Z:'"$(echo "$work/export.reg" | tr / '\\')" /reg:"$2" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$work/export.reg" | tr -d '\r' | sed 1d
}

# Keys below the SINEC root in the 32-bit view, each with its number of values, sorted.
sinec_shape() {
  reg_export 'HKLM\Software\Siemens\SINEC' 32 | awk '
    /^\[/ { if (key != "") print key, n; key = $0; n = 0; next }
    /^"/ { n++ }
    END { if (key != "") print key, n }' |
    sed 's/^\[HKEY_LOCAL_MACHINE\\Software\\Siemens\\SINEC\\\{0,1\}//; s/\] / /' | sort
}

cat >"$work/registered.shape" <<'EOF'
 0
DLLs 0
DLLs\*QMZT0002 3
DLLs\*QMZT0002\0000 1
DLLs\*QMZT0002\0000\NDi 1
DefDevices 0
DefDevices\DefaultLogDevices 0
DefDevices\DefaultLogDevices\TalvoPD(MPI) 19
DefDevices\DefaultLogDevices\TalvoPD(MPI)\NDi 7
DefDevices\DefaultLogDevices\TalvoPD(PPI) 18
DefDevices\DefaultLogDevices\TalvoPD(PPI)\NDi 7
DefDevices\DefaultLogDevices\TalvoPD(PROFIBUS) 19
DefDevices\DefaultLogDevices\TalvoPD(PROFIBUS)\NDi 7
DefDevices\DeviceID 0
DefDevices\DeviceID\*QMZT0002 6
LogDevices 0
LogDevices\TalvoPD(MPI) 20
LogDevices\TalvoPD(MPI)\NDi 9
LogDevices\TalvoPD(PPI) 19
LogDevices\TalvoPD(PPI)\NDi 7
LogDevices\TalvoPD(PROFIBUS) 20
LogDevices\TalvoPD(PROFIBUS)\NDi 9
EOF
sort -o "$work/registered.shape" "$work/registered.shape"
# What unregistration leaves: the parents, which belong to the host's tree.
grep -E '^(|DLLs|DefDevices|DefDevices\\DefaultLogDevices|DefDevices\\DeviceID|LogDevices) 0$' \
  "$work/registered.shape" >"$work/parents.shape"


files_unchanged() { installed_files_are_the_builds && tools_are_the_builds; }

tools_are_the_builds() {
  cmp "$tools/scpcli.exe" "$payload/x64/scpcli.exe" &&
    cmp "$tools/scpcli32.exe" "$payload/x86/scpcli.exe" &&
    cmp "$tools/tracev.exe" "$payload/x64/tracev.exe" &&
    [ -s "$tools/README.txt" ] && [ -s "$tools/uninstall.exe" ]
}

registered_in_the_32_bit_view_only() {
  sinec_shape | diff "$work/registered.shape" - &&
    reg_export 'HKLM\Software\Siemens\SINEC\LogDevices\TalvoPD(MPI)' 32 | grep -qx '"L4DRIVER"="TalvoPDN.dll"' &&
    # the 32-bit file registered last: its driver description (two blanks)
    reg_export 'HKLM\Software\Siemens\SINEC\DLLs\*QMZT0002\0000' 32 |
    grep -qx '"DriverDesc"="TalvoPD  Programing Driver"' &&
    [ -z "$(reg_export 'HKLM\Software\Siemens' 64)" ]
}

# one_entry VERSION: exactly one Add/Remove entry of ours, in the 64-bit view, with that version.
one_entry() {
  reg_export "$uninstall_key" 64 >"$work/entry"
  cat "$work/entry"
  grep -qx '"DisplayName"="TalvoPD 编程通信驱动"' "$work/entry" &&
    grep -qx "\"DisplayVersion\"=\"$1\"" "$work/entry" &&
    grep -qx '"Publisher"="Talvo"' "$work/entry" &&
    grep -qx '"UninstallString"="\\"C:\\\\Program Files\\\\TalvoPD\\\\uninstall.exe\\""' "$work/entry" &&
    grep -qx '"QuietUninstallString"="\\"C:\\\\Program Files\\\\TalvoPD\\\\uninstall.exe\\" /S"' "$work/entry" &&
    grep -q '^"EstimatedSize"=dword:0000[1-9a-f]' "$work/entry" &&
    [ "$(reg_export 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' 64 | grep -c '^\[.*TalvoPD')" = 1 ] &&
    [ -z "$(reg_export "$uninstall_key" 32)" ]
}

nothing_left() {
  ls "$system64"/Talvo* "$system32"/Talvo* 2>/dev/null
  [ -z "$(ls "$system64"/Talvo* "$system32"/Talvo* 2>/dev/null)" ] && [ ! -e "$tools" ] &&
    sinec_shape | diff "$work/parents.shape" - && [ -z "$(reg_export "$uninstall_key" 64)" ]
}

# read_db1 NAME PROGRAM DRIVER_PATH [scpcli options]: reads the start of DB1 through the driver
# that Windows found at DRIVER_PATH.
read_db1() {
  name=$1
  program=$2
  driver=$3
  shift 3
  got=0
  win "$program" --lang en -v "$@" read --db 1 --start 0 --count 16 >"$work/read.out" || got=$?
  if [ $got = 0 ] && grep -qxF "driver: $driver" "$work/read.out" &&
    grep -qF "     0  48 45 4C 4C 4F 20 54 41 4C 56 4F" "$work/read.out"; then
    pass "$name"
  else
    fail "$name: exit status $got" "$work/read.out"
  fi
}

echo "== silent install over an earlier release (version $version)"
run_watched "the earlier release installs silently" 0 'C:\probe\setup-earlier.exe' /S
check "its entry carries its version" one_entry 0.9.0
run_watched "this release installs over it silently, without a window" 0 'C:\probe\setup.exe' /S
check "each DLL and a help file in the system directory of its bitness" installed_files_are_the_builds
check "the tools of both bitnesses, the README and the uninstaller in Program Files" tools_are_the_builds
check "the SINEC keys in the 32-bit registry view, none in the 64-bit view" registered_in_the_32_bit_view_only
check "one Add/Remove entry, with this version" one_entry "$version"
tools_tell_the_version() {
  win 'C:\Program Files\TalvoPD\scpcli.exe' --version | grep -F "scpcli $version" &&
    win 'C:\Program Files\TalvoPD\tracev.exe' --version | grep -F "tracev $version"
}
check "the installed tools tell the same version" tools_tell_the_version

echo "== the installed driver at work"
if start_plc "$work/plc.log" --size 64 && start_module "$work/module.log"; then
  set_settings $MODULE_ADDR $ISO_PORT 3000 1 || fail "the settings key is written"
  read_db1 "64-bit scpcli: the driver by its bare name from System32 reads DB1" \
    'C:\Program Files\TalvoPD\scpcli.exe' 'C:\windows\system32\TalvoPDN64.dll'
  # A 32-bit process sees SysWOW64 under the name System32.
  read_db1 "32-bit scpcli: the 32-bit driver by its bare name reads DB1" \
    'C:\Program Files\TalvoPD\scpcli32.exe' 'C:\windows\system32\TalvoPDN.dll' --dll TalvoPDN.dll
else
  fail "the PLC and the module start"
fi

echo "== installing again"
reg_export 'HKLM\Software\Siemens\SINEC' 32 >"$work/sinec-before"
run_watched "the same release installs again silently" 0 'C:\probe\setup.exe' /S
reg_export 'HKLM\Software\Siemens\SINEC' 32 >"$work/sinec-after"
check "the registry is unchanged: the user's settings kept, no value twice" \
  diff "$work/sinec-before" "$work/sinec-after"
check "the settings are the user's, not the factory values" \
  grep -qx '"TCP_ADDR"="127.0.0.1"' "$work/sinec-after"
check "still one Add/Remove entry" one_entry "$version"
read_db1 "the driver still reads DB1" 'C:\Program Files\TalvoPD\scpcli.exe' 'C:\windows\system32\TalvoPDN64.dll'
stop_all

echo "== a host holds the driver"
# hold_driver PROBE DLL: a host process with the driver loaded, until release_driver.
hold_driver() {
  wine "$1" hold "$2" 120 >"$work/hold.out" 2>&1 &
  HOLD_PID=$!
  wait_for_line "$work/hold.out" loaded 30
}
release_driver() {
  kill "$HOLD_PID" 2>/dev/null
  wait "$HOLD_PID" 2>/dev/null
  HOLD_PID=""
}
if hold_driver "$probe" TalvoPDN64.dll; then
  run_watched "setup refuses while the 64-bit driver is loaded (exit code 3)" 3 'C:\probe\setup.exe' /S
  release_driver
else
  fail "a host loads the 64-bit driver" "$work/hold.out"
fi
if hold_driver "$probe32" TalvoPDN.dll; then
  # _?= runs the uninstaller in place, so that its exit code comes back.
  run_watched "uninstall refuses while the 32-bit driver is loaded (exit code 3)" 3 \
    '"C:\Program Files\TalvoPD\uninstall.exe" /S _?=C:\Program Files\TalvoPD'
  release_driver
else
  fail "a host loads the 32-bit driver" "$work/hold.out"
fi
check "neither changed a file" files_unchanged
reg_export 'HKLM\Software\Siemens\SINEC' 32 >"$work/sinec-held"
check "nor the registry" diff "$work/sinec-after" "$work/sinec-held"
check "nor the entry" one_entry "$version"

echo "== silent uninstall"
# The entry's command line, as a software-distribution tool runs it.
quiet=$(sed -n 's/^"QuietUninstallString"="\(.*\)"$/\1/p' "$work/entry" | sed 's/\\\(.\)/\1/g')
echo "   $quiet"
# The uninstaller runs from a copy of itself and returns at once; wait for the entry to go.
win "$probe" watch "$quiet" >"$work/uninstall.out" || fail "the uninstaller starts" "$work/uninstall.out"
n=0
while [ -n "$(reg_export "$uninstall_key" 64)" ] && [ $n -lt 60 ]; do
  sleep 1
  n=$((n + 1))
done
sleep 1
check "the QuietUninstallString removes files, keys and entry" nothing_left

echo "== a registration that fails"
# The driver identifier's key, locked against values: registration fails half-way. The lock also
# keeps the (empty) key from being deleted, as deleting needs full access; everything else goes.
locked='DefDevices\DeviceID\*QMZT0002'
win "$probe" lock-key "Software\Siemens\SINEC\\$locked" >"$work/lock.out" || fail "the key is locked" "$work/lock.out"
run_watched "setup reports the failed registration (exit code 4), without a window" 4 'C:\probe\setup.exe' /S
{ cat "$work/parents.shape"; echo "$locked 0"; } | sort >"$work/locked.shape"
taken_back() {
  sinec_shape | diff "$work/locked.shape" - &&
    win "$probe" unlock-key "Software\Siemens\SINEC\\$locked" &&
    wine reg delete "HKLM\Software\Siemens\SINEC\\$locked" /f /reg:32 &&
    nothing_left
}
check "and takes back everything but the locked key" taken_back

echo "== 32-bit Windows"
# A 32-bit prefix of its own (one system directory, one registry view), prepared once like the
# sandbox's 64-bit one, with its own wineserver.
template32="$TALVO_BUILD/wineprefix-template-win32"
if [ ! -f "$template32/.ready" ]; then
  rm -rf "$template32"
  WINEARCH=win32 WINEPREFIX="$template32" sh "$root/tests/wine-prefix-setup.sh" && touch "$template32/.ready"
fi
WINEPREFIX="$prefix32"
export WINEPREFIX
cp -a "$template32" "$WINEPREFIX"
wineserver -p
# Wine's services start with the first program, keeping its output open: start them here.
wine cmd /c exit >/dev/null 2>&1 || true
system="$WINEPREFIX/drive_c/windows/system32"
tools="$WINEPREFIX/drive_c/Program Files/TalvoPD"
mkdir -p "$WINEPREFIX/drive_c/probe"
cp "$TALVO_BUILD/win32/bin/installer_probe.exe" "$packages/current/TalvoPD-$version-setup.exe" "$WINEPREFIX/drive_c/probe/"
probe='C:\probe\installer_probe.exe'
run_watched "the setup installs silently on 32-bit Windows" 0 "C:\\probe\\TalvoPD-$version-setup.exe" /S
installed_on_32_bit_windows() {
  cmp "$system/TalvoPDN.dll" "$payload/x86/TalvoPDN.dll" &&
    cmp "$system/TalvoPDNhlp.txt" "$payload/x86/TalvoPDNhlp.txt" &&
    cmp "$system/TalvoPDNhlp_en.txt" "$payload/x86/TalvoPDNhlp_en.txt" && [ ! -e "$system/TalvoPDN64.dll" ] &&
    cmp "$tools/scpcli.exe" "$payload/x86/scpcli.exe" && [ -s "$tools/README.txt" ] &&
    [ ! -e "$tools/scpcli32.exe" ] && [ ! -e "$tools/tracev.exe" ] &&
    sinec_shape | diff "$work/registered.shape" - &&
    reg_export "$uninstall_key" 32 | grep -x "\"DisplayVersion\"=\"$version\""
}
check "the 32-bit DLL, its help file and scpcli; the SINEC keys; the entry" installed_on_32_bit_windows
if start_plc "$work/plc.log" --size 64 && start_module "$work/module.log"; then
  set_settings $MODULE_ADDR $ISO_PORT 3000 1 || fail "the settings key is written"
  read_db1 "the installed scpcli reads DB1 through the driver in System32" \
    'C:\Program Files\TalvoPD\scpcli.exe' 'C:\windows\system32\TalvoPDN.dll'
else
  fail "the PLC and the module start"
fi
stop_all
win "$probe" watch '"C:\Program Files\TalvoPD\uninstall.exe" /S _?=C:\Program Files\TalvoPD' >"$work/watch.out"
removed_from_32_bit_windows() {
  cat "$work/watch.out"
  grep -qx 'exit code: 0' "$work/watch.out" && grep -qx 'windows: 0' "$work/watch.out" &&
    [ -z "$(ls "$system"/Talvo* 2>/dev/null)" ] && sinec_shape | diff "$work/parents.shape" - &&
    [ -z "$(reg_export "$uninstall_key" 32)" ] &&
    # run in place (_?=), the uninstaller leaves only itself
    [ "$(ls "$tools")" = uninstall.exe ]
}
check "silent uninstall removes files, keys and entry" removed_from_32_bit_windows

tally_end
