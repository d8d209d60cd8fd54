#!/usr/bin/env bash
# A batch never hangs: a track whose graph does not stop (a test filter whose Stop never returns,
# put between the acquirer and the Null Renderer) is played once more in a new graph, then fails
# by name within twice the bound; the tracks after it are acquired, and the process exits with
# status 1.
# hang.sh DIST_DIR NATIVE_BUILD_DIR STUCK_FILTER_MODULE
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
STUCK=$3
STUCK_CLSID='{6E1C8A52-3B0D-4F6B-9E51-0B7A4C2D9F11}'
BOUND=3

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]
expect "the stuck filter registers" wine regsvr32 /s "$(winpath "$STUCK")"

in=$WORK/in
mkdir -p "$in"
gen "$in/a_before.wav" 22050 2 16 $((22050 * 2))
gen "$in/b_stuck.wav" 11025 1 16 $((11025 * 2))
gen "$in/c_after.wav" 22050 1 16 $((22050 * 2))
gen "$in/d_after.wav" 16000 2 16 $((16000 * 2))

# Both batches at once, each in a process of its own: the waits for the bound overlap.
run_batch() { # run_batch JOBS: the batch's output in hang$JOBS.txt, then its status and seconds
  local start=$(date +%s)
  # The outer bound only keeps a broken host from holding up the suite.
  timeout 120 wine "$DIST/orlo-host.exe" acquire --jobs $1 --step-timeout $BOUND --downstream "$STUCK_CLSID" \
    "$in"/*.wav > "$WORK/hang$1.txt" 2>&1
  echo "$? $(( $(date +%s) - start ))" > "$WORK/hang$1.status"
}
for jobs in 1 3; do run_batch $jobs & done
wait

for jobs in 1 3; do
  echo "== --jobs $jobs"
  out=$WORK/hang$jobs.txt
  read -r status took < "$WORK/hang$jobs.status"
  grep -v '^ALSA' "$out"
  expect "the batch exits with status 1 (status $status, $took s)" [ $status -eq 1 ]
  expect "it ends soon after the bound ($took s)" [ $took -lt 40 ]
  expect "the stuck track fails by name" \
    grep -qE "\\\\b_stuck.wav: FAILED: .*did not stop within $BOUND s \(graph: .*Stuck Stop.*\); its graph is abandoned, as was the one before it" "$out"
  for name in a_before c_after d_after; do
    expect "$name stored" grep -q "\\\\$name.wav: stored as " "$out"
  done
  expect "every track reported" [ "$(grep -c '^\[[1-4]/4\] ' "$out")" -eq 4 ]
  expect "the summary counts the failure" grep -q '^3 of 4 files acquired, 1 failed$' "$out"
done

wine regsvr32 /s /u "$(winpath "$STUCK")"
host unregister "$DIST" > /dev/null
finish
