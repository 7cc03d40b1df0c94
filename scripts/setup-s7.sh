#!/bin/sh
# Installs the S7 server that the demo and the end-to-end tests talk to: the npm package node-snap7
# in build/s7, with its native addon built by hand against the system's node headers (npm does not
# run the package's build script, and that script would try to download prebuilt files).
# Quick when it is already done.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/s7"
version=1.0.9
package="$dir/node_modules/node-snap7"

loads() {
  [ -f "$package/build/Release/node_snap7.node" ] &&
    node -e "require(process.argv[1])" "$package" >/dev/null 2>&1
}
loads && exit 0

SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
apt_install() {
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
}
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || apt_install nodejs npm
command -v make >/dev/null 2>&1 && command -v g++ >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1 ||
  apt_install make g++ python3
# The addon is built against the headers of the node that runs it. Node from Debian keeps them
# in libnode-dev; a node package of its own ships them itself.
[ -f /usr/include/node/node.h ] || apt_install libnode-dev

mkdir -p "$dir"
[ -f "$dir/package.json" ] || printf '{ "name": "talvo-s7-peer", "private": true }\n' >"$dir/package.json"
echo "setup-s7: installing node-snap7 $version into $dir"
(cd "$dir" && npm install --no-audit --no-fund --ignore-scripts --loglevel=error "node-snap7@$version")
echo "setup-s7: building its native addon"
(cd "$package" && npx --yes node-gyp rebuild --nodedir=/usr >"$dir/node-gyp.log" 2>&1) || {
  tail -30 "$dir/node-gyp.log" >&2
  echo "setup-s7: building node-snap7 failed (full log: $dir/node-gyp.log)" >&2
  exit 1
}
loads || { echo "setup-s7: node-snap7 was built but does not load" >&2; exit 1; }
echo "setup-s7: ready"
