#!/usr/bin/env bash
# ./run.sh as a user calls it, on a folder: every file of it acquired and shown, progress through
# its tracks, and nothing but the plug-in's own output (no sound-driver probing, no GStreamer
# noise) unless --verbose asks for it.
# run_folder.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
ROOT=$(cd "$here/../../.." && pwd)
run() { ORLO_WINEPREFIX=$WINEPREFIX "$ROOT/run.sh" "$@"; }

need_ffmpeg
dir=$WORK/music
mkdir -p "$dir/sub"
# Nine minutes, a minute's track looped: with no clock it plays in about half a second, some 25
# of the host's position polls, so that a tenth shows on a slow or loaded machine too; under ten
# minutes, so that only --progress shows them.
gen "$WORK/minute.wav" 8000 1 16 $((8000 * 60))
ffmpeg -nostdin -loglevel error -stream_loop 8 -i "$WORK/minute.wav" -c copy "$dir/one.wav" || fail "ffmpeg cannot make one.wav"
gen "$dir/two.wav" 44100 2 16 $((44100 * 3))
gen "$dir/sub/three.wav" 44100 1 16 $((44100 * 2))
head -c 200000 /dev/urandom > "$WORK/noise.ogg"

echo "== ./run.sh DIR, with acquire's options passed on"
run --json --progress --recursive "$dir" > "$WORK/out.jsonl" 2> "$WORK/err.txt"
status=$?
sed 's/^/    /' "$WORK/err.txt" | head -20
expect "exit status 0 ($status)" [ $status -eq 0 ]
expect "a profile shown for each file of the folder and its subfolder, not the folder" python3 - "$WORK/out.jsonl" <<'PY'
import json, sys
keys = sorted(json.loads(l)["key"].rsplit("\\", 1)[1] for l in open(sys.argv[1]))
sys.exit(0 if keys == ["one.wav", "three.wav", "two.wav"] else f"keys: {keys}")
PY
expect "progress through a track played with no clock" grep -qE 'one\.wav: [1-9]0%$' "$WORK/err.txt"
refute "no sound driver probed" grep -q 'ALSA lib' "$WORK/err.txt"

echo "== a file with no decoder: the cause, without GStreamer's complaints"
run "$WORK/noise.ogg" > "$WORK/err.txt" 2>&1
status=$?
expect "exit status 1 ($status)" [ $status -eq 1 ]
expect "the cause" grep -qF 'noise.ogg: FAILED: not an audio file' "$WORK/err.txt"
refute "no GStreamer criticals" grep -q 'GStreamer-CRITICAL' "$WORK/err.txt"
run --verbose "$WORK/noise.ogg" > /dev/null 2> "$WORK/err.txt"
expect "--verbose keeps them" grep -q 'GStreamer-CRITICAL' "$WORK/err.txt"

echo "== the reference's list of orlo-host's options is its usage text"
host --help | tr -d '\r' > "$WORK/usage.txt"
sed -n '/^<!-- orlo-host usage -->$/,/^<!-- end of orlo-host usage -->$/p' "$ROOT/docs/orlo-host.md" | sed '1,2d;$d' | sed '$d' \
  > "$WORK/doc-usage.txt"
expect "the same text" diff "$WORK/usage.txt" "$WORK/doc-usage.txt"
refute "the test-only option kept out of it" grep -q -- '--downstream' "$WORK/usage.txt"
refute "the internal option kept out of it" grep -q -- '--worker' "$WORK/usage.txt"
finish
