#!/bin/sh
# Builds a release of a commit from a clean tree and writes dist/: the setup program
# TalvoPD-<version>-setup.exe, the MSI package TalvoPD-<version>-x64.msi, the zip
# TalvoPD-<version>.zip (both DLLs, the tools, the help file, the README, example programs where the
# build has them), the bill of materials TalvoPD-<version>.spdx.json, SHA256SUMS and
# SHA256SUMS.unsigned (scripts/package.sh packs them).
#
# The commit is cloned into a fresh folder and built there with the release presets (no debug
# info, no paths or time stamps in the binaries); SOURCE_DATE_EPOCH is the commit's time. Two
# releases of one commit are therefore the same bytes, wherever they are built
# (tests/release/reproducible.sh shows it). The version is the project's, with git's suffix when
# the commit is not the one tagged v<version> (cmake/version.cmake).
#
# With --sign, every program, DLL, the setup program, its uninstaller and the MSI package are
# signed (Authenticode, SHA-256) over the reproducible bytes: SHA256SUMS lists the signed files,
# SHA256SUMS.unsigned the unsigned release's files and every program and DLL in them, which
# `osslsigncode remove-signature` gives back. The certificate's password is read from the file of
# --password-file, else from the environment variable TALVO_SIGN_PASSWORD; it is never an argument.
#
# Usage: sh scripts/release.sh [--commit REV] [--out DIR] [--work DIR]
#                              [--sign CERT.pfx [--password-file FILE] [--timestamp URL]]
#   --commit REV  what to release (default HEAD; uncommitted changes are never part of a release)
#   --out DIR     where the release goes (default dist/ in this tree)
#   --work DIR    the folder for the clone and the builds (default a new temporary folder,
#                 removed afterwards); it must not exist yet
#   --sign CERT.pfx, --password-file FILE, --timestamp URL   as scripts/package.sh takes them
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
commit=HEAD
out="$root/dist"
work=""
set --  "$@" --end
while [ "$1" != --end ]; do
  case $1 in
    --commit) commit=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    # passed on to package.sh (paths made absolute: it runs from the clone)
    --sign | --password-file)
      case $2 in /*) file=$2 ;; *) file="$PWD/$2" ;; esac
      set -- "$@" "$1" "$file"
      shift 2 ;;
    --timestamp) set -- "$@" "$1" "$2"; shift 2 ;;
    *)
      echo "usage: sh scripts/release.sh [--commit REV] [--out DIR] [--work DIR] [--sign CERT.pfx [--password-file FILE] [--timestamp URL]]" >&2
      exit 2 ;;
  esac
done
shift  # what is left: the signing options for package.sh
sh "$root/scripts/setup.sh"

sha=$(git -C "$root" rev-parse --verify "$commit^{commit}")
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "release: $root has uncommitted changes; they are not part of this release of $sha" >&2
fi
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/talvo-release.XXXXXX)
  trap 'rm -rf "$work"' EXIT
elif [ -e "$work" ]; then
  echo "release: $work exists already; give a new folder" >&2
  exit 2
fi
mkdir -p "$work"
case $out in /*) ;; *) out="$PWD/$out" ;; esac

echo "release: $sha in $work"
git clone --quiet --shared --no-checkout "$root" "$work/src"
git -C "$work/src" checkout --quiet --detach "$sha"
SOURCE_DATE_EPOCH=$(git -C "$work/src" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

for preset in release64 release32; do
  (cd "$work/src" && cmake --preset $preset -B "$work/build/$preset" >"$work/configure-$preset.log") || {
    cat "$work/configure-$preset.log" >&2
    exit 1
  }
  cmake --build "$work/build/$preset" --target release_payload -j2 >"$work/build-$preset.log" 2>&1 || {
    tail -40 "$work/build-$preset.log" >&2
    echo "release: building $preset failed" >&2
    exit 1
  }
done

sh "$work/src/scripts/package.sh" "$work/build/release64" "$work/build/release32" "$out" "$@"
cat "$out/SHA256SUMS"
