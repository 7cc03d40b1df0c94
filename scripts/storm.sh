#!/bin/sh
# The long API storm of both DLLs under Wine, in the test sandbox: a host that calls every export
# at random from several threads (tests/storm/), against the chaos simulator. A call past its bound
# ends the run with the calls in progress and every thread's stack. Each build runs MINUTES
# (default 30), bounded.
# Usage: sh scripts/storm.sh [MINUTES] [SEED] [THREADS]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
minutes=${1:-30}
seed=${2:-1}
threads=${3:-4}
case "$minutes$seed$threads" in
  *[!0-9]*) echo "usage: sh scripts/storm.sh [MINUTES] [SEED] [THREADS]  (whole numbers)" >&2; exit 2 ;;
esac
sh scripts/setup.sh
for preset in win64 win32; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset --target scp_storm >/dev/null
done
seconds=$((minutes * 60))
failed=0
for preset in win64 win32; do
  echo "== API storm of the $preset build, $minutes minutes, seed $seed, $threads host threads"
  timeout $((seconds + 300)) sh tests/sandbox.sh sh -c \
      "cd build/$preset/bin && wine scp_storm.exe --seconds $seconds --seed $seed --threads $threads" || failed=1
done
[ $failed = 0 ] && echo "STORM PASSED (both builds)" || { echo "STORM FAILED"; exit 1; }
