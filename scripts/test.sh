#!/bin/sh
# All tests: installs what is missing, builds the three configurations, runs clang-tidy over the
# driver's sources, the native unit tests and fuzz seeds under the sanitizers, fuzzes each target
# briefly, decodes a capture with the Wireshark dissector, then runs the Windows tests of both DLLs
# under Wine inside a private network namespace with Wine's heap checking on (the UI tests once more
# under an English Windows), a one-minute soak and API storm of each DLL against the chaos
# simulator, end to end, the setup program and the MSI package, and a signed release.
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

# Wine's heap checking is on for the Windows tests and the soak: a block freed twice, written past
# its end or freed with a wrong pointer is reported, and any such report fails the run.
heap_clean() {
  if grep -E "(warn|err):heap" "$1" | head -5 | grep .; then
    echo "Wine reported heap misuse (above; all of it in $1)"
    return 1
  fi
}
logs=$(mktemp -d)
for preset in win64 win32; do
  echo "== Windows tests of the $preset build under Wine, heap checking on"
  TALVO_WINEDEBUG=warn+heap sh tests/sandbox.sh sh -c "cd build/$preset && ctest -V --timeout 120" \
      >"$logs/$preset.log" 2>&1 || { grep -E "^[0-9]+: \[  FAILED|Failure|Timeout" "$logs/$preset.log" | head -40; failed=1; }
  grep -E "tests passed|tests failed" "$logs/$preset.log" || true
  heap_clean "$logs/$preset.log" || failed=1
done

# The same dialogs, message boxes and help file on an English Windows: the UI test groups only.
ui_groups='^(PropertySheet|MaintenanceDialogs|Registration|EntryPoints|DialogTexts|DriverResources)'
for preset in win64 win32; do
  echo "== the $preset build's UI tests under an English Windows"
  sh tests/sandbox.sh --lang en sh -c "cd build/$preset && ctest -R '$ui_groups' --output-on-failure --timeout 120" \
      || failed=1
done

for preset in win64 win32; do
  echo "== soak of the $preset build, one minute, heap checking on (the long run: scripts/soak.sh)"
  TALVO_WINEDEBUG=warn+heap timeout 600 sh tests/sandbox.sh sh -c \
      "cd build/$preset/bin && wine scp_soak.exe --seconds 60 --samples 2 --heap-checked" >"$logs/soak-$preset.log" 2>&1 \
      || failed=1
  grep -vE "(warn|err):heap" "$logs/soak-$preset.log" | tail -25
  heap_clean "$logs/soak-$preset.log" || failed=1
done

for preset in win64 win32; do
  echo "== API storm of the $preset build, one minute (the long run: scripts/storm.sh)"
  timeout 600 sh tests/sandbox.sh sh -c "cd build/$preset/bin && wine scp_storm.exe --seconds 60 --seed $(date +%s)" \
      || failed=1
done

echo "== end to end: both DLLs through the simulator to an S7 server"
sh scripts/setup-s7.sh
sh tests/e2e/run.sh || failed=1

echo "== the setup program under Wine; the release build's DLL the same bytes from two folders"
sh tests/release/installer.sh || failed=1
sh tests/release/reproducible.sh --quick || failed=1

echo "== the MSI package under Wine; a signed release, its signatures and its bill of materials"
sh tests/release/msi.sh || failed=1
sh tests/release/signing.sh || failed=1

[ $failed = 0 ] && echo "ALL TESTS PASSED" || { echo "SOME TESTS FAILED"; exit 1; }
