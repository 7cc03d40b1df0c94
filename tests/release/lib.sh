# What the installer and MSI tests share (sourced after tests/e2e/lib.sh).

# release_packages NAME: builds what the test needs (its logs $TALVO_BUILD/NAME-build-*.log) and
# packs this release into $packages/current, an earlier one (version 0.9.0) into $packages/earlier,
# and unpacks the current release's archive into $packages/unpacked. On a failure it says
# "0 passed, 1 failed" and ends the script.
release_packages() {
  status=0
  e2e_build && sh scripts/setup-s7.sh >/dev/null || status=1
  for preset in win64 win32; do
    [ $status = 0 ] || break
    cmake --build "$TALVO_BUILD/$preset" --target release_payload installer_probe \
      >"$TALVO_BUILD/$1-build-$preset.log" 2>&1 || {
      tail -30 "$TALVO_BUILD/$1-build-$preset.log" >&2
      status=1
    }
  done
  if [ $status = 0 ]; then
    rm -rf "$packages"
    { sh scripts/package.sh "$TALVO_BUILD/win64" "$TALVO_BUILD/win32" "$packages/current" >/dev/null &&
      sh scripts/package.sh "$TALVO_BUILD/win64" "$TALVO_BUILD/win32" "$packages/earlier" 0.9.0 >/dev/null &&
      mkdir "$packages/unpacked" && (cd "$packages/unpacked" && unzip -q "$packages"/current/*.zip); } ||
      status=1
  fi
  if [ $status != 0 ]; then
    echo "0 passed, 1 failed"
    exit 1
  fi
}

# installed_files_are_the_builds: each system directory of the prefix ($system64, $system32)
# holds the DLL of its own bitness and both help files, as the release ($payload) has them, and
# not the DLL of the other bitness.
installed_files_are_the_builds() {
  cmp "$system64/TalvoPDN64.dll" "$payload/x64/TalvoPDN64.dll" &&
    cmp "$system32/TalvoPDN.dll" "$payload/x86/TalvoPDN.dll" &&
    cmp "$system64/TalvoPDNhlp.txt" "$payload/x64/TalvoPDNhlp.txt" &&
    cmp "$system32/TalvoPDNhlp.txt" "$payload/x86/TalvoPDNhlp.txt" &&
    cmp "$system64/TalvoPDNhlp_en.txt" "$payload/x64/TalvoPDNhlp_en.txt" &&
    cmp "$system32/TalvoPDNhlp_en.txt" "$payload/x86/TalvoPDNhlp_en.txt" &&
    [ ! -e "$system64/TalvoPDN.dll" ] && [ ! -e "$system32/TalvoPDN64.dll" ]
}
