#!/usr/bin/env bash
# Real-time playback, as a listener hears it: a track of 2 s at -12 dBFS then 2 s at -30 dBFS,
# played at the clock's pace through the plug-in with a seek in the middle, with a pause, and
# stopped in the loud half; and a batch acquired in real time; all four at once. Each plays on to its
# end (or stop), every sample after the seek reaches the renderer, and Acquire stores a valid
# profile.
# realtime.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
need_ffmpeg
RATE=44100
BYTES_PER_SECOND=$((RATE * 4))

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]
steps=$WORK/steps.wav
ffmpeg -nostdin -loglevel error -f lavfi -i "aevalsrc=if(lt(t\,2)\,0.25\,0.03)*sin(2*PI*1000*t):s=$RATE:d=4" \
  -ac 2 -c:a pcm_s16le "$steps" || fail "cannot make the track"

# play_run NAME ARGS...: plays the track in real time under a bound, output in $WORK/NAME.txt
play_run() {
  local name=$1; shift
  timeout 60 wine "$DIST/orlo-host.exe" play "$steps" --key "$name" "$@" > "$WORK/$name.txt" 2>&1
  echo $? > "$WORK/$name.status"
}
# batch_run: both tracks acquired in real time, output in $WORK/batch.txt
batch_run() {
  local start=$(date +%s%N)
  timeout 60 wine "$DIST/orlo-host.exe" acquire --realtime --progress "$steps" "$WORK/second.wav" > "$WORK/batch.txt" 2>&1
  echo "$? $(( ($(date +%s%N) - start) / 1000000 ))" > "$WORK/batch.status"
}
# The four plays at once, each under a key of its own: each keeps the clock's pace by itself.
cp "$steps" "$WORK/second.wav"
play_run seek --seek-at 1 --seek-to 2.5 &
play_run pause --pause-at 1 --pause-for 1 &
# 1 s before the quiet half: the stop comes from polling the clock, and the parser runs ahead
# of the clock by the buffers in flight, so on a busy machine the filter may see audio half a
# second past the stop (at --stop-at 1.5 the quiet half was at times measured).
play_run half --stop-at 1 &
batch_run &
wait

# play NAME: the checks of every play, and the stored profile in $WORK/NAME.jsonl
play() {
  local name=$1 status
  status=$(cat "$WORK/$name.status")
  grep -vE '^ALSA|GStreamer-CRITICAL|^$' "$WORK/$name.txt"
  expect "$name: played and stored (status $status)" [ $status -eq 0 ]
  expect "$name: a valid profile" grep -q ': stored as .*valid 1$' "$WORK/$name.txt"
  host show --json "$name" > "$WORK/$name.jsonl"
}
# levels NAME: "LOUDEST QUIETEST", the histogram's outermost bins that hold blocks (-dB)
levels() {
  python3 -c 'import json,sys; h=json.load(open(sys.argv[1]))["histogram"]; b=[i for i,v in enumerate(h) if v]; print(b[0], b[-1]) if b else print(-1, -1)' \
    "$WORK/$1.jsonl"
}

echo "== a seek from 1 s to 2.5 s"
play seek
expect "seek: the stream plays to its end" grep -q ', end of stream$' "$WORK/seek.txt"
after=$(sed -n 's/.* \([0-9]*\) bytes after the seek.*/\1/p' "$WORK/seek.txt")
expect "seek: every sample from 2.5 s on reaches the renderer ($after bytes)" \
  [ "${after:-0}" -eq $((BYTES_PER_SECOND * 3 / 2)) ]

echo "== a pause of 1 s at 1 s"
play pause
expect "pause: the stream plays to its end" grep -q ', end of stream$' "$WORK/pause.txt"
expect "pause: the whole track reaches the renderer" grep -q " $((BYTES_PER_SECOND * 4)) bytes, hash" "$WORK/pause.txt"
# One engine run over the whole track: exactly what orlo-level predicts for the parser's buffers.
predict "$WORK/expected.jsonl" "$steps"
expect "pause: the profile of one run over the whole track" \
  python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/pause.jsonl" --as steps.wav --count 1
read -r loud quiet < <(levels pause)
expect "pause: both halves measured, 18 dB apart (-$loud dB to -$quiet dB)" [ $((quiet - loud)) -ge 15 ]

echo "== a stop at 1 s, in the loud half"
play half
expect "half: stopped before the end" grep -q ', stopped early$' "$WORK/half.txt"
read -r hloud hquiet < <(levels half)
# What was measured is what reached the renderer. The stop is polled from the clock, so a busy
# machine can let audio past it (a stop at 1 s once let 2.56 s through): then the quiet half is
# measured too.
passed=$(sed -n 's/^  downstream: .* \([0-9]*\) bytes, hash.*/\1/p' "$WORK/half.txt")
expect "half: the loud half measured first (-$hloud dB)" [ "$hloud" -eq "$loud" ]
if [ "${passed:-0}" -le $((BYTES_PER_SECOND * 2)) ]; then
  expect "half: only the loud half reached the renderer ($passed bytes) and was measured (down to -$hquiet dB)" \
    [ $((hquiet - hloud)) -le 3 ]
elif [ "$passed" -ge $((BYTES_PER_SECOND * 5 / 2)) ]; then
  expect "half: the stop came late, and the quiet half that reached the renderer ($passed bytes) was measured (down to -$hquiet dB)" \
    [ $((hquiet - hloud)) -ge 15 ]
fi

echo "== a batch in real time"
read -r status took < "$WORK/batch.status"
grep -vE '^ALSA|GStreamer-CRITICAL|^$' "$WORK/batch.txt"
expect "batch: both stored (status $status)" [ $status -eq 0 ]
expect "batch: played at the clock's pace, 8 s of audio in $took ms" [ $took -ge 7500 ]
# --progress: each track's tenths in rising order, ahead of its result line.
for name in steps second; do
  expect "batch: $name.wav's progress through the track" python3 -c '
import re, sys
lines = open(sys.argv[1]).read().splitlines()
end = next(i for i, l in enumerate(lines) if re.match(r"\[\d/2\] .*\\%s\.wav: stored as " % sys.argv[2], l))
tenths = [int(m.group(1)) for l in lines[:end] for m in [re.match(r"  .*\\%s\.wav: (\d+)%%$" % sys.argv[2], l)] if m]
assert len(tenths) >= 5 and tenths == sorted(set(tenths)) and all(10 <= t <= 90 for t in tenths), tenths' \
    "$WORK/batch.txt" "$name"
done

host unregister "$DIST" > /dev/null
finish
