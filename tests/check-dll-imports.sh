#!/bin/sh
# Both DLLs link their runtime statically: they import from Windows system DLLs only, and export
# every function under its plain name. Usage: sh tests/check-dll-imports.sh BUILD_DIR...
status=0
for build in "$@"; do
  for dll in "$build"/bin/TalvoPDN*.dll; do
    imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
    for name in $imports; do
      case $name in
        kernel32.dll|user32.dll|advapi32.dll|ws2_32.dll|msvcrt.dll|comctl32.dll|shell32.dll|gdi32.dll) ;;
        *) echo "FAIL $dll imports $name"; status=1 ;;
      esac
    done
    decorated=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,$p' |
                grep -E '\] [_A-Za-z].*@[0-9]+' || true)
    if [ -n "$decorated" ]; then
      echo "FAIL $dll exports decorated names: $decorated"
      status=1
    fi
    echo "ok   $dll: imports $(echo $imports | tr '\n' ' ')"
  done
done
exit $status
