#!/bin/sh
# Two releases of the same commit, built one after the other in folders of different names and
# lengths, must be the same bytes: the setup program, the MSI package, the zip, every DLL and
# program in it, the bill of materials, SHA256SUMS and SHA256SUMS.unsigned. About 4 minutes on 2
# cores.
#   --quick  only the 64-bit driver DLL, built twice with the release preset from two clones
#            (about a minute; the form the README's test command runs)
# Usage: sh tests/release/reproducible.sh [--quick] [--commit REV]   (default HEAD)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
quick=0
commit=HEAD
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    --commit) commit=$2; shift 2 ;;
    *) echo "usage: sh tests/release/reproducible.sh [--quick] [--commit REV]" >&2; exit 2 ;;
  esac
done
sha=$(git -C "$root" rev-parse --verify "$commit^{commit}") || exit 2
work=$(mktemp -d /tmp/talvo-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
first="$work/a"
second="$work/second-build-in-a-longer-folder"

if [ $quick = 1 ]; then
  # The DLL as scripts/release.sh builds it, from two clones.
  for tree in "$first" "$second"; do
    git clone --quiet --shared --no-checkout "$root" "$tree/src" && git -C "$tree/src" checkout --quiet --detach "$sha" &&
      (cd "$tree/src" && SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) &&
        export SOURCE_DATE_EPOCH && cmake --preset release64 -B "$tree/build" >/dev/null &&
        cmake --build "$tree/build" --target TalvoPDN64 -j2 >"$tree/build.log" 2>&1) || {
      tail -30 "$tree/build.log" >&2
      echo "FAIL  the release build in $tree"
      exit 1
    }
  done
  if cmp "$first/build/bin/TalvoPDN64.dll" "$second/build/bin/TalvoPDN64.dll"; then
    echo "ok    TalvoPDN64.dll of two release builds of $sha in different folders: the same bytes"
    exit 0
  fi
  echo "FAIL  TalvoPDN64.dll differs between two release builds of $sha"
  exit 1
fi

for tree in "$first" "$second"; do
  sh "$root/scripts/release.sh" --commit "$sha" --work "$tree/work" --out "$tree/dist" >"$tree.log" 2>&1 || {
    tail -30 "$tree.log" >&2
    echo "FAIL  the release in $tree"
    exit 1
  }
  (cd "$tree" && mkdir unpacked && cd unpacked && unzip -q ../dist/*.zip)
done
failed=0
for file in $(cd "$first/dist" && ls) $(cd "$first/unpacked" && find . -type f | sort); do
  case $file in
    ./*) a="$first/unpacked/$file"; b="$second/unpacked/$file" ;;
    *) a="$first/dist/$file"; b="$second/dist/$file" ;;
  esac
  if cmp -s "$a" "$b"; then
    echo "ok    $file"
  else
    echo "FAIL  $file differs"
    failed=1
  fi
done
# Nothing more in the second release than in the first.
if [ "$(cd "$first/unpacked" && find . | sort)" != "$(cd "$second/unpacked" && find . | sort)" ]; then
  echo "FAIL  the zips hold different files"
  failed=1
fi
[ $failed = 0 ] && echo "two releases of $sha: the same bytes" && exit 0
exit 1
