#!/bin/sh
# Installs everything the build, the tests and the demo need on a Debian 12 machine.
# Quick when everything is already there.
set -e
need=""
for p in g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 mingw-w64-tools \
         wine wine64 wine32:i386 xvfb xauth imagemagick fonts-noto-cjk locales googletest \
         clang clang-tidy libclang-rt-14-dev iproute2 cmake g++ ninja-build python3 make tshark nsis perl; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
# Signing, the MSI package and the bill of materials' checks of the release.
for p in osslsigncode wixl msitools python3-olefile p7zip-full unzip node-spdx-expression-parse; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
command -v node >/dev/null 2>&1 || need="$need nodejs"
command -v npm >/dev/null 2>&1 || need="$need npm"
if [ -n "$need" ]; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  # tshark asks whether non-superusers may capture; the answer no keeps dumpcap unprivileged.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
fi
# The users' Windows runs the Chinese ANSI code page (936); Wine takes it from this locale. The UI
# tests run once more under an English Windows (en_US).
for loc in zh_CN en_US; do
  if ! locale -a 2>/dev/null | grep -qi "^$loc\.utf-\?8$"; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO localedef -i $loc -f UTF-8 $loc.UTF-8
  fi
done
