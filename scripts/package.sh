#!/bin/sh
# Packs the two Windows builds into a release: the setup program, a zip with both DLLs, the tools,
# the help file and the README, and SHA256SUMS.
# Usage: sh scripts/package.sh BUILD64 BUILD32 OUT [VERSION]
#   BUILD64, BUILD32  build folders of the 64-bit and the 32-bit driver, with `release_payload` built
#   OUT               gets TalvoPD-<version>-setup.exe, TalvoPD-<version>.zip and SHA256SUMS
#   VERSION           another version to label the package with (the installer tests make an
#                     "earlier release" this way)
# The version is the one the builds carry (their generated/talvo_version.h). With SOURCE_DATE_EPOCH
# set, every file in the zip and the setup program carries that time, so that the same builds give
# the same bytes.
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

package() {
  stage=$1
  out=$2
  version=${3:-$(cat "$stage/version")}
  # Windows wants four numbers: major.minor.patch.0
  numeric=$(echo "$version" | sed 's/^\([0-9]*\.[0-9]*\.[0-9]*\).*/\1.0/')
  name="TalvoPD-$version"
  # The README as Windows text (CRLF).
  sed 's/$/\r/' "$root/README.md" >"$stage/README.txt"
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  fi
  mkdir -p "$out"
  rm -f "$out/$name-setup.exe" "$out/$name.zip" "$out/SHA256SUMS"
  makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DVERSION_NUMERIC="$numeric" \
    -DSTAGE="$stage" -DOUTFILE="$out/$name-setup.exe" "$root/installer/TalvoPD.nsi" >"$stage/makensis.log" 2>&1 || {
    cat "$stage/makensis.log" >&2
    echo "package: makensis failed" >&2
    return 1
  }
  python3 - "$stage" "$out/$name.zip" "$name" <<'EOF'
# The zip: files in name order, each with the stage's time stamp and plain permissions, so that
# the same stage always gives the same bytes.
import os, sys, time, zipfile
stage, target, top = sys.argv[1:4]
files = []
for base, _, names in os.walk(stage):
    for name in names:
        path = os.path.join(base, name)
        rel = os.path.relpath(path, stage)
        if rel in ("version", "makensis.log"):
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
  (cd "$out" && sha256sum "$name-setup.exe" "$name.zip" >SHA256SUMS)
  echo "$out/$name-setup.exe"
}

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: sh scripts/package.sh BUILD64 BUILD32 OUT [VERSION]" >&2
  exit 2
fi
stage=$(mktemp -d /tmp/talvo-stage.XXXXXX)
trap 'rm -rf "$stage"' EXIT
stage_builds "$1" "$2" "$stage"
package "$stage" "$3" "${4:-}"
