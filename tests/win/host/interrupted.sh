#!/usr/bin/env bash
# Batches cut short. A host killed in the middle of a batch in worker processes: its workers end
# with it, so that no track is stored after it that no one reports (only the tracks in flight at
# the kill, one a worker, may be). A database folder deleted in the middle of a batch: the batch
# says so and stops, and starts no new database in its place.
# interrupted.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]
in=$WORK/in
mkdir -p "$in"
for i in 0 1 2 3 4 5 6 7; do gen "$in/k$i.wav" 44100 2 16 $((44100 * 3)) --level -$((i * 3)); done

# The processes of this prefix whose command line has PATTERN (but not EXCEPT).
ours() {
  local p
  for p in $(pgrep -f -- "$1"); do
    tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    [ -n "${2:-}" ] && tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -q -- "$2" && continue
    echo "$p"
  done
}
stored() { host show --all --json 2>/dev/null | sed -n 's/.*"key":"\([^"]*\)".*/\1/p' | sort; }

ORLO_HOST_PIN=1 host acquire --jobs 2 --realtime "$in"/k*.wav > "$WORK/batch.out" 2>&1 &
launcher=$!
victim=
for _ in $(seq 1 300); do
  grep -q 'stored as' "$WORK/batch.out" && victim=$(ours "acquire --jobs 2 --realtime" "--worker" | head -1)
  [ -n "$victim" ] && break
  sleep 0.05
done
workers_before=$(ours "acquire --worker" | wc -l)
[ -n "$victim" ] && kill -9 "$victim"
wait $launcher 2>/dev/null
reported=$(grep -c 'stored as' "$WORK/batch.out")
expect "the host was killed with its workers running ($workers_before of them)" \
  [ -n "$victim" ] && [ "$workers_before" -eq 2 ]
left=1
for _ in $(seq 1 20); do  # a second: less than what is left of a worker's track
  left=$(ours "acquire --worker" | wc -l)
  [ "$left" -eq 0 ] && break
  sleep 0.05
done
expect "no worker runs on after its host ($left left)" [ "$left" -eq 0 ]
stored > "$WORK/at-kill.txt"
sleep 7  # longer than two tracks take
stored > "$WORK/later.txt"
expect "nothing stored after the kill" diff "$WORK/at-kill.txt" "$WORK/later.txt"
n=$(wc -l < "$WORK/later.txt")
expect "at most the tracks in flight stored unreported ($n stored, $reported reported)" \
  [ "$n" -le $((reported + 2)) ] && [ "$n" -lt 8 ]

echo "== the database folder deleted in the middle of a batch"
mkdir -p "$WORK/gone"
orlo_set_location "$(winpath "$WORK/gone")"
host acquire --realtime "$in"/k[0-3].wav > "$WORK/gone.out" 2>&1 &
batch=$!
# Once the first profile is in the file (its output may come only at the end).
for _ in $(seq 1 300); do
  [ "$(stat -c %s "$WORK/gone/MTDT_1.dmd" 2>/dev/null || echo 0)" -gt 600 ] && break
  sleep 0.05
done
sleep 0.5
rm -rf "$WORK/gone"
wait $batch
status=$?
grep -v '^ALSA' "$WORK/gone.out"
expect "the batch fails ($status)" [ $status -eq 1 ]
expect "the first track stored" grep -q '^\[1/4\] .*k0.wav: stored as' "$WORK/gone.out"
expect "the last tracks not acquired, the vanished database named" \
  [ "$(grep -c 'FAILED: not acquired: the database .* and its folder vanished during the batch' "$WORK/gone.out")" -ge 2 ]
expect "no new database in its place" [ ! -e "$WORK/gone" ]

host unregister "$DIST" > /dev/null
finish
