#!/usr/bin/env bash
# Writers killed at spread-out moments: KILLS batches, each a writer process (2 threads) that
# is killed (SIGKILL) part of the way through, after a number of tracks that varies. Odd
# batches write new tracks, even ones rewrite the same tracks again (so that the file fills
# with superseded values and compacts during the batches). After every kill, every track a
# writer reported as written must hold exactly what was written, and the file must open as
# valid.
# Not run by ./test.sh (about 2 s a kill). Prints the counts.
#   tests/win/mediadb/kill_writers.sh [KILLS=20] [TEST_EXE]
#   env: WINEPREFIX (default: a fresh one, removed after)
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/setup.sh"
case "${1:-}" in
  -h|--help) sed -n '2,/^set -u$/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "kill_writers: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "kill_writers: KILLS and TEST_EXE at most (try --help)" >&2; exit 2; }
[[ ${1:-20} =~ ^[1-9][0-9]{0,5}$ ]] || { echo "kill_writers: bad KILLS $1 (1..999999; try --help)" >&2; exit 2; }
kills=${1:-20}
tracks=600  # per batch: more than a writer gets through before its kill
exe=${2:-$here/../../../build/win32/tests/win/mediadb/mediadb_tests.exe}
[ -f "$exe" ] || { echo "kill_writers: $exe is missing: build the Windows tree first"; exit 2; }
work=$(mktemp -d /tmp/orlo-kill-writers.XXXXXX)
own_prefix=0
[ -n "${WINEPREFIX:-}" ] || own_prefix=1
orlo_wine_prefix "${WINEPREFIX:-$work/prefix}"
cleanup() {
  [ $own_prefix = 1 ] && wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
db="Z:${work//\//\\}\\db\\MTDT_1.dmd"
list=$work/written.txt
: > "$list"

acked=0; failed_checks=0; before_kill=0
for k in $(seq 1 "$kills"); do
  if [ $((k % 2)) = 1 ]; then prefix="b$k-"; else prefix="same-"; fi
  wine "$exe" --mediadb-writer "$db" "$prefix" "$tracks" 2 > "$work/writer.log" 2>&1 &
  pid=$!
  # Spread over the writer's work, whatever the machine's speed: killed once it has reported
  # a number of tracks that differs from batch to batch (0: before its first one).
  target=$(( (k * 97) % (tracks - 50) ))
  while kill -0 "$pid" 2>/dev/null && [ "$(grep -c '^ok' "$work/writer.log")" -lt "$target" ]; do
    sleep 0.01
  done
  if kill -9 "$pid" 2>/dev/null; then killed=1; else killed=0; before_kill=$((before_kill + 1)); fi
  wait "$pid" 2>/dev/null
  n=$(grep -c '^ok' "$work/writer.log")
  acked=$((acked + n))
  grep '^ok' "$work/writer.log" | awk -v p="$prefix" '{ print p, $2 }' >> "$list"
  sort -u -o "$list" "$list"
  WINEPREFIX=$WINEPREFIX wine "$exe" --mediadb-verify "$db" "Z:${list//\//\\}" > "$work/check.log" 2>&1
  st=$?
  echo "kill $k after track $target (killed: $killed): $n tracks written; $(tail -n 1 "$work/check.log")"
  if [ $st -ne 0 ]; then
    failed_checks=$((failed_checks + 1))
    head -n 5 "$work/check.log"
  fi
done
size=$(stat -c %s "$work/db/MTDT_1.dmd" 2>/dev/null || echo 0)
echo "kills: $kills ($before_kill writers had finished first); writes reported: $acked; distinct tracks checked: $(wc -l < "$list"); failed checks: $failed_checks; file: $size bytes"
[ $failed_checks -eq 0 ]
