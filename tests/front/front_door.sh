#!/usr/bin/env bash
# The library workflow through ./run.sh alone, as a user runs it, on trees that are built already:
# acquire a folder of two albums and two bad files (orlo-level giving the same causes), acquire
# --update, show --missing, show --all --csv, forget --gone, show --html --albums; then the demo, whose tones stay out of the user's
# database. Quiet: nothing about building, installing or registering, no GStreamer noise, no
# profiles from acquire; a line per file, a summary and each failure once again at the end.
# front_door.sh DIST_DIR NATIVE_BUILD_DIR   (env: WINEPREFIX, the user's prefix; ORLO_FRONT_TEMPLATE,
# a prefix to copy for the demo, else run.sh makes one)
. "$(dirname "$0")/../win/host/lib.sh"
host_init "$1" "$2"
ROOT=$(cd "$here/../../.." && pwd)
export ORLO_WINEPREFIX=$WINEPREFIX ORLO_DEMO_WINEPREFIX=$WORK/demo-prefix
if [ -n "${ORLO_FRONT_TEMPLATE:-}" ]; then
  orlo_copy_prefix "$ORLO_FRONT_TEMPLATE" "$ORLO_DEMO_WINEPREFIX" || fail "cannot copy $ORLO_FRONT_TEMPLATE"
fi
# run NAME ARGS...: ./run.sh ARGS with its output in NAME.out and NAME.err and its status in $status.
run() {
  local name=$1; shift
  "$ROOT/run.sh" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err"
  status=$?
  echo "== ./run.sh $* (exit status $status)"
  sed 's/^/    /' "$WORK/$name.out" "$WORK/$name.err" | head -40
}
# lines NAME ERE: how many lines of NAME's output match.
lines() { grep -cE "$2" "$WORK/$1.out" "$WORK/$1.err" | awk -F: '{ n += $NF } END { print n + 0 }'; }
# quiet NAME: nothing but the command's own lines.
quiet() {
  expect "$1: nothing about building, installing or registering" \
    [ "$(lines "$1" '^run\.sh: (building|installing)|^setup: |DllRegisterServer|^register ')" -eq 0 ]
  expect "$1: no GStreamer or GLib lines" [ "$(lines "$1" 'GStreamer|GLib|^\(wine:')" -eq 0 ]
}

need_ffmpeg
M=$WORK/music
A1="Альбом первый" A2="東京の夜"
mkdir -p "$M/$A1" "$M/$A2"
tone() { ffmpeg -nostdin -loglevel error -f lavfi -i "sine=f=$2:d=2" -ac "$3" -ar 22050 "$1" || fail "cannot make $1"; }
tone "$M/$A1/01 Пролог.wav" 440 2
tone "$M/$A1/02 Песня.wav" 550 1
tone "$M/$A2/01 夜.ogg" 660 2
tone "$M/$A2/02 朝.wav" 770 2
tone "$M/$A2/surround.flac" 880 6
echo "a text file, named as an MP3" > "$M/$A1/notes.mp3"
# A library's files are older than their acquisition (one written the same second may count as newer).
find "$M" -type f -exec touch -d '-1 hour' {} +
# Half of them WAV, so that --jobs runs the batch in worker processes.
bad=("notes.mp3" "surround.flac")
good=("01 Пролог.wav" "02 Песня.wav" "01 夜.ogg" "02 朝.wav")

run acquire --recursive --jobs 3 "$M"
expect "acquire: exit status 1, two files failed ($status)" [ $status -eq 1 ]
quiet acquire
expect "acquire: nothing on standard error" [ ! -s "$WORK/acquire.err" ]
expect "acquire: a line per file" [ "$(lines acquire '^\[[1-6]/6\] ')" -eq 6 ]
for f in "${good[@]}"; do
  expect "acquire: $f stored, on its line alone" [ "$(lines acquire "\\\\$f")" -eq 1 -a "$(lines acquire "^\[[1-6]/6\] .*\\\\$f: stored as ")" -eq 1 ]
done
expect "acquire: the summary" grep -qx '4 of 6 files acquired, 2 failed' "$WORK/acquire.out"
for f in "${bad[@]}"; do
  expect "acquire: $f on its line and once at the end, with the same cause" python3 - "$WORK/acquire.out" "$f" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
name = "\\" + sys.argv[2] + ": "
mine = [i for i, l in enumerate(lines) if name in l]
summary = lines.index("4 of 6 files acquired, 2 failed")
if len(mine) != 2:
    sys.exit(f"{len(mine)} lines name it")
line, recap = lines[mine[0]], lines[mine[1]]
if not (line.startswith("[") and mine[1] > summary and recap.startswith("failed: ")):
    sys.exit("not its line, then the recap after the summary")
if line.split(": FAILED: ", 1)[1] != recap.split(name, 1)[1]:
    sys.exit("another cause at the end")
PY
done
# The same bad files through orlo-level: the same cause, word for word.
run level --level "$M/$A1/notes.mp3" "$M/$A2/surround.flac"
expect "--level: exit status 1 for the bad files ($status)" [ $status -eq 1 ]
quiet level
for f in "${bad[@]}"; do
  expect "--level: $f fails with the host's cause" python3 - "$WORK/acquire.out" "$WORK/level.err" "$f" <<'PY'
import sys
name = sys.argv[3]
host = [l.split("\\" + name + ": ", 1)[1] for l in open(sys.argv[1], encoding="utf-8").read().splitlines()
        if l.startswith("failed: ") and "\\" + name + ": " in l]
level = [l.split("/" + name + ": ", 1)[1] for l in open(sys.argv[2], encoding="utf-8").read().splitlines()
         if "/" + name + ": " in l]
sys.exit(0 if len(host) == 1 and host == level else f"orlo-host {host}, orlo-level {level}")
PY
done
expect "acquire: no profiles" [ "$(lines acquire '^ +(histogram|weightedLevel|peak|version) ')" -eq 0 ]
refute "acquire: no 'no track with the key'" grep -q 'no track with the key' "$WORK/acquire.out" "$WORK/acquire.err"

run update --update --recursive "$M"
expect "--update: exit status 1, the bad files tried again ($status)" [ $status -eq 1 ]
quiet update
expect "--update: nothing on standard error" [ ! -s "$WORK/update.err" ]
expect "--update: the good files up to date" [ "$(lines update '^\[[1-6]/6\] .*: up to date, stored as ')" -eq 4 ]
expect "--update: the summary" grep -qx '4 of 6 files acquired (4 up to date, not played), 2 failed' "$WORK/update.out"

run missing show --missing --recursive "$M"
expect "show --missing: exit status 1 ($status)" [ $status -eq 1 ]
quiet missing
expect "show --missing: the two bad files, by their keys" \
  [ "$(sort "$WORK/missing.out" | tr -d '\r')" = "$(printf '%s\n' "$(winpath "$M/$A1/notes.mp3")" "$(winpath "$M/$A2/surround.flac")" | sort)" ]
expect "show --missing: how many of how many" grep -qF '2 of 6 audio files have no profile in ' "$WORK/missing.err"

run csv show --all --csv
expect "show --all --csv: exit status 0 ($status)" [ $status -eq 0 ]
quiet csv
expect "show --all --csv: a header and a row for each stored file, in UTF-8" python3 - "$WORK/csv.out" "$M" <<'PY'
import csv, sys
rows = list(csv.reader(open(sys.argv[1], encoding="utf-8", newline="")))
names = sorted(r[0].rsplit("\\", 1)[1] for r in rows[1:])
want = sorted(["01 Пролог.wav", "02 Песня.wav", "01 夜.ogg", "02 朝.wav"])
sys.exit(0 if rows[0][0] == "track" and names == want else f"rows: {rows}")
PY

rm "$M/$A2/02 朝.wav"
run gone forget --gone
expect "forget --gone: exit status 0 ($status)" [ $status -eq 0 ]
quiet gone
expect "forget --gone: the deleted file forgotten" grep -qxF "forgot \"$(winpath "$M/$A2/02 朝.wav")\"" "$WORK/gone.out"
expect "forget --gone: one of four" grep -qx '1 of 4 tracks forgotten: their files are gone' "$WORK/gone.out"

run page show --all --html "$WORK/page.html" --albums
expect "show --html --albums: exit status 0 ($status)" [ $status -eq 0 ]
quiet page
expect "show --html --albums: the page holds both albums and the three tracks left" python3 - "$WORK/page.html" <<'PY'
import html, sys
page = html.unescape(open(sys.argv[1], encoding="utf-8").read())
missing = [n for n in ["Альбом первый", "東京の夜", "01 Пролог.wav", "02 Песня.wav", "01 夜.ogg"] if n not in page]
sys.exit(f"not on the page: {missing}" if missing else 0)
PY

echo "== the demo, in a database of its own"
run demo
expect "demo: exit status 0 ($status)" [ $status -eq 0 ]
quiet demo
expect "demo: both tones acquired" [ "$(lines demo '^\[[12]/2\] .*\\tone-(loud|quiet)\.wav: stored as ')" -eq 2 ]
expect "demo: 1 kHz at -6 dBFS shown" grep -qE '^ +peak +[0-9]+ +\(-6\.00 dBFS' "$WORK/demo.out"
expect "demo: 440 Hz at -20 dBFS shown" grep -qE '^ +peak +[0-9]+ +\(-20\.00 dBFS' "$WORK/demo.out"
run after show --all --csv
expect "after the demo: the user's database holds nothing of it" \
  [ $status -eq 0 -a "$(lines after 'tone-')" -eq 0 -a "$(lines after '^Z:')" -eq 3 ]
WINEPREFIX=$ORLO_DEMO_WINEPREFIX wineserver -k 2> /dev/null
finish
