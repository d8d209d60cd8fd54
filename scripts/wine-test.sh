#!/usr/bin/env bash
# Runs one Windows test (a program under wine, or a script that calls wine) in a Wine prefix of
# its own: a copy of $WINEPREFIX, which stays as it was. Each test so has its own registry,
# registered servers, HKCU values and default database folder, and tests run side by side.
# The copy's wineserver and Wine's own processes are started before the test, with their output
# elsewhere, and ended with it: none of Wine's processes holds the test's output open after it
# (which cost ctest about 3 s a program). With --persistent the server and those processes stay
# up for the whole test, so that each of its programs starts in a tenth of a second however long
# the pauses between them; not for a test that waits for the server to end (wineserver -w),
# which would wait for ever. Without it the server keeps Wine's usual few seconds.
#   wine-test.sh [--persistent] COMMAND...
#   env: WINEPREFIX (the prefix to copy, with no wineserver running in it; made if missing),
#   ORLO_TEST_PREFIX_DIR (where the copy goes; default $TMPDIR or /tmp)
set -u
. "$(dirname "$0")/setup.sh"
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix that each test copies}"
# A prefix that does not exist yet is made once, by the first of the tests that start together;
# the others wait for it under the lock rather than copy a half-made one.
if [ ! -f "$WINEPREFIX/system.reg" ] || [ -e "$WINEPREFIX/.orlo-making" ]; then
  mkdir -p "$WINEPREFIX" && (flock 9 && orlo_wine_prefix "$WINEPREFIX") 9>> "$WINEPREFIX/.orlo-making"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-test: cannot make a Wine prefix in $WINEPREFIX" >&2; exit 1; }
fi
persistent=0
[ "${1:-}" = --persistent ] && { persistent=1; shift; }
[ $# -gt 0 ] || { echo "usage: wine-test.sh [--persistent] COMMAND..." >&2; exit 2; }

template=$WINEPREFIX
work=$(mktemp -d "${ORLO_TEST_PREFIX_DIR:-${TMPDIR:-/tmp}}/orlo-test-prefix.XXXXXX") || exit 1
prefix=$work/prefix
cleanup() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

orlo_copy_prefix "$template" "$prefix" || { echo "wine-test: cannot copy $template" >&2; exit 1; }

export WINEPREFIX=$prefix
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" DISPLAY=
[ $persistent = 0 ] || wineserver -p || { echo "wine-test: wineserver does not start" >&2; exit 1; }
wine cmd /c exit < /dev/null > /dev/null 2>&1 || { echo "wine-test: Wine does not start in $prefix" >&2; exit 1; }

"$@"
