#!/bin/sh
# Checks the signatures of a signed release: the setup program, the MSI package, the uninstaller in
# the setup program, the NSIS plug-ins in both, every program and DLL in the zip, in the setup
# program and in the MSI package (7z and msiextract unpack them), each verified by
# osslsigncode against the given CA certificate(s); and, where the release has SHA256SUMS.unsigned,
# that removing the signature of each program and DLL of the zip gives the bytes listed there.
# Prints one line per file ("ok" or "FAIL" and why) and exits non-zero when any file fails.
# Usage: sh scripts/verify-release.sh DIST CA.pem
set -u
if [ $# -ne 2 ]; then
  echo "usage: sh scripts/verify-release.sh DIST CA.pem" >&2
  exit 2
fi
dist=$(cd "$1" && pwd)
ca=$2
work=$(mktemp -d /tmp/talvo-verify.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0

# check LABEL FILE [UNSIGNED_NAME]: the file's signature, and its unsigned bytes if named.
check() {
  if ! osslsigncode verify -CAfile "$ca" -in "$2" >"$work/verify.log" 2>&1 ||
    ! grep -q '^Signature verification: ok' "$work/verify.log"; then
    echo "FAIL  $1: no valid signature"
    sed -n '/Signature verification\|No signature\|Unable\|error/Ip' "$work/verify.log" | head -3 | sed 's/^/      | /'
    failed=1
    return
  fi
  if ! grep -q '^Message digest algorithm *: *SHA256' "$work/verify.log"; then
    echo "FAIL  $1: not signed with SHA-256"
    failed=1
    return
  fi
  if [ -n "${3:-}" ] && [ -f "$dist/SHA256SUMS.unsigned" ]; then
    want=$(awk -v n="$3" '$2 == n { print $1 }' "$dist/SHA256SUMS.unsigned")
    rm -f "$work/unsigned"
    osslsigncode remove-signature -in "$2" -out "$work/unsigned" >/dev/null 2>&1
    got=$(sha256sum <"$work/unsigned" | cut -d' ' -f1)
    if [ -z "$want" ] || [ "$got" != "$want" ]; then
      echo "FAIL  $1: without its signature not the unsigned release's bytes (${want:-not listed})"
      failed=1
      return
    fi
    echo "ok    $1 (signed; unsigned bytes as listed)"
    return
  fi
  echo "ok    $1 (signed)"
}

set -- "$dist"/TalvoPD-*-setup.exe
setup=$1
name=$(basename "$setup" -setup.exe)
[ -f "$setup" ] || { echo "FAIL  no setup program in $dist"; exit 1; }
check "$(basename "$setup")" "$setup"
check "$name-x64.msi" "$dist/$name-x64.msi"

mkdir "$work/zip" "$work/setup" "$work/msi"
(cd "$work/zip" && unzip -q "$dist/$name.zip") || { echo "FAIL  the zip cannot be read"; failed=1; }
for file in $(cd "$work/zip" && find . -type f \( -name '*.exe' -o -name '*.dll' \) | sed 's|^\./||' | LC_ALL=C sort); do
  check "zip: $file" "$work/zip/$file" "$file"
done

# The setup program's files and plug-ins, and the uninstaller's plug-ins.
(cd "$work/setup" && 7z x -y "$setup" >/dev/null 2>&1)
uninstaller=$(find "$work/setup" -name uninstall.exe | head -1)
if [ -n "$uninstaller" ]; then
  check "setup program: uninstall.exe" "$uninstaller"
  mkdir "$work/setup/.uninstaller"
  (cd "$work/setup/.uninstaller" && 7z x -y "$uninstaller" >/dev/null 2>&1)
else
  echo "FAIL  no uninstall.exe in the setup program"
  failed=1
fi
for file in $(cd "$work/setup" && find . -type f \( -name '*.exe' -o -name '*.dll' \) ! -name uninstall.exe |
  sed 's|^\./||' | LC_ALL=C sort); do
  check "setup program: $(echo "$file" | sed 's|^\.uninstaller/|uninstall.exe: |')" "$work/setup/$file"
done

(cd "$work/msi" && msiextract "$dist/$name-x64.msi" >/dev/null 2>&1) || { echo "FAIL  the MSI cannot be read"; failed=1; }
for file in $(cd "$work/msi" && find . -type f \( -name '*.exe' -o -name '*.dll' \) | sed 's|^\./||' | LC_ALL=C sort); do
  check "msi: $file" "$work/msi/$file"
done

[ $failed = 0 ] && echo "every signature of $name verified" && exit 0
exit 1
