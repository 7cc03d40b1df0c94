#!/bin/sh
# All tests: installs what is missing, builds the three configurations, runs clang-tidy over the
# driver's sources, the native unit tests and fuzz seeds under the sanitizers, fuzzes each target
# briefly, decodes a capture with the Wireshark dissector, then runs the Windows tests of both DLLs
# under Wine inside a private network namespace, a one-minute soak of each DLL against the chaos
# simulator, end to end, and the setup program.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

for preset in native win64 win32; do
  cmake --preset $preset >/dev/null
  cmake --build --preset $preset
done

failed=0
echo "== the DLLs import system DLLs only and export plain names"
sh tests/check-dll-imports.sh build/win64 build/win32 || failed=1

echo "== clang-tidy over the driver's sources, both builds"
sh scripts/tidy.sh build/win64 build/win32 || failed=1

echo "== native unit tests and fuzz seed replays"
(cd build/native && ctest --output-on-failure -j2) || failed=1

echo "== Wireshark dissector"
python3 tests/wireshark/check_dissector.py build/native/bin/talvo_capture || failed=1

echo "== fuzzing each target for ${FUZZ_SECONDS}s"
for fuzzer in build/native/bin/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  work=$(mktemp -d)
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$work" "tests/fuzz/corpus/$name" \
      >"$work.log" 2>&1 || { echo "fuzzer $name failed:"; tail -40 "$work.log"; failed=1; }
  grep -E "^#[0-9]+.*DONE" "$work.log" | tail -1 | sed "s/^/  $name: /" || true
  rm -rf "$work" "$work.log"
done

for preset in win64 win32; do
  echo "== Windows tests of the $preset build under Wine"
  sh tests/sandbox.sh sh -c "cd build/$preset && ctest --output-on-failure --timeout 120" || failed=1
done

for preset in win64 win32; do
  echo "== soak of the $preset build, one minute (the long run: scripts/soak.sh)"
  timeout 600 sh tests/sandbox.sh sh -c "cd build/$preset/bin && wine scp_soak.exe --seconds 60 --samples 2" \
      || failed=1
done

echo "== end to end: both DLLs through the simulator to an S7 server"
sh scripts/setup-s7.sh
sh tests/e2e/run.sh || failed=1

echo "== the setup program under Wine; the release build's DLL the same bytes from two folders"
sh tests/release/installer.sh || failed=1
sh tests/release/reproducible.sh --quick || failed=1

[ $failed = 0 ] && echo "ALL TESTS PASSED" || { echo "SOME TESTS FAILED"; exit 1; }
