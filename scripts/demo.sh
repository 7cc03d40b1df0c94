#!/bin/sh
# The demo: a PLC's data block read and written through the driver, with both builds, under Wine.
# Installs and builds what it needs, then runs everything inside a private network namespace
# (tests/sandbox.sh): an S7 server as the PLC, the gateway module simulator bridging to it, and
# scpcli.exe loading the driver the way the engineering software does.
# Usage: sh scripts/demo.sh
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/tests/e2e/lib.sh"

if [ "$1" != --inside ]; then
  echo "Preparing: packages, the builds, the S7 server (quick when already done) ..."
  sh scripts/setup.sh
  e2e_build
  sh scripts/setup-s7.sh
  exec sh tests/sandbox.sh sh "$root/scripts/demo.sh" --inside
fi

work=$(mktemp -d /tmp/talvo-demo.XXXXXX)
trap 'stop_all; rm -rf "$work"' EXIT
heading() { printf '\n== %s\n' "$1"; }
explain() { printf '   %s\n' "$@"; }
show() { sed 's/^/   | /'; }

cat <<EOF

TalvoPD demo
The TalvoPD driver (a DLL) lets PLC engineering software reach S7 PLCs through a Talvo gateway
module. Here every part runs on this machine, in a private network namespace:
  PLC     an S7 server at $PLC_ADDR:$ISO_PORT; data block DB1 holds "HELLO TALVO", then bytes that
          count up (byte 11 holds 0B, byte 12 holds 0C, ...)
  module  gwsim, the gateway module simulator, at $MODULE_ADDR:$ISO_PORT; it passes S7 traffic on
          to the PLC
  host    scpcli.exe under Wine: it loads the driver DLL and calls SCP_open, SCP_send and
          SCP_receive as the engineering software would, waiting for the driver's window messages
EOF

heading "1. The PLC and the module start"
start_plc "$work/plc.log"
start_module "$work/module.log"
head -n 1 "$work/plc.log" | sed 's/^/PLC: /' | show
head -n 1 "$work/module.log" | show

heading "2. The driver registers itself; TalvoPD(MPI) is pointed at the module"
explain "DllRegisterServer writes the driver's registry keys and reports in a message box"
explain "(scpcli reads the box and presses OK):"
if scpcli TalvoPDN64 register >"$work/register.out"; then
  show <"$work/register.out"
else
  show <"$work/register.out"
  explain "(registration failed: only the settings key is written)"
fi
set_settings $MODULE_ADDR $ISO_PORT 3000 1
explain "The settings key of TalvoPD(MPI), read at every SCP_open, now says: TCP_ADDR $MODULE_ADDR,"
explain "TCP_PORT $ISO_PORT, TCP_TIMEOUT 3000 ms, FastAck 1."

step=3
for dll in TalvoPDN64 TalvoPDN; do
  case $dll in
    TalvoPDN64) bits=64 ;;
    TalvoPDN) bits=32 ;;
  esac
  heading "$step. Through $dll.dll, the $bits-bit driver"
  explain "The module's station byte, from a module query that the module answers itself:"
  scpcli $dll station | show
  explain "" "Reading DB1 bytes 0..31. Each request block handed to SCP_send (->) and each answer"
  explain "collected with SCP_receive after a notice (<-) is shown: open, connect, the S7 set-up"
  explain "of the PDU length, the S7 read, disconnect."
  lines=$(wc -l <"$work/module.log")
  scpcli $dll -v read --db 1 --start 0 --count 32 | show
  if [ $bits = 64 ]; then
    explain "" "What the module received on that connection (the driver's frames, and its bridge):"
    tail -n +$((lines + 1)) "$work/module.log" | cut -c1-100 | show
  fi
  explain "" "Writing the text 'Wine $bits' into DB1 from byte 16 ..."
  scpcli $dll write --db 1 --start 16 --text "Wine $bits" | show
  explain "... and reading DB1 back:"
  scpcli $dll read --db 1 --start 0 --count 32 | show
  explain "" "Twenty reads in a row on one connection, as fast as they go:"
  scpcli $dll watch --db 1 --start 0 --count 16 --interval 0 --iterations 20 | tail -n 1 | show
  step=$((step + 1))
done

heading "$step. When the PLC goes away in the middle of a session"
explain "scpcli watches DB1 with one read every 500 ms; after the second read the PLC is stopped."
explain "Its data block as it stops still shows both writes:"
(rc=0
 scpcli TalvoPDN64 watch --db 1 --start 16 --count 8 --interval 500 --iterations 10 >"$work/watch.out" || rc=$?
 echo $rc >"$work/watch.rc") &
watcher=$!
wait_for_line "$work/watch.out" "read 2" 60 || true
stop_plc
sed -n '/^stopped/,$p' "$work/plc.log" | show
wait $watcher || true
explain "" "What scpcli said, and its exit status:"
show <"$work/watch.out"
explain "exit status $(cat "$work/watch.rc") (scpcli exits with 5 when the connection was aborted)"
step=$((step + 1))

heading "$step. Everything stops"
stop_module
explain "The module simulator and the PLC are stopped; nothing of this left the machine."
