#!/bin/sh
# End-to-end test of both builds: scpcli.exe loads TalvoPDN64.dll or TalvoPDN.dll under Wine and
# talks through the gateway module simulator (bridging) to an S7 server, all inside a private network
# namespace. Reads, writes, the PLC's refusals, a PLC that goes away mid-session, a module that is
# not there and one that stays silent; reads and writes without a notice window, by scpcli and by
# the example client; then scpcli doctor against a table of broken chains (tests/e2e/doctor.sh).
# Ends with the line "N passed, N failed"; exits non-zero on
# any failure. Usage: sh tests/e2e/run.sh (builds what it needs first; TALVO_BUILD as in lib.sh)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. "$root/tests/e2e/lib.sh"

if [ "${1:-}" != --inside ]; then
  if ! e2e_build || ! sh scripts/setup-s7.sh; then
    echo "0 passed, 1 failed"
    exit 1
  fi
  exec sh tests/sandbox.sh sh "$root/tests/e2e/run.sh" --inside
fi

work=$(mktemp -d /tmp/talvo-e2e.XXXXXX)
trap 'stop_all' EXIT
. "$root/tests/tally.sh"

# expect NAME STATUS TEXT DLL ARGS...: scpcli exits with STATUS and prints TEXT (a fixed string).
expect() { expect_of scpcli "$@"; }
# expect_example NAME STATUS TEXT DLL ARGS...: the same for the example client. Its output stays
# in $out and its status in $got for further checks.
expect_example() { expect_of example "$@"; }

expect_of() {
  runner=$1
  name=$2
  want=$3
  text=$4
  shift 4
  out="$work/case-$((passed + failed + 1)).out"
  got=0
  "$runner" "$@" >"$out" || got=$?
  check_output "$name" "$want" "$text" "$out" "$got"
}

# check_output NAME STATUS TEXT OUTPUT GOT: the run exited with STATUS (GOT) and OUTPUT holds TEXT.
check_output() {
  if [ "$5" = "$2" ] && grep -qF -- "$3" "$4"; then
    pass "$1"
  else
    fail "$1: exit status $5 (wanted $2), wanted the text: $3"
    sed 's/^/      | /' "$4"
  fi
}

# The PLC's data block: "HELLO TALVO", then every byte holds its address (mod 256); 512 bytes, so
# that the largest read of one PDU fits.
plc_up() { start_plc "$work/plc.log" --size 512; }
module_up() { start_module "$work/module.log" --bridge $PLC_ADDR:$ISO_PORT --station 7; }

for dll in TalvoPDN64 TalvoPDN; do
  case $dll in
    TalvoPDN64) bits=64 ;;
    TalvoPDN) bits=32 ;;
  esac
  echo "== $dll.dll"
  if ! plc_up || ! module_up; then
    fail "$dll: the PLC and the module start"
    stop_all
    continue
  fi

  expect "$dll: registers, reporting in its message box" 0 "接口驱动安装成功" $dll register
  set_settings $MODULE_ADDR $ISO_PORT 3000 1 || fail "$dll: the settings key is written"

  # The path works.
  expect "$dll: station byte from the module" 0 "station byte: 0x07 (7)" $dll station
  # Without --lang scpcli speaks the user's UI language: Chinese here, English on an English
  # Windows (code page 1252). Text to write goes to the PLC as the host's bytes (code page 936).
  SCPCLI_LANG= expect "$dll: Chinese for a Chinese UI language" 0 "站号字节：0x07（7）" $dll station
  LC_ALL=en_US.UTF-8 SCPCLI_LANG= SCPCLI_CP=cp1252 \
    expect "$dll: English for an English UI language" 0 "station byte: 0x07 (7)" $dll station
  SCPCLI_LANG=zh expect "$dll: writes Chinese text in code page 936, says so in Chinese" 0 \
    "已写入 4 个字节到 DB1，字节 480..483：D6 D0 CE C4" $dll write --db 1 --start 480 --text "中文"
  expect "$dll: the module's record, all 127 bytes" 0 \
    "   112  71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F" $dll record
  expect "$dll: reads the PLC's data block" 0 \
    "     0  48 45 4C 4C 4F 20 54 41 4C 56 4F 0B 0C 0D 0E 0F  HELLO TALVO....." \
    $dll read --db 1 --start 0 --count 16
  expect "$dll: the largest read of one PDU (an answer in two segments)" 0 \
    "   448  C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD" $dll read --db 1 --start 0 --count 462
  expect "$dll: a read larger than one PDU is refused before it is sent" 2 \
    "at most 462 bytes fit one read" $dll read --db 1 --start 0 --count 463
  expect "$dll: writes text" 0 "wrote 7 bytes into DB1, bytes 100..106" \
    $dll write --db 1 --start 100 --text "Wine $bits"
  expect "$dll: writes bytes" 0 "wrote 4 bytes into DB1, bytes 200..203: DE AD BE EF" \
    $dll write --db 1 --start 200 --hex "DE AD BE EF"
  text_hex=$(printf 'Wine %s' $bits | od -An -tx1 | tr 'a-f' 'A-F' | sed 's/^ *//; s/ *$//')
  expect "$dll: reads the text back" 0 "   100  $text_hex" $dll read --db 1 --start 100 --count 7
  expect "$dll: reads the bytes back" 0 "   200  DE AD BE EF" $dll read --db 1 --start 200 --count 4
  expect "$dll: watch, twenty reads on one connection" 0 "20 reads in" \
    $dll watch --db 1 --start 0 --count 16 --interval 0 --iterations 20

  # Without a notice window each answer is awaited by one SCP_receive with a time-out, the way S7
  # libraries of other makers call the driver: the example client, then scpcli's commands.
  example_text="Ex-win$bits"
  example_hex=$(printf '%s' "$example_text" | od -An -tx1 | tr 'a-f' 'A-F' | sed 's/^ *//; s/ *$//')
  expect_example "$dll: example client, no window: reads DB1" 0 \
    "read DB1, 8 bytes from byte 300: 2C 2D 2E 2F 30 31 32 33" $dll 1 300 8 "$example_text"
  check_output "$dll: example client, no window: writes DB1" 0 "wrote 8 bytes into DB1 from byte 300" "$out" "$got"
  expect_example "$dll: example client, no window: reads back what it wrote" 0 \
    "read DB1, 8 bytes from byte 300: $example_hex  \"$example_text\"" $dll 1 300 8
  expect "$dll: no window: station byte" 0 "station byte: 0x07 (7)" $dll --no-window station
  expect "$dll: no window: the module's record" 0 \
    "   112  71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F" $dll --no-window record
  expect "$dll: no window: reads the PLC's data block" 0 \
    "     0  48 45 4C 4C 4F 20 54 41 4C 56 4F 0B 0C 0D 0E 0F  HELLO TALVO....." \
    $dll --no-window read --db 1 --start 0 --count 16
  expect "$dll: no window: writes bytes" 0 "wrote 4 bytes into DB1, bytes 400..403: CA FE BA BE" \
    $dll --no-window write --db 1 --start 400 --hex "CA FE BA BE"
  expect "$dll: no window: reads them back" 0 "   400  CA FE BA BE" \
    $dll --no-window read --db 1 --start 400 --count 4
  expect "$dll: no window: watch, twenty reads on one connection" 0 "20 reads in" \
    $dll --no-window watch --db 1 --start 0 --count 16 --interval 0 --iterations 20

  # The PLC refuses.
  expect "$dll: a data block the PLC does not have" 6 "return code 0x0A (the object does not exist)" \
    $dll read --db 9 --start 0 --count 4
  expect "$dll: bytes past the end of the data block" 6 "the address is out of range" \
    $dll read --db 1 --start 510 --count 4
  SCPCLI_LANG=zh expect "$dll: the PLC's refusal in Chinese" 6 "PLC 拒绝了访问：返回码 0x0A（对象不存在）" \
    $dll read --db 9 --start 0 --count 4

  # The PLC goes away between two reads of a session: stopped by SIGTERM under the 64-bit build,
  # killed under the 32-bit one.
  out="$work/watch-$bits.out"
  (got=0
   scpcli $dll watch --db 1 --start 0 --count 8 --interval 300 --iterations 30 >"$out" || got=$?
   echo $got >"$out.status") &
  watcher=$!
  if wait_for_line "$out" "read 2" 60; then
    if [ $bits = 64 ]; then stop_plc TERM; else stop_plc KILL; fi
  fi
  wait $watcher
  check_output "$dll: the PLC goes away mid-session: the abort is reported" 5 \
    "the connection to the PLC was aborted" "$out" "$(cat "$out.status" 2>/dev/null)"
  expect "$dll: no PLC behind the module: the connection cannot be set up" 4 \
    "the connection could not be set up" $dll read --db 1 --start 0 --count 4

  # No module.
  stop_module
  expect "$dll: no module: station query" 4 "the module could not be reached (errno 207" $dll station
  SCPCLI_LANG=zh expect "$dll: no module, in Chinese" 4 "scpcli: 无法到达模块（errno 207，站号查询）" $dll station
  expect "$dll: no module: record query" 4 "the module could not be reached" $dll record
  expect "$dll: no module: read" 4 "the connection could not be set up" $dll read --db 1 --start 0 --count 4
  expect "$dll: no module, no window: station query" 4 "the module could not be reached (errno 207" \
    $dll --no-window station
  expect_example "$dll: no module: the example client reports the abort" 1 \
    "the connection was aborted (module or PLC unreachable or gone) awaiting the connect confirmation" $dll 1 0 4

  # A module that never answers data: scpcli's own time-out is shorter than the driver's 3000 ms;
  # then the driver's time-out ends the connection first.
  if start_module "$work/module.log" --behaviour silence; then
    expect "$dll: silent module, scpcli times out first" 3 \
      "time-out: no data indication from the driver within 1000 ms" \
      $dll --timeout 1000 read --db 1 --start 0 --count 4
    expect "$dll: silent module, the driver's time-out aborts the connection" 5 \
      "the connection to the PLC was aborted" $dll --timeout 10000 read --db 1 --start 0 --count 4
    expect "$dll: silent module, no window: SCP_receive's time-out ends the wait" 3 \
      "time-out: no data indication from the driver within 1000 ms" \
      $dll --no-window --timeout 1000 read --db 1 --start 0 --count 4
  else
    fail "$dll: the silent module starts"
  fi
  stop_all
done

. "$root/tests/e2e/loading.sh"
. "$root/tests/e2e/doctor.sh"

tally_end
