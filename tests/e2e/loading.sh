# Where the shipped programs load the driver from (sourced by tests/e2e/run.sh inside the sandbox,
# after lib.sh; uses its pass/fail/check_output and $work). A bare name comes from the system directory
# only and a path from exactly there: a DLL of the driver's name in the current folder or on PATH
# is never loaded. Each program runs from a folder of its own, without the driver beside it, with
# the current folder set to a folder that holds a driver of the same name. A driver that loads
# finds no module (the settings name a port where nothing listens) and says so.

# in_folder FOLDER PROGRAM ARGS...: runs the Windows program with FOLDER as its current folder;
# its output without carriage returns in $out, its exit status in $got.
in_folder() {
  folder=$1
  shift
  out="$work/loading-$((passed + failed + 1)).out"
  (cd "$folder" && { timeout 60 wine "$@" 2>&1; echo $? >"$out.status"; } | tr -d '\r' >"$out")
  got=$(cat "$out.status")
}

# expect_in NAME STATUS TEXT [NOT_TEXT]: the last run exited with STATUS, printed TEXT and not NOT_TEXT.
expect_in() {
  if [ -n "${4:-}" ] && grep -qF -- "$4" "$out"; then
    fail "$1: printed $4"
    sed 's/^/      | /' "$out"
    return
  fi
  check_output "$1" "$2" "$3" "$out" "$got"
}

set_settings $MODULE_ADDR 1 1000 1 || fail "loading: the settings key is written"
for dll in TalvoPDN64 TalvoPDN; do
  echo "== loading $dll.dll: system directory or full path only"
  case $dll in
    TalvoPDN64) system="$WINEPREFIX/drive_c/windows/system32" ;;
    TalvoPDN) system="$WINEPREFIX/drive_c/windows/syswow64" ;;
  esac
  bin=$(bin_of $dll)
  app="$work/loading-$dll/app"
  here="$work/loading-$dll/here"
  on_path="$work/loading-$dll/on-path"
  mkdir -p "$app" "$here" "$on_path"
  cp "$bin/scpcli.exe" "$bin/scp_read_write.exe" "$app/"
  rm -f "$system/$dll.dll"

  # The real driver in the current folder: the bare name does not find it there.
  cp "$bin/$dll.dll" "$here/"
  in_folder "$here" "$app/scpcli.exe" --lang en --verbose station
  expect_in "$dll: scpcli, the driver in the current folder only: not loaded" 1 \
    "cannot load the driver $dll.dll (Windows error 126)" "driver: "
  in_folder "$here" "$app/scp_read_write.exe" "$dll.dll" "TalvoPD(MPI)" 1 0 4
  expect_in "$dll: example client, the driver in the current folder only: not loaded" 1 \
    "cannot load the driver $dll.dll (Windows error 126)"

  # Named with a path, the one in the current folder is the user's choice.
  in_folder "$here" "$app/scpcli.exe" --lang en --verbose --dll ".\\$dll.dll" station
  expect_in "$dll: scpcli --dll .\\$dll.dll loads the current folder's driver" 4 "loading-$dll\\here\\$dll.dll"
  in_folder "$here" "$app/scp_read_write.exe" ".\\$dll.dll" "TalvoPD(MPI)" 1 0 4
  expect_in "$dll: example client, .\\$dll.dll: loaded" 1 "the connection was aborted"

  # The driver in a folder on PATH only: not loaded either.
  rm -f "$here/$dll.dll"
  cp "$bin/$dll.dll" "$on_path/"
  WINEPATH=$(winepath -w "$on_path" 2>/dev/null)
  export WINEPATH
  in_folder "$here" "$app/scpcli.exe" --lang en --verbose station
  unset WINEPATH
  expect_in "$dll: scpcli, the driver on PATH only: not loaded" 1 \
    "cannot load the driver $dll.dll (Windows error 126)" "driver: "

  # Installed in the system directory, with a file of the driver's name in the current folder that
  # is no DLL at all (loading it would fail): the system directory's driver is the one loaded.
  cp "$bin/$dll.dll" "$system/"
  echo "not a DLL" >"$here/$dll.dll"
  in_folder "$here" "$app/scpcli.exe" --lang en --verbose station
  expect_in "$dll: scpcli, installed and a non-DLL in the current folder: the installed one" 4 \
    "driver: C:\\windows\\system32\\$dll.dll" "cannot load"
  in_folder "$here" "$app/scp_read_write.exe" "$dll.dll" "TalvoPD(MPI)" 1 0 4
  expect_in "$dll: example client, installed and a non-DLL in the current folder: the installed one" 1 \
    "the connection was aborted" "cannot load"
  rm -f "$system/$dll.dll"
done
