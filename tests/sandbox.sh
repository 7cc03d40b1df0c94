#!/bin/sh
# Runs a command inside a private network namespace with its own Wine prefix, wineserver and X
# display. Nothing it starts can reach any address but loopback; broadcasts stay on lo too.
# Usage: sh tests/sandbox.sh [--lang zh|en] COMMAND [ARGS...]
# Windows runs in Chinese as on the users' machines (zh_CN.UTF-8: Chinese UI, ANSI code page 936);
# --lang en gives an English Windows (en_US.UTF-8: English UI, code page 1252).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$1" = --lang ]; then
  case "$2" in
    zh) TALVO_SANDBOX_LOCALE=zh_CN.UTF-8 ;;
    en) TALVO_SANDBOX_LOCALE=en_US.UTF-8 ;;
    *) echo "sandbox: --lang zh or --lang en" >&2; exit 2 ;;
  esac
  export TALVO_SANDBOX_LOCALE
  shift 2
fi
if [ "$TALVO_IN_SANDBOX" != 1 ]; then
  export TALVO_IN_SANDBOX=1
  exec unshare -n sh "$0" "$@"
fi

if [ -z "$TALVO_SANDBOX_DISPLAY" ]; then
  ip link set lo up
  ip route add 255.255.255.255/32 dev lo src 127.0.0.1
fi
# Refuse to go on unless loopback is the only interface here.
if tail -n +3 /proc/self/net/dev | cut -d: -f1 | tr -d ' ' | grep -qv '^lo$'; then
  echo "sandbox: not in a private network namespace" >&2
  exit 1
fi

# The users' code page: Wine's ANSI code page is 936 (GBK) under zh_CN, and its UI language Chinese.
export LC_ALL=${TALVO_SANDBOX_LOCALE:-zh_CN.UTF-8} WINEDEBUG="${TALVO_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree=d;mshtml=d"
template="$root/build/wineprefix-template"
if [ ! -f "$template/.ready" ]; then
  rm -rf "$template"
  WINEPREFIX="$template" sh "$root/tests/wine-prefix-setup.sh"
  touch "$template/.ready"
fi
if [ -z "$TALVO_SANDBOX_DISPLAY" ]; then
  # The X display comes first: Wine's desktop process picks its graphics driver when it starts.
  export TALVO_SANDBOX_DISPLAY=1
  exec xvfb-run -a -s '-screen 0 1024x768x24' sh "$0" "$@"
fi
run_dir=$(mktemp -d /tmp/talvo-sandbox.XXXXXX)
trap 'WINEPREFIX="$run_dir/prefix" wineserver -k 2>/dev/null || true; rm -rf "$run_dir"' EXIT INT TERM
cp -a "$template" "$run_dir/prefix"
export WINEPREFIX="$run_dir/prefix"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
"$@"
