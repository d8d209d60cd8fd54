#!/usr/bin/env bash
# The same file, the same cause in the same words from both programs: orlo-level (native) and
# orlo-host acquire (under Wine) on one table of bad files made here: each tool's outcome and
# cause must be the row's, word for word, and so the other tool's.
# causes.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
need_ffmpeg
host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"

F=$WORK/files
mkdir -p "$F"
printf 'These are the liner notes, not audio.\n' > "$F/text.mp3"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=3" -ac 6 "$F/six.flac" || fail "cannot make six.flac"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=3" -ac 6 -c:a aac "$F/six.m4a" || fail "cannot make six.m4a"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=10" -ac 2 -ar 44100 -b:a 128k "$F/whole.mp3" || fail "cannot make whole.mp3"
head -c $(( $(stat -c %s "$F/whole.mp3") / 2 )) "$F/whole.mp3" > "$F/cut.mp3"
python3 - "$F" <<'PY'
import math, struct, sys
d = sys.argv[1]
# 3 s of a tone in 16-bit stereo at 44100 Hz whose data chunk declares `more` seconds beyond what it holds.
def wav(name, more):
    rate, frames = 44100, 3 * 44100
    data = b"".join(struct.pack("<hh", s, s) for s in (int(8000 * math.sin(i * 0.0627)) for i in range(frames)))
    declared = len(data) + round(more * rate) * 4
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", declared) + data
    open(f"{d}/{name}", "wb").write(b"RIFF" + struct.pack("<I", 4 + 24 + 8 + declared) + body)
wav("short2ms.wav", 0.002)
wav("short500ms.wav", 0.5)
PY

# file | failed or measured | the cause both give (empty: none)
TABLE="text.mp3|failed|not an audio file
six.flac|failed|6 channels: the plug-in measures mono and stereo
six.m4a|failed|6 channels: the plug-in measures mono and stereo
cut.mp3|measured|the header declares 10.0 s, 5.0 s decoded: measured what decodes
short2ms.wav|measured|
short500ms.wav|measured|the header declares 3.5 s, 3.0 s decoded: measured what decodes"

files=()
while IFS='|' read -r name _; do files+=("$F/$name"); done <<< "$TABLE"
host acquire --json "${files[@]}" > "$WORK/host.jsonl" 2> "$WORK/host.err"
for f in "${files[@]}"; do
  "$ORLO_LEVEL" --json "$f" > "$WORK/$(basename "$f").level.jsonl" 2> "$WORK/$(basename "$f").level.err"
done

# cause WHICH NAME: "failed|measured" then the tool's cause: its error, else its note of the
# kinds both give (orlo-level notes how it read a file too: those are its own).
cause() {
  python3 - "$1" "$2" "$WORK" <<'PY'
import json, sys
which, name, work = sys.argv[1:]
if which == "host":
    for line in open(f"{work}/host.jsonl"):
        j = json.loads(line)
        if j["file"].rsplit("\\", 1)[-1] == name:
            print("failed" if j["status"] == "failed" else "measured", j.get("error") or j.get("note", ""), sep="|")
            break
    else:
        print("missing|")
else:
    lines = [json.loads(l) for l in open(f"{work}/{name}.level.jsonl")]
    prefix = f"{name}: note: "
    notes = [l.split(prefix, 1)[1].rstrip("\n") for l in open(f"{work}/{name}.level.err") if prefix in l]
    shared = [n for n in notes if n.startswith("the header declares")]
    if not lines:
        print("missing|")
    elif "error" in lines[0]:
        print("failed", lines[0]["error"], sep="|")
    else:
        print("measured", " / ".join(shared), sep="|")
PY
}

while IFS='|' read -r name outcome words; do
  want="$outcome|$words"
  level=$(cause level "$name")
  host=$(cause host "$name")
  expect "$name: orlo-level: $want" [ "$level" = "$want" ]
  expect "$name: orlo-host: $want" [ "$host" = "$want" ]
  if [ "$level" != "$want" ] || [ "$host" != "$want" ]; then
    echo "    orlo-level: $level"; echo "    orlo-host:  $host"
  fi
done <<< "$TABLE"
[ "$failures" -eq 0 ] || { grep -v GStreamer "$WORK/host.err" | head -20; }
finish
