# The tally of a test script, sourced after it has made its work folder $work:
#   pass NAME             counts a passed case and says so
#   fail NAME [FILE]      counts a failed case and says so, with the start of FILE indented
#   check NAME COMMAND... passes when the command succeeds, else fails with its output
#   tally_end             "N passed, N failed"; with a failure, names $work for its logs and
#                         ends the script with status 1, else removes $work
passed=0
failed=0

pass() {
  passed=$((passed + 1))
  echo "ok    $1"
}

fail() {
  failed=$((failed + 1))
  echo "FAIL  $1"
  [ $# -lt 2 ] || sed 's/^/      | /' "$2" | head -60
}

check() {
  name=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then pass "$name"; else fail "$name" "$work/check.out"; fi
}

tally_end() {
  echo "$passed passed, $failed failed"
  if [ $failed -gt 0 ]; then
    echo "logs: $work"
    exit 1
  fi
  rm -rf "$work"
}
