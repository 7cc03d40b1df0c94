#!/bin/sh
# Packs the two Windows builds into a release: the setup program, the MSI package, a zip with both
# DLLs, the tools, the help file and the README, the bill of materials, SHA256SUMS and
# SHA256SUMS.unsigned; with --sign, every program, DLL and package of it signed (Authenticode,
# SHA-256).
# Usage: sh scripts/package.sh BUILD64 BUILD32 OUT [VERSION] [--sign CERT.pfx
#          [--password-file FILE] [--timestamp URL]]
#   BUILD64, BUILD32  build folders of the 64-bit and the 32-bit driver, with `release_payload` built
#   OUT               gets TalvoPD-<version>-setup.exe, TalvoPD-<version>-x64.msi,
#                     TalvoPD-<version>.zip, TalvoPD-<version>.spdx.json, SHA256SUMS and
#                     SHA256SUMS.unsigned
#   VERSION           another version to label the package with (the installer tests make an
#                     "earlier release" this way)
#   --sign CERT.pfx   the code-signing certificate with its private key (PKCS#12); its password is
#                     read from the file of --password-file, else from the environment variable
#                     TALVO_SIGN_PASSWORD, and never shown
#   --timestamp URL   an RFC 3161 time-stamp server to countersign each signature
# The version is the one the builds carry (their generated/talvo_version.h). With SOURCE_DATE_EPOCH
# set, every file in the zip, the setup program and the MSI carry that time, so that the same builds
# give the same bytes.
#
# Signing is a step over the unsigned release's bytes: each program and DLL is first given the
# padding and PE checksum a signature gives it (installer/pe_prepare.py), so that
# `osslsigncode remove-signature` of a signed file gives back the unsigned file byte for byte; this
# script checks that for every file it signs. The unsigned release is packed first (its files and
# every program and DLL in them: SHA256SUMS.unsigned), then the signed one: the uninstaller is
# signed before the setup program packs it, the DLLs and tools before the setup program, the MSI
# and the zip pack them. SHA256SUMS lists the files as they are in OUT.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# install_components BUILD STAGE_DIR COMPONENT...: one build's part of the stage.
install_components() {
  build=$1
  dir=$2
  shift 2
  for component in "$@"; do
    cmake --install "$build" --prefix "$dir" --component "$component" >/dev/null
  done
  sed -n 's/^#define TALVO_VERSION "\(.*\)"$/\1/p' "$build/generated/talvo_version.h" >"$dir/version"
}

# stage_builds BUILD64 BUILD32 STAGE: what the builds install (components `driver`, `tools`,
# `trace_viewer`, `examples`) into STAGE/x64 and STAGE/x86, as the setup program and the zip take
# them. tracev shows the trace that only the 64-bit driver writes, so it ships in x64 only.
stage_builds() {
  rm -rf "$3"
  install_components "$1" "$3/x64" driver tools trace_viewer examples
  install_components "$2" "$3/x86" driver tools examples
  if ! cmp -s "$3/x64/version" "$3/x86/version"; then
    echo "package: the builds carry different versions: $(cat "$3/x64/version") and $(cat "$3/x86/version")" >&2
    return 1
  fi
  mv "$3/x64/version" "$3/version"
  rm "$3/x86/version"
}

# pe_files DIR: the programs and DLLs below DIR, sorted.
pe_files() {
  find "$1" -type f \( -name '*.exe' -o -name '*.dll' \) | LC_ALL=C sort
}

# sign FILE: signs FILE in place and checks that taking the signature off gives its bytes back.
sign() {
  rm -f "$sign_dir/signed" "$sign_dir/unsigned"
  if ! osslsigncode sign -h sha256 -pkcs12 "$sign_cert" -readpass "$sign_password" $sign_timestamp \
    -n "TalvoPD" -in "$1" -out "$sign_dir/signed" >"$sign_dir/sign.log" 2>&1; then
    cat "$sign_dir/sign.log" >&2
    echo "package: signing $1 failed" >&2
    return 1
  fi
  osslsigncode remove-signature -in "$sign_dir/signed" -out "$sign_dir/unsigned" >"$sign_dir/sign.log" 2>&1 || true
  if ! cmp -s "$1" "$sign_dir/unsigned"; then
    echo "package: removing the signature of $1 does not give back its bytes" >&2
    return 1
  fi
  cat "$sign_dir/signed" >"$1"
}

# prepare_msi FILE: the MSI package in the layout osslsigncode writes. Signing writes the compound
# file anew, and removing the signature keeps that layout; a signature made with a throwaway key
# and taken off again gives the unsigned package this layout (the same bytes whatever the key).
prepare_msi() {
  if [ ! -f "$sign_dir/throwaway.pfx" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$sign_dir/throwaway.key" -out "$sign_dir/throwaway.pem" \
      -days 1 -subj "/CN=throwaway" >/dev/null 2>&1 &&
      openssl pkcs12 -export -out "$sign_dir/throwaway.pfx" -inkey "$sign_dir/throwaway.key" \
        -in "$sign_dir/throwaway.pem" -passout pass: || return 1
  fi
  osslsigncode sign -h sha256 -pkcs12 "$sign_dir/throwaway.pfx" -pass "" -in "$1" -out "$sign_dir/throwaway.msi" \
    >/dev/null 2>&1 &&
    osslsigncode remove-signature -in "$sign_dir/throwaway.msi" -out "$1.prepared" >/dev/null 2>&1 || {
    echo "package: osslsigncode could not rewrite $1" >&2
    return 1
  }
  mv "$1.prepared" "$1"
  rm -f "$sign_dir/throwaway.msi"
}

# A Wine prefix of the packaging's own, made once, for the first pass of the setup program.
package_prefix() {
  prefix=${TALVO_PACKAGE_WINEPREFIX:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/talvo-package-wineprefix}
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      rm -rf "$prefix"
      WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d" wineboot -i >/dev/null 2>&1
      WINEPREFIX="$prefix" wineserver -w
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
  echo "$prefix"
}

# write_uninstaller STAGE VERSION NUMERIC DIR: the first pass; DIR/uninstall.exe, prepared (and
# signed) as the other programs.
write_uninstaller() {
  mkdir -p "$4"
  makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$2" -DVERSION_NUMERIC="$3" -DSTAGE="$1" \
    -DOUTFILE="$4/writer.exe" -DUNINSTALLER_WRITER ${plugins:+-DPLUGINS="$plugins"} "$root/installer/TalvoPD.nsi" >"$4/makensis.log" 2>&1 || {
    cat "$4/makensis.log" >&2
    echo "package: makensis (the uninstaller's pass) failed" >&2
    return 1
  }
  prefix=$(package_prefix)
  target="Z:$(echo "$4" | tr / '\\')"
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d" DISPLAY="" \
    timeout 120 wine "$4/writer.exe" /D="$target" >"$4/wine.log" 2>&1 || true
  if [ ! -s "$4/uninstall.exe" ]; then
    cat "$4/wine.log" >&2
    echo "package: the first pass wrote no uninstaller" >&2
    return 1
  fi
  rm "$4/writer.exe"
  python3 "$root/installer/pe_prepare.py" "$4/uninstall.exe"
  [ "$signing" = 0 ] || sign "$4/uninstall.exe"
}

# pack STAGE OUT VERSION: the release's files from the stage into OUT (the shell has no local
# variables: pstage and pout are the pack's own, not the script's stage and out).
pack() {
  pstage=$1
  pout=$2
  version=$3
  # Windows wants four numbers: major.minor.patch.0
  numeric=$(echo "$version" | sed 's/^\([0-9]*\.[0-9]*\.[0-9]*\).*/\1.0/')
  name="TalvoPD-$version"
  # The README as Windows text (CRLF).
  sed 's/$/\r/' "$root/README.md" >"$pstage/README.txt"
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    find "$pstage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  fi
  mkdir -p "$pout"
  rm -f "$pout/$name-setup.exe" "$pout/$name-x64.msi" "$pout/$name.zip" "$pout/$name.spdx.json" \
    "$pout/SHA256SUMS" "$pout/SHA256SUMS.unsigned"

  # A signed setup program packs signed copies of the NSIS plug-ins, which it unpacks and loads
  # at run time; unsigned, NSIS' own.
  plugins=""
  if [ "$signing" = 1 ]; then
    plugins="$pstage.plugins"
    rm -rf "$plugins"
    mkdir "$plugins"
    cp /usr/share/nsis/Plugins/x86-unicode/*.dll "$plugins/"
    for file in "$plugins"/*.dll; do
      python3 "$root/installer/pe_prepare.py" "$file"
      sign "$file"
    done
  fi
  uninstaller="$pstage.uninstaller"
  rm -rf "$uninstaller"
  write_uninstaller "$pstage" "$version" "$numeric" "$uninstaller"
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    touch -d "@$SOURCE_DATE_EPOCH" "$uninstaller/uninstall.exe"
  fi
  # -V4: the log names the stub's compressor and the plug-ins (the bill of materials reads it)
  makensis -V4 -INPUTCHARSET UTF8 -DVERSION="$version" -DVERSION_NUMERIC="$numeric" \
    -DSTAGE="$pstage" -DUNINSTALLER="$uninstaller/uninstall.exe" -DOUTFILE="$pout/$name-setup.exe" \
    ${plugins:+-DPLUGINS="$plugins"} \
    "$root/installer/TalvoPD.nsi" >"$pstage.makensis.log" 2>&1 || {
    cat "$pstage.makensis.log" >&2
    echo "package: makensis failed" >&2
    return 1
  }
  python3 "$root/installer/pe_prepare.py" "$pout/$name-setup.exe"
  [ "$signing" = 0 ] || sign "$pout/$name-setup.exe"

  /usr/bin/python3 "$root/installer/msi.py" "$pstage" "$version" "$pout/$name-x64.msi"
  prepare_msi "$pout/$name-x64.msi"
  [ "$signing" = 0 ] || sign "$pout/$name-x64.msi"

  python3 - "$pstage" "$pout/$name.zip" "$name" <<'EOF'
# The zip: files in name order, each with the stage's time stamp and plain permissions, so that
# the same stage always gives the same bytes.
import os, sys, time, zipfile
stage, target, top = sys.argv[1:4]
files = []
for base, _, names in os.walk(stage):
    for name in names:
        path = os.path.join(base, name)
        rel = os.path.relpath(path, stage)
        if rel in ("version",):
            continue
        files.append(rel)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    for rel in sorted(files):
        path = os.path.join(stage, rel)
        info = zipfile.ZipInfo(top + "/" + rel.replace(os.sep, "/"),
                               time.gmtime(max(os.stat(path).st_mtime, 315532800))[:6])
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF
  python3 "$root/installer/sbom.py" --stage "$pstage" --version "$version" --maps "x64=$build64/bin" \
    --maps "x86=$build32/bin" --setup "$pout/$name-setup.exe" --nsis-log "$pstage.makensis.log" \
    --out "$pout/$name.spdx.json"

  (cd "$pout" && sha256sum "$name-setup.exe" "$name-x64.msi" "$name.zip" "$name.spdx.json" >SHA256SUMS)
  # Every program and DLL of the zip, besides the release's files (read by the signed release's
  # checks: removing a signature gives these bytes). Not the uninstaller: signed, it packs signed
  # plug-ins, and so differs from the unsigned one by more than its own signature, as the setup
  # program and the MSI package do.
  cp "$pout/SHA256SUMS" "$pout/SHA256SUMS.unsigned"
  (cd "$pstage" && sha256sum $(pe_files . | sed 's|^\./||') | sed "s|  |  $name/|") >>"$pout/SHA256SUMS.unsigned"
  rm -rf "$uninstaller" "$pstage.makensis.log" "$pstage.plugins"
}

build64=""
build32=""
out=""
label=""
sign_cert=""
password_file=""
sign_timestamp=""
usage="usage: sh scripts/package.sh BUILD64 BUILD32 OUT [VERSION] [--sign CERT.pfx [--password-file FILE] [--timestamp URL]]"
while [ $# -gt 0 ]; do
  case $1 in
    --sign) sign_cert=$2; shift 2 ;;
    --password-file) password_file=$2; shift 2 ;;
    --timestamp) sign_timestamp="-ts $2"; shift 2 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *)
      if [ -z "$build64" ]; then build64=$1
      elif [ -z "$build32" ]; then build32=$1
      elif [ -z "$out" ]; then out=$1
      elif [ -z "$label" ]; then label=$1
      else echo "$usage" >&2; exit 2
      fi
      shift ;;
  esac
done
if [ -z "$out" ]; then
  echo "$usage" >&2
  exit 2
fi
case $out in /*) ;; *) out="$PWD/$out" ;; esac
stage=$(mktemp -d /tmp/talvo-stage.XXXXXX)
sign_dir=$(mktemp -d /tmp/talvo-sign.XXXXXX)
chmod 700 "$sign_dir"
trap 'rm -rf "$stage" "$stage".* "$sign_dir"' EXIT
stage_builds "$build64" "$build32" "$stage"
version=${label:-$(cat "$stage/version")}

# Every program and DLL as a signature leaves it, signed or not.
for file in $(pe_files "$stage"); do
  python3 "$root/installer/pe_prepare.py" "$file"
done
signing=0
if [ -z "$sign_cert" ]; then
  pack "$stage" "$out" "$version"
else
  case $sign_cert in /*) ;; *) sign_cert="$PWD/$sign_cert" ;; esac
  if [ ! -r "$sign_cert" ]; then
    echo "package: cannot read the certificate $sign_cert" >&2
    exit 2
  fi
  sign_password="$sign_dir/password"
  if [ -n "$password_file" ]; then
    # The file as it is, without the line end an editor adds.
    tr -d '\r\n' <"$password_file" >"$sign_password"
  elif [ -n "${TALVO_SIGN_PASSWORD+set}" ]; then
    printf '%s' "$TALVO_SIGN_PASSWORD" >"$sign_password"
  else
    echo "package: --sign needs the certificate's password: --password-file FILE or TALVO_SIGN_PASSWORD" >&2
    exit 2
  fi
  # The programs and DLLs first (a wrong password or an unreachable time-stamp server stops the
  # release here), then the unsigned release: its checksums are the reproducible bytes.
  cp -a "$stage" "$stage.unsigned"
  signing=1
  for file in $(pe_files "$stage"); do
    sign "$file"
  done
  signing=0
  pack "$stage.unsigned" "$sign_dir/unsigned-release" "$version"
  signing=1
  pack "$stage" "$out" "$version"
  cp "$sign_dir/unsigned-release/SHA256SUMS.unsigned" "$out/SHA256SUMS.unsigned"
fi
echo "$out/TalvoPD-$version-setup.exe"
