#!/usr/bin/env bash
# Two Wine sessions (two prefixes, so two wineservers) sharing one database folder, through the
# real plug-in: two orlo-host processes, one per session, each acquire 30 tracks of their own
# with --jobs 4 at the same time, then both acquire the same 30 tracks at the same time. Every
# track must be stored with its profile and its date, and the database must open as valid.
# Not run by ./test.sh (the component's own two-session test, win.mediadb_two_sessions, is).
#   tests/win/host/two_sessions.sh [DIST_DIR]
#   env: WINEPREFIX (the first session; default: a fresh one, removed after)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/setup.sh"
case "${1:-}" in
  -h|--help) sed -n '2,/^set -u$/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "two_sessions: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "two_sessions: one DIST_DIR at most (try --help)" >&2; exit 2; }
DIST=$(realpath "${1:-$here/../../../dist/win32}")
[ -f "$DIST/orlo-host.exe" ] || { echo "two_sessions: $DIST/orlo-host.exe is missing: build the Windows tree first"; exit 2; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
work=$(mktemp -d /tmp/orlo-host-sessions.XXXXXX)
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$work/first
  own_prefix=1
  wineboot -i >/dev/null 2>&1
fi
first=$WINEPREFIX
second=$work/second
saved=$(orlo_get_location)
cleanup() {
  WINEPREFIX=$second wineserver -k 2>/dev/null
  if [ $own_prefix = 0 ]; then
    WINEPREFIX=$first wine "$DIST/orlo-host.exe" unregister "$DIST" >/dev/null 2>&1
    if [ -n "$saved" ]; then
      WINEPREFIX=$first orlo_set_location "$saved"
    else
      WINEPREFIX=$first orlo_clear_location
    fi
    WINEPREFIX=$first wineserver -w
  else
    WINEPREFIX=$first wineserver -k 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { WINEPREFIX=$first winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# The first session registers the plug-in and points at the shared folder; the second is a
# copy of it made afterwards, so it has both (and its own wineserver).
mkdir -p "$work/db" "$work/wav"
wine "$DIST/orlo-host.exe" register "$DIST" >/dev/null || { echo "FAIL: register"; exit 1; }
orlo_set_location "$(winpath "$work/db")"
wineserver -w
cp -a "$first" "$second" || { echo "FAIL: cannot copy the prefix"; exit 1; }

for set in first second same; do
  for i in $(seq 0 29); do
    python3 "$here/make_wav.py" "$work/wav/$set-$i.wav" 22050 1 16 22050 --level -$((i % 30 + 3)) || exit 1
  done
done

failures=0
both() { # both SET_FIRST SET_SECOND
  WINEPREFIX=$first wine "$DIST/orlo-host.exe" acquire --jobs 4 "$work/wav/$1"-*.wav > "$work/a.log" 2>&1 &
  local a=$!
  WINEPREFIX=$second wine "$DIST/orlo-host.exe" acquire --jobs 4 "$work/wav/$2"-*.wav > "$work/b.log" 2>&1 &
  local b=$!
  wait $a; local sa=$?
  wait $b; local sb=$?
  echo "acquire $1 and $2 at once: exit $sa and $sb; stored $(grep -c ': stored as ' "$work/a.log") and $(grep -c ': stored as ' "$work/b.log")"
  [ $sa -eq 0 ] && [ $sb -eq 0 ] || { failures=$((failures + 1)); grep -h 'FAILED' "$work/a.log" "$work/b.log" | head; }
}
both first second
both same same

wine "$DIST/orlo-host.exe" show --all --json > "$work/all.jsonl" 2> "$work/show.err" || { echo "FAIL: show: $(cat "$work/show.err")"; failures=$((failures + 1)); }
for set in first second same; do
  n=$(grep -F "\\\\$set-" "$work/all.jsonl" | grep '"version":1,' | grep -vc '"acquired":null')
  echo "$set: $n of 30 stored with profile and date"
  [ "$n" -eq 30 ] || failures=$((failures + 1))
done
[ $failures -eq 0 ] && echo "two sessions through the plug-in: nothing lost" || echo "two sessions through the plug-in: $failures failures"
[ $failures -eq 0 ]
