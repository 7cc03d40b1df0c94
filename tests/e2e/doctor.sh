# scpcli doctor, end to end (sourced by tests/e2e/run.sh inside the sandbox, after lib.sh; uses its
# pass/fail and $work). A table of broken chains, each asserting the step that fails (the
# exit code and the ✗ on that step's line) and the key words of its finding and advice.
#
# The chain: the PLC (S7 server, 127.0.0.2:102) <- gwsim (127.0.0.1:1102, bridging) <- the bus gate
# (127.0.0.1:102, only station 2 answers on the bus) <- the driver; modsim plays the module's UDP
# side at 127.0.0.1 (search on the discovery port, diagnosis and parameters on 127.0.0.1:25385).
# Redirected, the doctor writes the console's code page (936 here): the output is read as GBK,
# which also checks that it is readable there; --json is UTF-8. DOCTOR_CP names another code page.

GWSIM_PORT=1102
MODSIM="$TALVO_BUILD/native/bin/modsim"
GATE_PID=""
MODSIM_PID=""
HOLE_PID=""

doctor_fixtures_up() {
  start_plc "$work/doctor-plc.log" --size 64 &&
    start_module "$work/doctor-module.log" --port $GWSIM_PORT --bridge $PLC_ADDR:$ISO_PORT --station 3 &&
    gate_up && modsim_up "$@"
}

gate_up() {
  node "$root/tests/e2e/bus_gate.js" $MODULE_ADDR:$ISO_PORT $MODULE_ADDR:$GWSIM_PORT 2 >"$work/doctor-gate.log" 2>&1 &
  GATE_PID=$!
  wait_for_line "$work/doctor-gate.log" listening 10
}

# modsim_up [modsim options]: one module, TalvoGW, serial 000258, at the gateway's address.
modsim_up() {
  "$MODSIM" --module TalvoGW,00:1A:2B:00:01:02,$MODULE_ADDR,0x22 "$@" >"$work/doctor-modsim.log" 2>&1 &
  MODSIM_PID=$!
  wait_for_line "$work/doctor-modsim.log" "maintenance" 10
}

stop_pid() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

doctor_fixtures_down() {
  stop_pid "$GATE_PID"
  stop_pid "$MODSIM_PID"
  stop_pid "$HOLE_PID"
  GATE_PID=""
  MODSIM_PID=""
  HOLE_PID=""
  stop_all
}

# run_doctor DLL ARGS...: the doctor's output as UTF-8 without carriage returns in $out, its
# exit status in $got.
run_doctor() {
  dll=$1
  shift
  n=$((passed + failed + 1))
  raw="$work/doctor-$n.raw"
  out="$work/doctor-$n.out"
  got=0
  timeout 120 wine "$(bin_of "$dll")/scpcli.exe" doctor "$@" >"$raw" 2>"$work/doctor-$n.err" || got=$?
  case " $* " in
    *" --json "*) tr -d '\r' <"$raw" >"$out" ;;
    *) iconv -f "${DOCTOR_CP:-GBK}" -t UTF-8 "$raw" | tr -d '\r' >"$out" ||
         echo "(not readable as ${DOCTOR_CP:-GBK})" >>"$out" ;;
  esac
  cat "$work/doctor-$n.err" >>"$out"
}

# expect_doctor NAME STEP DLL 'WORD|WORD|...' ARGS...: the doctor exits with STEP, that step's line
# carries the failure mark (with STEP 0: no line does), and every word is in the output.
expect_doctor() {
  name=$1
  step=$2
  dll=$3
  words=$4
  shift 4
  run_doctor "$dll" "$@"
  problem=""
  [ "$got" = "$step" ] || problem="exit status $got (wanted $step)"
  if [ "$step" = 0 ]; then
    ! grep -q '^ × ' "$out" || problem="$problem; a step failed"
  elif ! grep -qE "^ × +$step  " "$out"; then
    problem="$problem; step $step's line has no ×"
  fi
  old_ifs=$IFS
  IFS='|'
  for word in $words; do
    grep -qF -- "$word" "$out" || problem="$problem; no \"$word\""
  done
  IFS=$old_ifs
  if [ -z "$problem" ]; then
    pass "$name"
  else
    fail "$name: $problem"
    sed 's/^/      | /' "$out"
  fi
}

# json_matches_console NAME CONSOLE JSON: the JSON parses, and every step has the console line's
# mark for its status and the same message. The two come from two runs, so numbers (times, the
# module's counters) are compared as "#".
json_matches_console() {
  if node -e '
    const fs = require("fs");
    const console_ = fs.readFileSync(process.argv[1], "utf8").split("\n");
    const j = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
    const marks = { pass: "√", warn: "!", fail: "×", skip: "–" };
    const shape = (text) => text.replace(/[0-9]+(\.[0-9]+)?/g, "#");
    if (j.steps.length !== 10) throw new Error("steps: " + j.steps.length);
    for (const s of j.steps) {
      const head = " " + marks[s.status] + " " + String(s.number).padStart(2) + "  ";
      const line = console_.find((l) => l.startsWith(head) && shape(l).endsWith(shape(s.message)));
      if (!line) throw new Error("step " + s.number + " (" + s.status + "): no console line " + JSON.stringify(head + "... " + s.message));
    }
    const first = j.steps.find((s) => s.status === "fail");
    if (j.exit_code !== (first ? first.number : 0)) throw new Error("exit_code " + j.exit_code);
  ' "$2" "$3" >"$work/json-check.out" 2>&1; then
    pass "$1"
  else
    fail "$1: $(tail -1 "$work/json-check.out")"
    sed 's/^/      | /' "$3"
  fi
}

# A listener at ADDRESS:102 whose queue is full: SYNs to it go unanswered, as to an address where
# nothing is.
black_hole_up() {
  python3 -c '
import socket, sys, time
address = sys.argv[1]
s = socket.socket(); s.bind((address, 102)); s.listen(0)
held = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect((address, 102))
    except BlockingIOError: pass
    held.append(c)
print("listening", flush=True)
time.sleep(600)
' "$1" >"$work/doctor-hole.log" 2>&1 &
  HOLE_PID=$!
  wait_for_line "$work/doctor-hole.log" listening 10
}

# set_ip_of_module ADDRESS: the maintenance protocol's set IP for serial 000258, broadcast from
# here as the set-IP dialog sends it. The simulated module then reports ADDRESS but stays bound
# where it was (nothing ever reaches ADDRESS).
set_ip_of_module() {
  python3 -c '
import socket, sys
ip = bytes(int(x) for x in sys.argv[1].split("."))
request = bytes([0x00, 0xFF, 0x00, 0x17, 0x00, 0x42, 0x50, 0x00, 0x00, 0x01, 0x02]) + ip + bytes([255, 255, 255, 0]) + ip[:3] + bytes([1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.settimeout(2)
s.sendto(request, ("255.255.255.255", 25384))
s.recvfrom(64)
' "$1"
}

mpi_key='HKLM\Software\Siemens\SINEC\LogDevices\TalvoPD(MPI)'

for dll in TalvoPDN64 TalvoPDN; do
  echo "== scpcli doctor, $dll.dll"
  wine reg delete 'HKLM\Software\Siemens\SINEC' /f /reg:32 >/dev/null 2>&1

  expect_doctor "$dll doctor: no driver file" 1 $dll "Z:\\nowhere\\$dll.dll|无法加载|重新运行 TalvoPD 安装程序" \
    --dll "Z:\\nowhere\\$dll.dll"
  expect_doctor "$dll doctor: driver not registered" 2 $dll "未注册|scpcli register|TalvoPD(MPI)"

  scpcli $dll register >/dev/null || fail "$dll doctor: registers"
  set_settings $MODULE_ADDR $ISO_PORT 3000 1
  if ! doctor_fixtures_up; then
    fail "$dll doctor: the PLC, gwsim, the bus gate and modsim start"
    doctor_fixtures_down
    continue
  fi

  expect_doctor "$dll doctor: healthy chain, every step passes" 0 $dll \
    "所有步骤均通过|订货号 6ES7 315-2EH14-0AB0|CPU 315-2 PN/DP|PDU 480|已配置的模块应答了：TalvoGW|序列号 000258|主站 2|读取 MB0 20 次"
  [ "$(grep -c '^ √ ' "$out")" = 10 ] && pass "$dll doctor: healthy chain, ten √" ||
    fail "$dll doctor: healthy chain, ten √ (got $(grep -c '^ √ ' "$out"))"
  expect_doctor "$dll doctor: healthy chain in English (--lang en)" 0 $dll \
    "Every step passed|order number 6ES7 315-2EH14-0AB0|bus running" --lang en
  cp "$out" "$work/healthy-en.out"
  run_doctor $dll --json --lang en
  json_matches_console "$dll doctor: --json parses and matches the console, healthy" "$work/healthy-en.out" "$out"

  # The user's UI language decides without --lang: English under an English locale, whose code
  # page 1252 has no ✓ or √ (v instead).
  LC_ALL=C.UTF-8 DOCTOR_CP=CP1252 run_doctor $dll --no-search
  grep -q "^ – *5  search  *not run: --no-search" "$out" && grep -q "^ v  9  PLC  " "$out" && [ "$got" = 0 ] &&
    pass "$dll doctor: English for an English UI language, --no-search" ||
    { fail "$dll doctor: English for an English UI language, --no-search (exit $got)"; sed 's/^/      | /' "$out"; }

  # A router or firewall that drops UDP: the maintenance steps warn, the host's TCP path passes.
  stop_pid "$MODSIM_PID"
  if modsim_up --silent search,read,diagnosis; then
    expect_doctor "$dll doctor: UDP silent while TCP works: warnings, no failure" 0 $dll \
      "没有模块应答搜索，但 127.0.0.1 的 TCP 可以连接|模块不应答维护协议|上面有 2 个警告"
    [ "$(grep -c '^ ! ' "$out")" = 2 ] && pass "$dll doctor: UDP silent: two warnings" ||
      fail "$dll doctor: UDP silent: two warnings"
  else
    fail "$dll doctor: a silent modsim starts"
  fi
  stop_pid "$MODSIM_PID"
  modsim_up || fail "$dll doctor: modsim starts again"

  wine reg add "$mpi_key" /v TCP_PORT /d "1o2" /f /reg:32 >/dev/null
  expect_doctor "$dll doctor: a port that is not a number" 3 $dll "TCP_PORT“1o2”|驱动会连接端口 1|通讯设置"
  wine reg add "$mpi_key" /v TCP_PORT /d 1103 /f /reg:32 >/dev/null
  expect_doctor "$dll doctor: a port that refuses" 6 $dll \
    "127.0.0.1:1103 在|拒绝连接|模块在该地址应答了搜索|模块报告它的 S7TCP 端口为 102"
  expect_doctor "$dll doctor: a port that refuses, in English" 6 $dll \
    "refused the connection|the module says its S7TCP port is 102" --lang en
  cp "$out" "$work/refused-en.out"
  run_doctor $dll --json --lang en
  json_matches_console "$dll doctor: --json parses and matches the console, refused port" "$work/refused-en.out" "$out"
  grep -q '"exit_code": 6' "$out" && pass "$dll doctor: --json exit code 6" || fail "$dll doctor: --json exit code 6"

  set_settings 127.0.0.5 $ISO_PORT 3000 1
  expect_doctor "$dll doctor: the module answers the search at another address" 5 $dll \
    "已配置的 127.0.0.5 没有应答；有一个模块在 127.0.0.1 应答|scpcli doctor --fix"
  expect_doctor "$dll doctor: --fix writes the address it found" 5 $dll "--fix 已写入 TCP_ADDR = 127.0.0.1" --fix
  wine reg query "$mpi_key" /v TCP_ADDR /reg:32 | grep -q '127.0.0.1' &&
    pass "$dll doctor: --fix: TCP_ADDR is 127.0.0.1" || fail "$dll doctor: --fix: TCP_ADDR is 127.0.0.1"
  expect_doctor "$dll doctor: after --fix the chain passes" 0 $dll "订货号 6ES7 315-2EH14-0AB0"

  expect_doctor "$dll doctor: wrong MPI address" 9 $dll "MPI 地址 5 上没有 PLC|看到站 2 和 4|--mpi 2" --mpi 5

  # Something on the module's port that answers the record query one byte short.
  stop_module
  if start_module "$work/doctor-module.log" --port $GWSIM_PORT --bridge $PLC_ADDR:$ISO_PORT --station 3 \
    --record-length 134; then
    expect_doctor "$dll doctor: a wrong reply to the record query" 7 $dll "记录查询失败：模块应答的长度不对（errno 219）"
  else
    fail "$dll doctor: gwsim starts with a short record"
  fi
  stop_module
  start_module "$work/doctor-module.log" --port $GWSIM_PORT --bridge $PLC_ADDR:$ISO_PORT --station 3 ||
    fail "$dll doctor: gwsim starts again"

  # The module's address is set into another network: it still answers the search broadcast.
  set_settings 127.0.0.5 $ISO_PORT 3000 1
  if set_ip_of_module 192.168.0.50; then
    expect_doctor "$dll doctor: a module answering from outside the PC's subnet" 5 $dll \
      "从本机网段之外应答|192.168.0.50|设置IP|序列号 000258"
  else
    fail "$dll doctor: modsim takes the set IP"
  fi
  stop_pid "$MODSIM_PID"
  set_settings $MODULE_ADDR $ISO_PORT 3000 1

  # The PLC is gone: the module sees nobody but itself on the bus.
  stop_plc
  if modsim_up --bus-stations 3:; then
    expect_doctor "$dll doctor: module up, PLC gone" 9 $dll "MPI 地址 2 上没有 PLC|看不到其他站|给 PLC 上电"
  else
    fail "$dll doctor: modsim starts with one station"
  fi
  doctor_fixtures_down

  # Nothing at the module's address: no module answers anything, and TCP gets no answer.
  set_settings 127.0.0.9 $ISO_PORT 1500 1
  if black_hole_up 127.0.0.9; then
    expect_doctor "$dll doctor: nothing at the module address" 6 $dll \
      "127.0.0.9:102 在 1500 毫秒的超时内没有应答：超时|没有模块应答搜索|检查模块的电源"
  else
    fail "$dll doctor: the unanswering listener starts"
  fi
  doctor_fixtures_down
done
