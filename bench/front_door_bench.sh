#!/usr/bin/env bash
# An acquire --update that plays nothing, through ./run.sh against orlo-host called directly:
# the cost of the front door (its package, build and registration checks and its Wine start)
# on a library that is up to date. TRACKS generated one-second WAV files are acquired once, then
# each way runs REPS times, alternately, each from a stopped wineserver (as a user's first
# command of the day), and the minimum and median seconds of each are printed.
#   bench/front_door_bench.sh
#   env: TRACKS (default 200), REPS (5), WINEPREFIX (default: a fresh one in a temporary folder,
#        removed after)
# A benchmark, never run by ctest. The trees must be built (./run.sh or ./test.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/setup.sh"
case "${1:-}" in -h|--help) sed -n '2,/^# A benchmark/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
TRACKS=${TRACKS:-200}
REPS=${REPS:-5}
work=$(mktemp -d /tmp/orlo-front-bench.XXXXXX)
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then WINEPREFIX=$work/prefix; own_prefix=1; fi
cleanup() {
  WINEPREFIX=$WINEPREFIX wineserver -k 2> /dev/null || true
  [ $own_prefix = 0 ] || rm -rf "$WINEPREFIX"
  rm -rf "$work"
}
trap cleanup EXIT
orlo_wine_prefix "$WINEPREFIX"
orlo_no_sound_driver
export ORLO_WINEPREFIX=$WINEPREFIX

mkdir -p "$work/library" "$work/db"
for ((i = 0; i < TRACKS; i++)); do
  "$ROOT/build/native/cli/orlo-tone" "$work/library/track$i.wav" 1 $((200 + i)) -20 > /dev/null
done
touch -d '-1 hour' "$work/library"/*.wav
orlo_set_location "$(winepath -w "$work/db" | tr -d '\r')"
"$ROOT/run.sh" "$work/library" > "$work/first.txt" 2>&1 || { tail "$work/first.txt"; exit 1; }

# seconds COMMAND...: the wall time of one run, from a stopped wineserver.
seconds() {
  wineserver -w
  local start=$EPOCHREALTIME
  "$@" > "$work/out.txt" 2>&1 || { tail "$work/out.txt"; exit 1; }
  grep -qx "$TRACKS of $TRACKS files acquired ($TRACKS up to date, not played)" "$work/out.txt" ||
    { tail "$work/out.txt"; echo "front_door_bench: not every file up to date"; exit 1; }
  echo "$EPOCHREALTIME - $start" | bc
}
: > "$work/front" ; : > "$work/direct"
for ((r = 0; r < REPS; r++)); do
  seconds "$ROOT/run.sh" --update "$work/library" >> "$work/front"
  seconds wine "$ROOT/dist/win32/orlo-host.exe" acquire --update "$work/library" >> "$work/direct"
done
stat() { sort -n "$1" | awk '{ v[NR] = $1 } END { printf "min %.2f s, median %.2f s", v[1], v[int((NR + 1) / 2)] }'; }
echo "acquire --update of $TRACKS files, all up to date, $REPS runs each from a stopped wineserver:"
echo "  ./run.sh --update DIR                   $(stat "$work/front")"
echo "  wine orlo-host.exe acquire --update DIR  $(stat "$work/direct")"
