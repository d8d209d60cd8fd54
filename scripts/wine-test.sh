#!/usr/bin/env bash
# Runs one Windows test (a program under wine, or a script that calls wine) in a Wine prefix of
# its own: a copy of $WINEPREFIX, which stays as it was. Each test so has its own registry,
# registered servers, HKCU values and default database folder, and tests run side by side.
# The copy's wineserver is started persistent, with Wine's own processes, before the test:
# each program of the test then starts in a tenth of a second, and none of Wine's processes
# holds the test's output open after it (which cost ctest about 3 s a program).
#   wine-test.sh COMMAND...      env: WINEPREFIX (a ready prefix, no wineserver running in it)
set -u
: "${WINEPREFIX:?WINEPREFIX must name a ready Wine prefix, copied for each test}"
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine-test: $WINEPREFIX holds no Wine prefix" >&2; exit 1; }
[ $# -gt 0 ] || { echo "usage: wine-test.sh COMMAND..." >&2; exit 2; }

template=$WINEPREFIX
work=$(mktemp -d "${TMPDIR:-/tmp}/orlo-wine-test.XXXXXX") || exit 1
prefix=$work/prefix
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The system DLLs are only read: hard links, where the file system allows, spare copying
# half a gigabyte a test. Everything else (registry, users' folders) is copied.
copy_prefix() {
  mkdir -p "$prefix/drive_c/windows" || return 1
  local entry
  for entry in "$template"/* "$template"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ "$(basename "$entry")" = drive_c ] && continue
    cp -a "$entry" "$prefix/" || return 1
  done
  for entry in "$template"/drive_c/*; do
    [ "$(basename "$entry")" = windows ] && continue
    cp -a "$entry" "$prefix/drive_c/" || return 1
  done
  for entry in "$template"/drive_c/windows/*; do
    case $(basename "$entry") in
      system32 | syswow64) cp -al "$entry" "$prefix/drive_c/windows/" 2>/dev/null ||
                           { rm -rf "$prefix/drive_c/windows/${entry##*/}"; cp -a "$entry" "$prefix/drive_c/windows/"; } ;;
      *) cp -a "$entry" "$prefix/drive_c/windows/" ;;
    esac || return 1
  done
}
copy_prefix || { echo "wine-test: cannot copy $template" >&2; exit 1; }

export WINEPREFIX=$prefix
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" DISPLAY=
wineserver -p || { echo "wine-test: wineserver does not start" >&2; exit 1; }
wine cmd /c exit < /dev/null > /dev/null 2>&1

"$@"
