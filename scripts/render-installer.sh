#!/bin/sh
# Renders the pages of the setup program to docs/pictures/installer-*.png: the interactive setup
# runs under Wine in the test sandbox (Xvfb), installer_probe saves each page and presses Next.
# The last picture is the message a setup shows when a running host holds the driver. The setup
# speaks the language of Windows' UI: pictures of a Chinese Windows are named installer-NAME.png,
# of an English one installer-NAME-en.png.
# Usage: sh scripts/render-installer.sh [--lang zh|en]   (default both; uses and builds build/win64
# and build/win32)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
langs="zh en"
if [ "$1" = --lang ]; then
  langs=$2
  shift 2
fi
for preset in win64 win32; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset $preset >/dev/null
  cmake --build "build/$preset" --target release_payload installer_probe >/dev/null
done
work=$(mktemp -d /tmp/talvo-render-installer.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Labelled with the plain version, so that the pictures do not change with every commit.
version=$(sed -n 's/^#define TALVO_VERSION "\([0-9.]*\).*"$/\1/p' build/win64/generated/talvo_version.h)
sh scripts/package.sh build/win64 build/win32 "$work/package" "$version" >/dev/null
cp "$work"/package/*-setup.exe "$work/setup.exe"
cp build/win64/bin/installer_probe.exe "$work/"

cat >"$work/inside.sh" <<'EOF'
set -e
cd "$1"
w=$(echo "Z:$1" | tr / '\\')
wine installer_probe.exe pages "$w\\bitmaps" "$w\\setup.exe"
# A host with the driver loaded, and the setup run again: its message.
wine installer_probe.exe hold TalvoPDN64.dll 60 >hold.out 2>&1 &
hold=$!
while ! grep -q loaded hold.out; do sleep 0.2; done
wine installer_probe.exe pages "$w\\bitmaps\\in-use" "$w\\setup.exe" || true
kill $hold 2>/dev/null || true
wait $hold || true
EOF
mkdir -p docs/pictures
for lang in $langs; do
  suffix=""
  [ "$lang" = zh ] || suffix="-$lang"
  rm -rf "$work/bitmaps"
  mkdir -p "$work/bitmaps/in-use"
  sh tests/sandbox.sh --lang "$lang" sh "$work/inside.sh" "$work"
  n=0
  for name in welcome components directory files finish; do
    n=$((n + 1))
    /usr/bin/convert "$work/bitmaps/installer-$n.bmp" -strip PNG8:"docs/pictures/installer-$name$suffix.png"
    echo "docs/pictures/installer-$name$suffix.png"
  done
  /usr/bin/convert "$work/bitmaps/in-use/message-1.bmp" -strip PNG8:"docs/pictures/installer-in-use$suffix.png"
  echo "docs/pictures/installer-in-use$suffix.png"
done
