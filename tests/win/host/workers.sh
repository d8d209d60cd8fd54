#!/usr/bin/env bash
# A batch in worker processes gives what one process gives: the same lines in the order given
# (text and JSON), the same exit status, a file that fails in the middle failed by name in its
# place, and the same profiles stored. Worker processes are what ORLO_HOST_PIN=1 asks for, each
# pinned to a CPU of its own; by default several jobs run on threads of one process.
# workers.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]

# A folder name with spaces, given with a trailing backslash before the other options, so that
# the workers' command lines must be quoted as the C runtime splits them.
in="$WORK/in put's dir"
mkdir -p "$in"
formats=("44100 2 16" "22050 1 16" "11025 2 8" "48000 2 16" "16000 1 8" "32000 2 16")
for i in "${!formats[@]}"; do
  set -- ${formats[$i]}
  gen "$in/t$i.wav" "$1" "$2" "$3" $(($1 * 3 / 2)) --level -$((i * 4))
done
printf 'RIFF\x24\x00\x00\x00WAVEjunk' > "$in/t3_broken.wav"  # sorts between t3 and t4
names=(t0 t1 t2 t3 t3_broken t4 t5)

# our_workers [PATTERN]: the worker processes of this prefix whose command line has PATTERN.
our_workers() {
  local p
  for p in $(pgrep -f -- "acquire --worker ${1:-}"); do
    tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
}

# strip [FILE]: JSON records without their acquisition date.
strip() { sed 's/"acquired":"[^"]*",//' "$@"; }
# run NAME ARGS...: one batch into a database of its own, then everything read back.
run() {
  local name=$1 db=$WORK/db-$1; shift
  mkdir -p "$db"
  orlo_set_location "$(winpath "$db")"
  host acquire "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" &
  local batch=$!
  # The worker processes seen while it runs, with the CPUs each may run on when last seen.
  while kill -0 $batch 2>/dev/null; do
    for p in $(our_workers); do
      echo "$p $(sed -n 's/^Cpus_allowed_list:\s*//p' "/proc/$p/status" 2>/dev/null)"
    done
    sleep 0.05
  done | awk 'NF == 2 { cpus[$1] = $2 } END { for (p in cpus) print p, cpus[p] }' > "$WORK/$name.workers"
  wait $batch
  echo $? > "$WORK/$name.status"
  host show --all --json | strip | sort > "$WORK/$name.db"
}
run one --jobs 1 "$in"
ORLO_HOST_PIN=1 run workers --jobs 3 "$in"
run one-json --jobs 1 --json "$in"
ORLO_HOST_PIN=1 run workers-json --jobs 4 "$(winpath "$in")\\" --json

cat "$WORK/workers.out"
cat "$WORK/workers.workers"
expect "one process without workers" [ ! -s "$WORK/one.workers" ]
expect "three worker processes" [ "$(cut -d' ' -f1 "$WORK/workers.workers" | sort -u | wc -l)" -eq 3 ]
expect "each pinned to one CPU" [ -z "$(cut -d' ' -f2 "$WORK/workers.workers" | grep -v '^[0-9]*$')" ]
if [ "$(nproc)" -ge 3 ]; then
  expect "each to a CPU of its own" [ "$(cut -d' ' -f2 "$WORK/workers.workers" | sort -u | wc -l)" -eq 3 ]
fi
for r in one workers one-json workers-json; do
  expect "$r: exit status 1 for the broken file" [ "$(cat "$WORK/$r.status")" -eq 1 ]
done
expect "every line as one process prints it, in the same order" diff "$WORK/one.out" "$WORK/workers.out"
expect "the broken file fails by name in its place" \
  grep -q '^\[5/7\] .*\\t3_broken.wav: FAILED: ' "$WORK/workers.out"
order=$(sed -n 's/^\[\([0-9]*\)\/7\] .*\\\(t[0-9a-z_]*\)\.wav: .*/\1 \2/p' "$WORK/workers.out" | tr '\n' ' ')
expect "tracks numbered in the order given ($order)" [ "$order" = "1 t0 2 t1 3 t2 4 t3 5 t3_broken 6 t4 7 t5 " ]
# JSON: the records on standard output alike but for the acquisition date.
expect "the same JSON records in the same order" diff <(strip "$WORK/one-json.out") <(strip "$WORK/workers-json.out")
expect "the JSON records' files in the order given" \
  [ "$(sed -n 's/.*\\\(t[0-9a-z_]*\)\.wav",.*/\1/p' "$WORK/workers-json.out" | tr '\n' ' ')" = "${names[*]} " ]
expect "the summary on standard error" grep -q '^6 of 7 files acquired, 1 failed$' "$WORK/workers-json.err"
expect "no worker's own summary passed on" [ "$(grep -c 'files acquired' "$WORK/workers-json.err")" -eq 1 ]

# The same profiles stored, and as orlo-level predicts them.
expect "six profiles stored" [ "$(wc -l < "$WORK/workers.db")" -eq 6 ]
expect "the same profiles stored by both" diff "$WORK/one.db" "$WORK/workers.db"
predict "$WORK/expected.jsonl" "$in"/t[0-9].wav
host show --all --json > "$WORK/actual.jsonl"
expect "the workers' profiles as predicted" \
  python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/actual.jsonl" --count 6

# By default, WAV and compressed tracks alike play side by side on threads of one process, which
# no format played slower on: no worker processes, unless ORLO_HOST_PIN=1 asks for them.
run threads --jobs 3 "$in"
expect "WAV: one process without workers" [ ! -s "$WORK/threads.workers" ]
expect "WAV: the same profiles stored either way" diff "$WORK/threads.db" "$WORK/workers.db"
need_ffmpeg
mkdir -p "$WORK/flac"
for i in 0 1 2 3; do
  ffmpeg -nostdin -loglevel error -y -i "$in/t$i.wav" "$WORK/flac/t$i.flac" || fail "ffmpeg cannot make t$i.flac"
done
run flac --jobs 3 "$WORK/flac"
ORLO_HOST_PIN=1 run flac-pinned --jobs 3 "$WORK/flac"
expect "FLAC: one process without workers" [ ! -s "$WORK/flac.workers" ]
expect "FLAC, ORLO_HOST_PIN=1: three worker processes" \
  [ "$(cut -d' ' -f1 "$WORK/flac-pinned.workers" | sort -u | wc -l)" -eq 3 ]
expect "FLAC: the same profiles stored either way" diff "$WORK/flac.db" "$WORK/flac-pinned.db"

# At the clock's pace: the workers' progress lines come as they play, and a worker killed in
# the middle of its track fails its tracks by name while the other's are stored.
two=("$in/t0.wav" "$in/t1.wav" "$in/t4.wav" "$in/t5.wav")
ORLO_HOST_PIN=1 host acquire --jobs 2 --realtime --progress "${two[@]}" > "$WORK/progress.out" 2>&1
expect "the progress of every track, 10% to 90%" \
  [ "$(grep -cE '^  .*\\t[0145]\.wav: [1-9]0%$' "$WORK/progress.out")" -eq 36 ]
expect "progress before the results" [ "$(grep -v '^ALSA' "$WORK/progress.out" | sed -n '2p' | grep -c '%$')" -eq 1 ]
ORLO_HOST_PIN=1 timeout 120 wine "$DIST/orlo-host.exe" acquire --jobs 2 --realtime "${two[@]}" > "$WORK/killed.out" 2>&1 &
batch=$!
victim=
for _ in $(seq 1 200); do
  victim=$(our_workers 1,2, | head -1)
  [ -n "$victim" ] && break
  sleep 0.05
done
sleep 1
[ -n "$victim" ] && kill -9 "$victim"
wait $batch
status=$?
grep -v '^ALSA' "$WORK/killed.out"
expect "a worker was there to kill" [ -n "$victim" ]
expect "the batch with a killed worker exits with status 1 ($status)" [ $status -eq 1 ]
expect "the killed worker's tracks fail by name" \
  grep -q '^\[4/4\] .*\\t5.wav: FAILED: its worker process ended before it reported this track' \
  "$WORK/killed.out"
expect "the other worker's tracks stored" \
  [ "$(grep -cE '^\[[13]/4\] .*\\t[04].wav: stored as ' "$WORK/killed.out")" -eq 2 ]
expect "every track reported in order" [ "$(grep -o '^\[[0-9]/4\]' "$WORK/killed.out" | tr -d '\n')" = "[1/4][2/4][3/4][4/4]" ]

host unregister "$DIST" > /dev/null
finish
