#!/usr/bin/env bash
# Listings while another process writes: one orlo-host after another acquires and forgets
# tracks, while show --all and forget --gone run meanwhile. Each listing shows every stored
# track exactly once and exits 0; forget --gone forgets every file that is gone and no other.
# listing.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"
lib=$WORK/lib
mkdir -p "$lib/stay" "$lib/gone" "$lib/churn"
for i in 0 1 2 3 4 5; do gen "$lib/stay/s$i.wav" 8000 1 16 16000 --level -$((i * 2)); done
for i in 0 1 2; do gen "$lib/gone/g$i.wav" 8000 1 16 16000 --level -$((i * 3)); done
for i in 0 1 2 3; do gen "$lib/churn/c$i.wav" 8000 2 16 16000 --level -$((i * 4)); done
host acquire "$lib/stay" "$lib/gone" > "$WORK/first.txt" 2>&1
expect "the lasting tracks stored" grep -q '^9 of 9 files acquired$' "$WORK/first.txt"
rm -rf "$lib/gone"
stay=$(for i in 0 1 2 3 4 5; do winpath "$lib/stay/s$i.wav"; done | sort)

# The other process: churn tracks acquired, then forgotten, over and over, until told to stop.
( while [ ! -e "$WORK/stop" ]; do
    host acquire "$lib/churn" > /dev/null 2>&1
    host forget "$lib"/churn/c*.wav > /dev/null 2>&1
  done ) &
writer=$!
keys() { sed -n 's/.*"key":"\([^"]*\)".*/\1/p' "$1" | sed 's/\\\\/\\/g'; }
bad=0; listings=0; met=0
for round in $(seq 1 12); do
  host show --all --json > "$WORK/all.jsonl" 2> "$WORK/all.err"
  status=$?
  listings=$((listings + 1))
  dup=$(keys "$WORK/all.jsonl" | sort | uniq -d)
  missing=$(comm -23 <(echo "$stay") <(keys "$WORK/all.jsonl" | sort))
  grep -q 'churn' "$WORK/all.jsonl" && met=$((met + 1))
  if [ $status -ne 0 ] || [ -n "$dup" ] || [ -n "$missing" ] || [ -s "$WORK/all.err" ]; then
    bad=$((bad + 1))
    echo "listing $round: exit $status; twice: $dup; missing: $missing; $(head -c 300 "$WORK/all.err")"
  fi
done
host forget --gone > "$WORK/gone.out" 2> "$WORK/gone.err"
gone_status=$?
touch "$WORK/stop"
wait $writer
host show --all --json > "$WORK/after.jsonl" 2>&1
expect "every listing showed each track once and exited 0 ($bad of $listings did not)" [ $bad -eq 0 ]
expect "listings met the other process's tracks ($met of $listings)" [ $met -gt 0 ]
expect "forget --gone exits 0 ($gone_status)" [ $gone_status -eq 0 ]
expect "forget --gone forgot the three gone files" [ "$(grep -c '^forgot ".*\\gone\\g[0-2].wav"$' "$WORK/gone.out")" -eq 3 ]
expect "the gone files are no longer stored" [ "$(grep -c '\\\\gone\\\\' "$WORK/after.jsonl")" -eq 0 ]
expect "the lasting tracks are all still stored" [ -z "$(comm -23 <(echo "$stay") <(keys "$WORK/after.jsonl" | sort))" ]

host unregister "$DIST" > /dev/null
finish
