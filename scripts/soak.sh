#!/bin/sh
# The long soak of both DLLs under Wine, in the test sandbox: a busy host (every handle of the
# build, several host threads, several connections each) against the chaos simulator, checking
# that every request is answered as prescribed and that handles, memory and threads do not grow.
# Prints the figures of RELIABILITY.md. Each build runs MINUTES (default 10), bounded.
# Usage: sh scripts/soak.sh [MINUTES]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
minutes=${1:-10}
case "$minutes" in
  '' | *[!0-9]* | 0) echo "usage: sh scripts/soak.sh [MINUTES]  (a whole number of minutes, 1 or more)" >&2; exit 2 ;;
esac
sh scripts/setup.sh
for preset in win64 win32; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset --target scp_soak >/dev/null
done
seconds=$((minutes * 60))
samples=$((minutes < 4 ? 2 : minutes / 2))
failed=0
for preset in win64 win32; do
  echo "== soak of the $preset build, $minutes minutes"
  # The soak winds down on its own; the bound only stops a hung run.
  timeout $((seconds + 300)) sh tests/sandbox.sh sh -c \
      "cd build/$preset/bin && wine scp_soak.exe --seconds $seconds --samples $samples" || failed=1
done
[ $failed = 0 ] && echo "SOAK PASSED (both builds)" || { echo "SOAK FAILED"; exit 1; }
