#!/usr/bin/env bash
# Two Wine sessions (two prefixes, so two wineservers, as two logon sessions would be) share one
# database folder: each session's process writes 30 tracks of its own with 4 threads at once,
# then both write the same 30 tracks at once. Then both rewrite the same tracks three times over
# (the file compacts meanwhile) while a cleaner deletes or replaces every 10 ms the files that
# may stand beside the database (a lock file of an older build, temporaries, a journal). Every
# track must hold its profile and its date, and the file must open as valid.
# two_sessions.sh TEST_EXE   (WINEPREFIX: the first session's prefix, ready)
set -u
. "$(dirname "$0")/../../../scripts/setup.sh"
exe=$1
: "${WINEPREFIX:?WINEPREFIX must name a ready Wine prefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
first=$WINEPREFIX
work=$(mktemp -d /tmp/orlo-two-sessions.XXXXXX)
second=$work/prefix
trap 'WINEPREFIX=$second wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
# A copy of the prefix is another prefix: its own wineserver.
orlo_copy_prefix "$first" "$second" || { echo "cannot copy the prefix"; exit 1; }
db="Z:${work//\//\\}\\db\\MTDT_1.dmd"

failures=0
both() { # both PREFIX_KEY: one writer per session at the same time
  WINEPREFIX=$first wine "$exe" --mediadb-writer "$db" "$1" 30 4 > "$work/first.log" 2>&1 &
  local a=$!
  WINEPREFIX=$second wine "$exe" --mediadb-writer "$db" "${2:-$1}" 30 4 > "$work/second.log" 2>&1 &
  local b=$!
  wait $a; local sa=$?
  wait $b; local sb=$?
  echo "writers $1 ${2:-$1}: exit $sa and $sb, $(grep -c '^ok' "$work/first.log") and $(grep -c '^ok' "$work/second.log") tracks written"
  [ $sa -eq 0 ] && [ $sb -eq 0 ] || { failures=$((failures + 1)); grep -h '^failed' "$work/first.log" "$work/second.log" | head; }
}
check() { # check PREFIX_KEY in one session
  WINEPREFIX=$2 wine "$exe" --mediadb-check "$db" "$1" 30 || failures=$((failures + 1))
}

both first- second-
both same-
clean() {
  while :; do
    rm -rf "$work/db/MTDT_1.dmd.lock" "$work/db/MTDT_1.dmd.compacting" "$work/db/MTDT_1.dmd.tmp"*
    echo stale > "$work/db/MTDT_1.dmd.lock"
    sleep 0.01
  done
}
clean &
cleaner=$!
for round in 1 2 3; do both again- again-; done
kill $cleaner; wait $cleaner 2>/dev/null
echo "database file after the cleaner: $(stat -c %s "$work/db/MTDT_1.dmd") bytes (compacted when below some 200,000)"
for key in first- second- same- again-; do
  check "$key" "$first"
done
check second- "$second"
[ $failures -eq 0 ] && echo "two sessions: nothing lost" || echo "two sessions: $failures failures"
[ $failures -eq 0 ]
