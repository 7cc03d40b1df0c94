#!/bin/sh
# clang-tidy over the driver's sources: scp/, runtime/, config/ and maintenance/ with their core/
# folders, with the checks of .clang-tidy, as each Windows build compiles them (its compile
# database): the same code, with the constants of runtime/build_traits.h and the type sizes of each.
# Any finding fails. Usage: sh scripts/tidy.sh [BUILD_FOLDER...] (default build/win64 build/win32;
# a folder without a compile database is configured through the preset of its name).
# TIDY_JOBS sets the parallel runs (2).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ $# -gt 0 ] || set -- build/win64 build/win32
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

status=0
for build in "$@"; do
  if [ ! -f "$build/compile_commands.json" ]; then
    cmake --preset "$(basename "$build")" >/dev/null
  fi
  # clang parses for the Windows target of the cross compiler. It finds the mingw-w64 C headers by
  # itself but not the libstdc++ of that compiler (its folder is named 12-posix, not 12): those
  # folders come from the compiler's own search list, ahead of the C headers.
  cxx=$(sed -n 's/^ *"command": "\([^ ]*++[^ ]*\) .*/\1/p' "$build/compile_commands.json" | head -1)
  target=$("$cxx" -dumpmachine)
  extra="--extra-arg=--target=$target"
  for dir in $("$cxx" -E -x c++ -v - </dev/null 2>&1 | sed -n '/<\.\.\.> search starts/,/End of search/p' |
               grep '/include/c++'); do
    extra="$extra --extra-arg=-isystem$(cd "$dir" && pwd)"
  done

  # Every source of the driver the build compiles (generated files and tools stay out).
  files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
          grep -E "^$root/(scp|runtime|config|maintenance)/" | sort -u)
  if [ -z "$files" ]; then
    echo "tidy: no driver sources in $build/compile_commands.json" >&2
    status=1
    continue
  fi
  echo "clang-tidy $($tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p') over $(echo "$files" | wc -l)" \
       "files for $target"
  # Findings go to standard output; the counts of warnings suppressed in system headers, to /dev/null.
  # shellcheck disable=SC2086
  if ! echo "$files" | xargs -P "${TIDY_JOBS:-2}" -n 4 "$tidy" -p "$build" --quiet $extra 2>/dev/null; then
    echo "tidy: findings above ($target)" >&2
    status=1
  fi
done
[ $status = 0 ] && echo "tidy: clean"
exit $status
