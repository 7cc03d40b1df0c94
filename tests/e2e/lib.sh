# Shared by scripts/demo.sh and tests/e2e/run.sh (sourced, POSIX sh): the builds they need, and the
# cast of the end-to-end path inside the sandbox of tests/sandbox.sh:
#   the PLC     an S7 server (tools/s7server) at 127.0.0.2:102
#   the module  the gateway module simulator gwsim at 127.0.0.1:102, bridging to the PLC
#   the host    scpcli.exe, loading TalvoPDN64.dll or TalvoPDN.dll under Wine, with a notice window
#               or without (--no-window); and the example client scp_read_write.exe
# The caller sets `root` (the source tree) and, before the path runs, `work` (a folder for logs).
# Set TALVO_BUILD to use build folders other than build/<preset>.

TALVO_BUILD=${TALVO_BUILD:-$root/build}
export TALVO_BUILD
PLC_ADDR=127.0.0.2
MODULE_ADDR=127.0.0.1
ISO_PORT=102
GWSIM="$TALVO_BUILD/native/bin/gwsim"
PLC_PID=""
MODULE_PID=""

# Configures the three presets and builds what the path needs: gwsim and modsim natively, the two DLLs,
# scpcli and the example client for Windows. Quick when everything is up to date.
e2e_build() {
  for preset in native win64 win32; do
    case $preset in
      native) targets="gwsim modsim" ;;
      win64) targets="TalvoPDN64 scpcli scp_read_write" ;;
      win32) targets="TalvoPDN scpcli scp_read_write" ;;
    esac
    if [ ! -f "$TALVO_BUILD/$preset/CMakeCache.txt" ]; then
      cmake --preset $preset -B "$TALVO_BUILD/$preset" >/dev/null
    fi
    # shellcheck disable=SC2086
    cmake --build "$TALVO_BUILD/$preset" --target $targets >"$TALVO_BUILD/e2e-build-$preset.log" 2>&1 || {
      tail -30 "$TALVO_BUILD/e2e-build-$preset.log" >&2
      echo "building $targets ($preset) failed" >&2
      return 1
    }
  done
}

# The Windows build folder of a DLL name.
bin_of() {
  case $1 in
    TalvoPDN64) echo "$TALVO_BUILD/win64/bin" ;;
    TalvoPDN) echo "$TALVO_BUILD/win32/bin" ;;
  esac
}

# wait_for_line FILE TEXT SECONDS
wait_for_line() {
  n=0
  while [ $n -lt $(($3 * 10)) ]; do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}

# start_plc LOG [s7server options]
start_plc() {
  log=$1
  shift
  node "$root/tools/s7server/s7server.js" --address $PLC_ADDR --port $ISO_PORT --verbose "$@" >"$log" 2>&1 &
  PLC_PID=$!
  wait_for_line "$log" listening 10 || { cat "$log" >&2; return 1; }
}

# stop_plc [SIGNAL]: TERM (default) lets the server print its data block; KILL drops it at once.
stop_plc() {
  [ -n "$PLC_PID" ] || return 0
  kill -"${1:-TERM}" "$PLC_PID" 2>/dev/null || true
  wait "$PLC_PID" 2>/dev/null || true
  PLC_PID=""
}

# start_module LOG [gwsim options]; bridges to the PLC unless the options say otherwise.
start_module() {
  log=$1
  shift
  [ $# -gt 0 ] || set -- --bridge $PLC_ADDR:$ISO_PORT
  "$GWSIM" --address $MODULE_ADDR --port $ISO_PORT --no-stdin -v "$@" >"$log" 2>&1 &
  MODULE_PID=$!
  wait_for_line "$log" listening 10 || { cat "$log" >&2; return 1; }
}

stop_module() {
  [ -n "$MODULE_PID" ] || return 0
  kill -TERM "$MODULE_PID" 2>/dev/null || true
  wait "$MODULE_PID" 2>/dev/null || true
  MODULE_PID=""
}

stop_all() {
  stop_module
  stop_plc
}

# scpcli DLL ARGS...: the client of that build, its lines as UTF-8 without carriage returns, line
# by line as they come. It speaks English unless SCPCLI_LANG says otherwise ("zh", or "" for the
# user's UI language); its output is in the sandbox's code page (SCPCLI_CP, default 936). Bounded in
# time so that a message box nobody answers cannot hold the run.
scpcli() {
  dll=$1
  shift
  # The exit status of scpcli, not of the converter, comes back.
  scpcli_lang=${SCPCLI_LANG-en}
  set -- ${scpcli_lang:+--lang $scpcli_lang} "$@"
  { timeout 120 wine "$(bin_of "$dll")/scpcli.exe" "$@" 2>&1; echo $? >"$work/scpcli-status"; } |
    from_code_page "${SCPCLI_CP:-cp936}"
  return "$(cat "$work/scpcli-status")"
}

# from_code_page CP: the lines of a Windows program in code page CP as UTF-8 without carriage
# returns, each as soon as it comes.
from_code_page() {
  perl -MEncode -pe 'BEGIN { $| = 1; $cp = shift @ARGV } $_ = encode("UTF-8", decode($cp, $_)); tr/\r//d' "$1"
}

# example DLL ARGS...: the example client of that build on the MPI device, as scpcli above.
example() {
  dll=$1
  shift
  { timeout 120 wine "$(bin_of "$dll")/scp_read_write.exe" "$(bin_of "$dll")/$dll.dll" "TalvoPD(MPI)" "$@" 2>&1
    echo $? >"$work/scpcli-status"; } | stdbuf -o0 tr -d '\r'
  return "$(cat "$work/scpcli-status")"
}

# set_settings ADDRESS PORT TIMEOUT_MS FASTACK: the MPI settings key that every SCP_open reads. It
# is written through the 32-bit registry view, which both builds read (the 64-bit one by its
# Wow6432Node path).
set_settings() {
  key='HKLM\Software\Siemens\SINEC\LogDevices\TalvoPD(MPI)'
  wine reg add "$key" /v TCP_ADDR /d "$1" /f /reg:32 >/dev/null &&
    wine reg add "$key" /v TCP_PORT /d "$2" /f /reg:32 >/dev/null &&
    wine reg add "$key" /v TCP_TIMEOUT /d "$3" /f /reg:32 >/dev/null &&
    wine reg add "$key" /v FastAck /d "$4" /f /reg:32 >/dev/null
}
