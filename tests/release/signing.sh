#!/bin/sh
# Signing a release: a throwaway CA and code-signing certificate made here by openssl (no key is
# kept anywhere), the builds packed signed and unsigned by scripts/package.sh, then:
#   - scripts/verify-release.sh verifies every program, DLL, the uninstaller in the setup program,
#     the setup program and the MSI package against the CA, and for each program and DLL that
#     removing its signature gives the unsigned release's bytes (SHA256SUMS.unsigned);
#   - the signed release's SHA256SUMS.unsigned is the unsigned release's;
#   - a release with one unsigned DLL in its zip fails that check, naming the file;
#   - the password reaches osslsigncode only in a file: never in an argument, never in the output;
#     from TALVO_SIGN_PASSWORD as from --password-file; a wrong one stops the release;
#   - --timestamp URL asks that RFC 3161 server (one on loopback here) for a time stamp.
# Ends with "N passed, N failed"; exits non-zero on any failure.
# Usage: sh tests/release/signing.sh   (builds what it needs; TALVO_BUILD as in tests/e2e/lib.sh)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
TALVO_BUILD=${TALVO_BUILD:-$root/build}
# One time for every package made here, so that two packs of the same builds are the same bytes.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
work=$(mktemp -d /tmp/talvo-signing.XXXXXX)
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
. "$root/tests/tally.sh"

for preset in win64 win32; do
  if [ ! -f "$TALVO_BUILD/$preset/CMakeCache.txt" ]; then
    cmake --preset $preset -B "$TALVO_BUILD/$preset" >/dev/null || exit 1
  fi
  cmake --build "$TALVO_BUILD/$preset" --target release_payload >"$work/build-$preset.log" 2>&1 || {
    tail -30 "$work/build-$preset.log"
    echo "0 passed, 1 failed"
    exit 1
  }
done

echo "== a throwaway CA and code-signing certificate"
password="test-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
(
  cd "$work" && umask 077 &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=TalvoPD test CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=TalvoPD test signer" &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext &&
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 -extfile ext &&
    printf '%s\n' "$password" >password &&
    openssl pkcs12 -export -out signer.pfx -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password &&
    rm ca.key signer.key
) >"$work/openssl.log" 2>&1 || fail "openssl makes the certificates" "$work/openssl.log"

# osslsigncode as package.sh runs it, with each call's arguments noted.
mkdir "$work/bin"
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/osslsigncode-calls"
exec $(command -v osslsigncode) "\$@"
EOF
chmod +x "$work/bin/osslsigncode"

echo "== the unsigned and the signed release"
sh scripts/package.sh "$TALVO_BUILD/win64" "$TALVO_BUILD/win32" "$work/unsigned" >"$work/unsigned.log" 2>&1 ||
  fail "the unsigned release is packed" "$work/unsigned.log"
PATH="$work/bin:$PATH" sh scripts/package.sh "$TALVO_BUILD/win64" "$TALVO_BUILD/win32" "$work/signed" \
  --sign "$work/signer.pfx" --password-file "$work/password" >"$work/signed.log" 2>&1 ||
  fail "the signed release is packed" "$work/signed.log"
ls "$work/signed" | sed 's/^/   /'
check "it has the setup program, the MSI, the zip, the bill of materials and both checksum files" \
  sh -c "cd '$work/signed' && ls TalvoPD-*-setup.exe TalvoPD-*-x64.msi TalvoPD-*.zip TalvoPD-*.spdx.json SHA256SUMS SHA256SUMS.unsigned && sha256sum -c SHA256SUMS"
sh scripts/verify-release.sh "$work/signed" "$work/ca.pem" >"$work/verify.out" 2>&1
verify_status=$?
sed 's/^/   /' "$work/verify.out"
check "every signature verifies against the CA, every program and DLL gives back the unsigned bytes" \
  sh -c "[ $verify_status = 0 ] && [ \$(grep -c '^ok.*unsigned bytes as listed' '$work/verify.out') -ge 7 ]"
check "the signed release lists the unsigned release's bytes in SHA256SUMS.unsigned (two packs: the same bytes)" \
  cmp "$work/signed/SHA256SUMS.unsigned" "$work/unsigned/SHA256SUMS.unsigned"
check "the unsigned release's SHA256SUMS.unsigned lists what it holds" \
  sh -c "cd '$work/unsigned' && grep -v / SHA256SUMS.unsigned | sha256sum -c -"
no_signature() {
  status=0
  for file in "$work"/unsigned/*.exe "$work"/unsigned/*.msi; do
    if osslsigncode verify -CAfile "$work/ca.pem" -in "$file" >/dev/null 2>&1; then
      echo "$file has a signature"
      status=1
    fi
  done
  return $status
}
check "the unsigned release holds no signature" no_signature

echo "== the bill of materials"
python3 tests/release/sbom_check.py "$work"/signed/*.spdx.json "x64=$TALVO_BUILD/win64/bin" \
  "x86=$TALVO_BUILD/win32/bin" >"$work/sbom.out" 2>&1
sbom_status=$?
sed 's/^/   /' "$work/sbom.out"
check "it validates and names every library of the linker maps" test $sbom_status = 0
python3 - "$work"/signed/*.spdx.json "$work/sbom-without.json" <<'EOF'
# The same document without the 64-bit C++ runtime: the check must notice.
import json, sys
doc = json.load(open(sys.argv[1]))
gone = {p["SPDXID"] for p in doc["packages"] if p["name"].startswith("libstdc++.a (x86_64")}
doc["packages"] = [p for p in doc["packages"] if p["SPDXID"] not in gone]
doc["relationships"] = [r for r in doc["relationships"] if r["relatedSpdxElement"] not in gone]
json.dump(doc, open(sys.argv[2], "w"))
EOF
check "a document without the 64-bit libstdc++.a fails the check" sh -c "! python3 tests/release/sbom_check.py \
  '$work/sbom-without.json' 'x64=$TALVO_BUILD/win64/bin' 'x86=$TALVO_BUILD/win32/bin' >'$work/sbom-without.out' &&
  grep -q '^FAIL  every library' '$work/sbom-without.out'"

echo "== a release with one unsigned DLL"
mkdir "$work/tampered"
cp "$work"/signed/* "$work/tampered/"
python3 - "$work/signed" "$work/unsigned" "$work/tampered" <<'EOF'
# The signed zip with the unsigned TalvoPDN64.dll in place of the signed one.
import glob, os, sys, zipfile
signed, unsigned, tampered = sys.argv[1:4]
source = glob.glob(os.path.join(signed, "*.zip"))[0]
plain = zipfile.ZipFile(glob.glob(os.path.join(unsigned, "*.zip"))[0])
with zipfile.ZipFile(source) as z, zipfile.ZipFile(os.path.join(tampered, os.path.basename(source)), "w") as out:
    for info in z.infolist():
        data = plain.read(info.filename) if info.filename.endswith("/x64/TalvoPDN64.dll") else z.read(info)
        out.writestr(info, data)
EOF
sh scripts/verify-release.sh "$work/tampered" "$work/ca.pem" >"$work/tampered.out" 2>&1
tampered_status=$?
check "the check fails, naming the unsigned file" \
  sh -c "[ $tampered_status != 0 ] && grep -q '^FAIL  zip: .*/x64/TalvoPDN64.dll: no valid signature' '$work/tampered.out' &&
    [ \$(grep -c '^FAIL' '$work/tampered.out') = 1 ]"
check "a file signed by another CA fails too" \
  sh -c "! sh scripts/verify-release.sh '$work/signed' /etc/ssl/certs/ca-certificates.crt >/dev/null 2>&1"

echo "== the password"
password_hidden() {
  [ -s "$work/osslsigncode-calls" ] && ! grep -F "$password" "$work/osslsigncode-calls" &&
    ! grep -F "$password" "$work/signed.log" && grep -q -- '-readpass ' "$work/osslsigncode-calls"
}
check "osslsigncode reads it from a file; no argument and no output holds it" password_hidden
rm -f "$work/osslsigncode-calls"
TALVO_SIGN_PASSWORD=wrong-password sh scripts/package.sh "$TALVO_BUILD/win64" "$TALVO_BUILD/win32" "$work/wrong" \
  --sign "$work/signer.pfx" >"$work/wrong.log" 2>&1
wrong_status=$?
check "a wrong password (TALVO_SIGN_PASSWORD) stops the release, without showing it" \
  sh -c "[ $wrong_status != 0 ] && grep -q 'signing .* failed' '$work/wrong.log' && ! grep -q wrong-password '$work/wrong.log'"

echo "== --timestamp"
# A time-stamp server on loopback that notes the request and refuses it.
python3 - "$work/tsa" <<'EOF' &
import http.server, sys
log = sys.argv[1]
class Tsa(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(log, "a") as f:
            f.write(f"{self.path} {self.headers.get('Content-Type')} {len(body)}\n")
        self.send_response(503)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Tsa)
with open(log + ".port", "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
EOF
server_pid=$!
n=0
while [ ! -s "$work/tsa.port" ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
url="http://127.0.0.1:$(cat "$work/tsa.port")/tsa"
TALVO_SIGN_PASSWORD=$password PATH="$work/bin:$PATH" sh scripts/package.sh "$TALVO_BUILD/win64" \
  "$TALVO_BUILD/win32" "$work/stamped" --sign "$work/signer.pfx" --timestamp "$url" >"$work/stamped.log" 2>&1
stamped_status=$?
check "osslsigncode is given -ts $url" grep -qF -- "-ts $url" "$work/osslsigncode-calls"
check "the server gets an RFC 3161 request; its refusal stops the release" \
  sh -c "grep -q '^/tsa application/timestamp-query [1-9]' '$work/tsa' && [ $stamped_status != 0 ]"

echo "$passed passed, $failed failed"
[ $failed = 0 ]
