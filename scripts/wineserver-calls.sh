#!/bin/sh
# Counts the wineserver requests per data-with-reply exchange of the direct client, the floor
# client and each build of the driver, and prints them as tables (one per number of connections).
# Usage: sh scripts/wineserver-calls.sh [EXCHANGES]       (default 2000 per client)
#
# Runs inside the test sandbox with a wineserver that traces every request (-d1). The module
# simulator is a process of its own, so that only the benchmark's own process is counted; the
# benchmark marks the start and end of each counted run with the look-up of a named event, and the
# trace is counted on the fly (it is large) by the awk program below.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exchanges=${1:-2000}
if [ "$TALVO_IN_SANDBOX" != 1 ]; then
  sh scripts/setup.sh >/dev/null
  for preset in win64 win32; do
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset -j2 --target scp_bench gwsim >/dev/null
  done
  exec sh tests/sandbox.sh sh "$0" "$exchanges"
fi

port=10102
table=$(mktemp)
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -f -p -d1 2>&1 | awk -v out="$table" '
function tid() { return substr($1, 1, length($1) - 1) }
function field(name,   s) {
  if (!match($0, name "=[0-9a-f]+")) return ""
  s = substr($0, RSTART, RLENGTH); return substr(s, length(name) + 2)
}
# Which process each thread belongs to, from the replies that start threads.
/^[0-9a-f]+: init_first_thread\(\) = 0/ { pid[tid()] = field("pid"); next }
/^[0-9a-f]+: new_thread\(\) = 0/ { pid[field("tid")] = pid[tid()]; next }
/talvo-calls:begin:/ {
  match($0, /talvo-calls:begin:[^"]*/); label = substr($0, RSTART + 18, RLENGTH - 18)
  active[pid[tid()]] = label; host[label] = tid()
  if (!(label in known)) { known[label] = 1; labels[++nlabels] = label }
  next
}
/talvo-calls:end:/ {
  match($0, /talvo-calls:end:[^"]*/); s = substr($0, RSTART + 16, RLENGTH - 16)
  n = split(s, part, ":"); exchanges[substr(s, 1, length(s) - length(part[n]) - 1)] = part[n]
  delete active[pid[tid()]]
  next
}
# A request; its reply has the same name followed by ") = ".
$2 ~ /^[a-z_0-9]+\(/ && $0 !~ /\) = / {
  p = pid[tid()]
  if (!(p in active)) next
  l = active[p]; name = $2; sub(/\(.*/, "", name)
  count[l, name]++; total[l]++; names[name] = 1
  if (tid() == host[l]) on_host[l]++
}
END {
  # One table per number of connections; a column per client and build, in the order run.
  for (i = 1; i <= nlabels; i++) {
    split(labels[i], part, ":"); conns = part[2]
    if (!(conns in cseen)) { cseen[conns] = 1; clist[++nconns] = conns }
    cols[conns, ++ncols[conns]] = labels[i]
  }
  for (c = 1; c <= nconns; c++) {
    conns = clist[c]
    printf "\nwineserver requests per exchange, %s connection(s)\n\n| request |", conns > out
    sep = "|---|"
    for (j = 1; j <= ncols[conns]; j++) {
      split(cols[conns, j], part, ":"); dll = part[3]; sub(/\.dll$/, "", dll)
      printf " %s %s |", part[1], dll > out; sep = sep "---|"
    }
    print "\n" sep > out
    # Rows: every request that costs at least 0.01 per exchange somewhere, commonest first.
    nrows = 0
    for (name in names) {
      worth = 0; sum = 0
      for (j = 1; j <= ncols[conns]; j++) {
        l = cols[conns, j]; v = exchanges[l] > 0 ? count[l, name] / exchanges[l] : 0
        sum += v; if (v >= 0.005) worth = 1
      }
      if (worth) { rows[++nrows] = name; weight[name] = sum }
    }
    for (a = 2; a <= nrows; a++) {
      r = rows[a]
      for (b = a - 1; b >= 1 && weight[rows[b]] < weight[r]; b--) rows[b + 1] = rows[b]
      rows[b + 1] = r
    }
    for (a = 1; a <= nrows; a++) {
      printf "| %s |", rows[a] > out
      for (j = 1; j <= ncols[conns]; j++) {
        l = cols[conns, j]; printf " %.2f |", (exchanges[l] > 0 ? count[l, rows[a]] / exchanges[l] : 0) > out
      }
      print "" > out
    }
    printf "| **all** |" > out
    for (j = 1; j <= ncols[conns]; j++) {
      l = cols[conns, j]; printf " **%.2f** |", (exchanges[l] > 0 ? total[l] / exchanges[l] : 0) > out
    }
    printf "\n| of them on the host thread |" > out
    for (j = 1; j <= ncols[conns]; j++) {
      l = cols[conns, j]; printf " %.2f |", (exchanges[l] > 0 ? on_host[l] / exchanges[l] : 0) > out
    }
    printf "\n| exchanges counted |" > out
    for (j = 1; j <= ncols[conns]; j++) printf " %d |", exchanges[cols[conns, j]] > out
    print "" > out
  }
}' &
counter=$!
# The server is up once a client gets through.
wine cmd /c exit >/dev/null 2>&1
(cd build/win64/bin && wine gwsim.exe --address 127.0.0.1 --port $port --no-stdin >/dev/null 2>&1 &)
tries=0
until ss -ltn | grep -q ":$port "; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "simulator did not start" >&2; exit 1; }
  sleep 0.1
done
status=0
for preset in win64 win32; do
  (cd build/$preset/bin && wine scp_bench.exe --calls "$exchanges" $port) || status=1
done
wineserver -k
wait $counter || true
cat "$table"
rm -f "$table"
exit $status
