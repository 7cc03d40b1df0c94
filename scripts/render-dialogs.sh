#!/bin/sh
# Renders every maintenance dialog of the 64-bit driver to docs/pictures/*.png: the dialogs run
# under Wine in the test sandbox (private network namespace, Xvfb) with simulated modules answering,
# so that they show data, once on a Chinese Windows (NAME.png) and once on an English one
# (NAME-en.png). Usage: sh scripts/render-dialogs.sh [--lang zh|en] [BUILD_DIR]   (default build/win64)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
langs="zh en"
if [ "$1" = --lang ]; then
  langs=$2
  shift 2
fi
build=${1:-build/win64}
if [ ! -f "$build/bin/dialog_pictures.exe" ]; then
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake -DTALVO_DLL_NAME=TalvoPDN64 \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target dialog_pictures TalvoPDN64 >/dev/null
bitmaps=$(mktemp -d)
trap 'rm -rf "$bitmaps"' EXIT
for lang in $langs; do
  sh tests/sandbox.sh --lang "$lang" sh -c "cd '$build/bin' && wine dialog_pictures.exe 'Z:$bitmaps'"
done
mkdir -p docs/pictures
for bitmap in "$bitmaps"/*.bmp; do
  name=$(basename "$bitmap" .bmp)
  # 256 colours keep the pictures small; the dialogs use few more.
  /usr/bin/convert "$bitmap" -strip PNG8:"docs/pictures/$name.png"
  echo "docs/pictures/$name.png"
done
