#!/bin/sh
# Runs the SCP benchmark of both DLLs under Wine in a private network namespace.
# Usage: sh scripts/bench.sh [SECONDS_PER_CLIENT] [SECONDS_PER_IDLE_RUN]   (defaults 3 and 10)
# The round-trip clients take turns of a tenth of a second each for SECONDS_PER_CLIENT in all.
# The wineserver requests per exchange: sh scripts/wineserver-calls.sh.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh
for preset in win64 win32; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset --target scp_bench >/dev/null
done
for preset in win64 win32; do
  sh tests/sandbox.sh sh -c "cd build/$preset/bin && wine scp_bench.exe ${1:-3} ${2:-10}"
done
