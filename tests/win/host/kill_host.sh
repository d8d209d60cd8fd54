#!/usr/bin/env bash
# A host killed in the middle of a batch in worker processes: its workers end with it, so that
# no track is stored after it that no one reports. Only the tracks in flight at the kill (one
# a worker) may be stored unreported.
# kill_host.sh DIST_DIR NATIVE_BUILD_DIR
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

host acquire --jobs 2 --realtime "$in"/k*.wav > "$WORK/batch.out" 2>&1 &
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

host unregister "$DIST" > /dev/null
finish
