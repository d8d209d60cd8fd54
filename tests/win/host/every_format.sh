#!/usr/bin/env bash
# A library of every common format, as a player offers it: made by ffmpeg from two generated
# tracks into a nested folder with upper- and lower-case extensions, and acquired with one
# `acquire DIR --recursive`. Every file is stored, measured, within 0.5 dB of what orlo-level
# measures in its source WAV; among them the formats whose decoders cut buffers shorter than one
# block (MP3 at 22.05 kHz, AAC, Opus, Vorbis).
# every_format.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
need_ffmpeg

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]

lib=$WORK/Library
mkdir -p "$lib/Album A" "$lib/Album B/Disc 2"
gen "$WORK/src44.wav" 44100 2 16 $((44100 * 6)) --level -6
gen "$WORK/src22.wav" 22050 2 16 $((22050 * 6)) --level -14
# encode SOURCE OUT ffmpeg-options...
encode() { ffmpeg -nostdin -loglevel error -y -i "$WORK/$1.wav" "${@:3}" "$lib/$2" || fail "ffmpeg cannot make $2"; }
encode src44 "Album A/mp3-44.mp3" -c:a libmp3lame -b:a 192k
encode src22 "Album A/mp3-22.MP3" -c:a libmp3lame -b:a 96k
encode src44 "Album A/aac-44.m4a" -c:a aac -b:a 160k
encode src44 "Album B/alac-44.M4A" -c:a alac
encode src44 "Album B/wma-44.WMA" -c:a wmav2 -b:a 128k
encode src44 "Album B/opus-44.opus" -c:a libopus -b:a 128k -frame_duration 20
encode src44 "Album B/Disc 2/vorbis-44.Ogg" -c:a libvorbis -q:a 5
encode src44 "Album B/Disc 2/flac16-44.flac"
encode src44 "Album B/Disc 2/flac24-44.FLAC" -c:a flac -sample_fmt s32
encode src22 "pcm24-22.wav" -c:a pcm_s24le
echo "cover art, not audio" > "$lib/Album A/folder.jpg"
count=10

host acquire --recursive "$lib" > "$WORK/acquire.txt" 2>&1
status=$?
cat "$WORK/acquire.txt"
expect "every file of the library acquired" [ $status -eq 0 ]

host show --all --json > "$WORK/stored.jsonl"
expect "the database reads back" [ $? -eq 0 ]
"$ORLO_LEVEL" --json "$WORK/src44.wav" "$WORK/src22.wav" > "$WORK/sources.jsonl"
expect "orlo-level measures the sources" [ $? -eq 0 ]
python3 - "$WORK/sources.jsonl" "$WORK/stored.jsonl" $count <<'PY'
import json, re, sys
sources = {re.split(r"[\\/]", r["file"])[-1]: r for r in map(json.loads, open(sys.argv[1]))}
stored = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
problems = [] if len(stored) == int(sys.argv[3]) else [f"{len(stored)} records stored, {sys.argv[3]} expected"]
for rec in stored:
    name = re.split(r"[\\/]", rec["key"])[-1]
    want = sources["src22.wav" if "-22." in name else "src44.wav"]
    diff = abs(rec["weightedLevel"] - want["weightedLevel"]) / 100
    rate = 48000 if name.endswith(".opus") else want["sampleRate"]  # Opus decodes at 48 kHz, whatever went in
    ok = rec["valid"] == 1 and rec["histogramSum"] > 0 and rec["sampleRate"] == rate and diff <= 0.5
    print(f"  {'ok' if ok else 'BAD'} {name}: weightedLevel {rec['weightedLevel']} (source {want['weightedLevel']}), "
          f"{rec['sampleRate']} Hz, histogramSum {rec['histogramSum']}")
    if not ok:
        problems.append(name)
sys.exit(f"{len(problems)} problems: {problems}" if problems else 0)
PY
expect "each stored profile within 0.5 dB of its source" [ $? -eq 0 ]

host unregister "$DIST" > /dev/null
finish
