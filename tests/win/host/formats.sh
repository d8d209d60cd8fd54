#!/usr/bin/env bash
# Every format the platform decodes: FLAC, Ogg Vorbis, MP3, Opus and float WAV, made by ffmpeg
# from one generated track, are acquired through the plug-in with the graph's own parser and
# decoder. FLAC's profile is the one orlo-level predicts for the decoder's buffers; the lossy
# ones (decoded by other decoders in orlo-level) are within 0.5 dB. The filter passes the
# decoder's audio on unchanged, the track's length comes from the graph, and a file nothing
# decodes fails by name.
# formats.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
need_ffmpeg

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]

in=$WORK/in
mkdir -p "$in"
gen "$WORK/src.wav" 44100 2 16 $((44100 * 6)) --level -6
encode() { ffmpeg -nostdin -loglevel error -y -i "$WORK/src.wav" "${@:2}" "$in/$1" || fail "ffmpeg cannot make $1"; }
encode track.flac
encode track.ogg -c:a libvorbis -q:a 5
encode track.mp3 -c:a libmp3lame -b:a 192k
# 60 ms frames: the decoder's buffers then hold whole blocks of 1024 frames (see docs/formats.md).
encode track.opus -c:a libopus -b:a 128k -frame_duration 60
encode float.wav -c:a pcm_f32le
head -c 40000 /dev/urandom > "$in/noise.ogg"
lossy=(track.ogg track.mp3 track.opus float.wav)

echo "== through the plug-in"
host acquire --probe-upstream "$in"/* > "$WORK/acquire.txt" 2>&1
status=$?
grep -vE '^ALSA|GStreamer-CRITICAL|^$' "$WORK/acquire.txt"
expect "the batch reports the undecodable file" [ $status -eq 1 ]
for name in track.flac track.ogg track.mp3 track.opus; do
  expect "$name stored" grep -q "\\\\$name: stored as .*valid 1$" "$WORK/acquire.txt"
done
expect "float.wav stored, converted by the platform as said" \
  grep -q '\\float.wav: stored as .*valid 1 (measured after the platform converted it to plain PCM)$' "$WORK/acquire.txt"
expect "noise refused by name" \
  grep -q '\\noise.ogg: FAILED: not an audio file$' "$WORK/acquire.txt"

# Each stored line is followed by what reached the Null Renderer and what the decoder gave.
python3 - "$WORK/acquire.txt" <<'PY' || fail "the filter changed the decoder's audio"
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
checked = 0
for i, line in enumerate(lines):
    if ": stored as " not in line:
        continue
    down = re.search(r"(\d+) bytes, hash (\w+)", lines[i + 1])
    up = re.search(r"(\d+) bytes, hash (\w+)", lines[i + 2])
    if not down or not up or down.groups() != up.groups() or down.group(1) == "0":
        sys.exit(f"{line}\n{lines[i + 1]}\n{lines[i + 2]}")
    checked += 1
print(f"  {checked} tracks reached the renderer byte for byte as decoded")
sys.exit(0 if checked == 5 else 1)
PY

echo "== the same graph without the filter"
host acquire --buffers "$in"/track.* "$in/float.wav" > "$WORK/buffers.txt" 2>&1
grep -vE '^ALSA|GStreamer-CRITICAL|^$' "$WORK/buffers.txt"
for name in track.flac "${lossy[@]}"; do
  expect "$name is 6 s long by the graph" grep -q "\\\\$name: played, 6 s, " "$WORK/buffers.txt"
done
# Decoders that give the same bytes on every run give them with the filter as without it.
# (Wine's Opus decoder does not: its first buffer differs from run to run.)
for name in track.flac track.ogg track.mp3 float.wav; do
  without=$(sed -n "s/.*\\\\$name: played,.* hash \([0-9a-f]*\).*/\1/p" "$WORK/buffers.txt")
  with=$(grep -A1 -F "\\$name: stored as " "$WORK/acquire.txt" | sed -n 's/.*downstream: .* hash \([0-9a-f]*\).*/\1/p')
  expect "$name: the same audio with the filter as without it ($with, $without)" [ "${with:-none}" = "$without" ]
done

echo "== stored profiles against orlo-level"
size=$(sed -n 's/.*\\track.flac: played, [0-9]* s, [0-9]* buffers of \([0-9]*\) bytes.*/\1/p' "$WORK/buffers.txt")
expect "FLAC arrives in buffers of one size ($size)" [ -n "$size" ]
"$ORLO_LEVEL" --json --buffer-bytes "${size:-4096}" "$in/track.flac" > "$WORK/flac.jsonl"
host show --json "$in/track.flac" > "$WORK/flac_actual.jsonl"
expect "FLAC: the profile orlo-level predicts" python3 "$here/check_profiles.py" "$WORK/flac.jsonl" "$WORK/flac_actual.jsonl" --count 1
expect "FLAC: weightedLevel within 0.2 dB" python3 "$here/check_profiles.py" "$WORK/flac.jsonl" "$WORK/flac_actual.jsonl" --level-within 0.2
files=()
for name in "${lossy[@]}"; do files+=("$in/$name"); done
"$ORLO_LEVEL" --json "${files[@]}" > "$WORK/lossy.jsonl"
host show --json "${files[@]}" > "$WORK/lossy_actual.jsonl"
expect "lossy: weightedLevel within 0.5 dB" \
  python3 "$here/check_profiles.py" "$WORK/lossy.jsonl" "$WORK/lossy_actual.jsonl" --count ${#lossy[@]} --level-within 0.5

host unregister "$DIST" > /dev/null
finish
