#!/usr/bin/env bash
# orlo-host and orlo-level on a music library under Wine: long tracks stored exactly as orlo-level
# predicts in either order, folder scans, a file list longer than a command line, the levelling
# view, and failures that name their cause.
# library.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"
# The profile's own members of a JSON line, from "version" to the histogram's end (orlo-level's
# loudness estimate follows them).
members() { sed -n 's/.*\("version":[^]]*\]\).*/\1/p' "$1"; }

echo "== long tracks: the sampler's stride exceeds a block"
long=$WORK/long
mkdir -p "$long"
gen "$long/a75.wav" 8000 1 8 $((8000 * 75))
gen "$long/b600.wav" 8000 1 8 $((8000 * 600)) --level -9
for order in "a75 b600" "b600 a75"; do
  set -- $order
  host acquire "$long/$1.wav" "$long/$2.wav" > "$WORK/long.txt" 2>&1
  expect "acquired in the order $order" [ $? -eq 0 ]
  for name in $order; do
    host show --json "$long/$name.wav" > "$WORK/stored.jsonl"
    size=$(host acquire --buffers "$long/$name.wav" | sed -n 's/.*: played, [0-9]* s, [0-9]* buffers* of \([0-9]*\) bytes.*/\1/p')
    "$ORLO_LEVEL" --json --buffer-bytes "$size" "$long/$2.wav" "$long/$1.wav" | grep -F "/$name.wav\"" > "$WORK/predicted.jsonl"
    expect "$name ($order): the stored profile is orlo-level's byte for byte" \
      [ -n "$(members "$WORK/stored.jsonl")" -a "$(members "$WORK/stored.jsonl")" = "$(members "$WORK/predicted.jsonl")" ]
  done
done

echo "== a folder, scanned"
lib=$WORK/lib
mkdir -p "$lib/disc 1" "$lib/disc 2"
gen "$lib/disc 1/one.wav" 8000 1 16 $((8000 * 2))
gen "$lib/disc 2/two.wav" 8000 2 16 $((8000 * 2)) --level -15
gen "$lib/top.wav" 11025 1 8 $((11025 * 2)) --level -9
echo notes > "$lib/notes.txt"
host acquire "$lib" > "$WORK/flat.txt" 2>&1
expect "a folder without --recursive: its own audio file" grep -q '^\[1/1\] .*\\top.wav: stored as ' "$WORK/flat.txt"
expect "other files skipped with a count" grep -q 'skipped 1 file that is no audio' "$WORK/flat.txt"
refute "no progress through a short track without --progress" grep -qE '^  .*: [0-9]+%$' "$WORK/flat.txt"
host acquire --recursive "$lib" > "$WORK/deep.txt" 2>&1
expect "--recursive: the subfolders' too" [ "$(grep -c '^\[[1-3]/3\] .*: stored as ' "$WORK/deep.txt")" -eq 3 ]

host acquire --json --recursive "$lib" > "$WORK/acquired.jsonl" 2> /dev/null
expect "acquire --json: one JSON object per file" python3 -c '
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
assert len(records) == 3 and all(r["key"] == r["file"] and r["version"] == 1 for r in records), records' "$WORK/acquired.jsonl"
"$ORLO_LEVEL" --json --buffer-bytes 4096 "$lib/disc 1/one.wav" > "$WORK/one.jsonl"
grep -F 'one.wav"' "$WORK/acquired.jsonl" > "$WORK/one-stored.jsonl"
expect "acquire --json: the profile's members as orlo-level prints them" \
  [ "$(members "$WORK/one-stored.jsonl")" = "$(members "$WORK/one.jsonl")" ]

echo "== a file list longer than a command line"
# 160 links to one track, each behind a long folder name: more than 32,000 characters of paths.
many=$WORK/$(printf 'a%.0s' $(seq 200))
mkdir -p "$many"
for i in $(seq 1 160); do ln -s "$lib/top.wav" "$many/track$i.wav"; done
ls "$many"/*.wav > "$WORK/list.txt"
expect "the list holds more than 32000 characters" [ "$(wc -c < "$WORK/list.txt")" -gt 32000 ]
host acquire --jobs 4 --files-from - < "$WORK/list.txt" > "$WORK/many.txt" 2>&1
expect "every listed file acquired" grep -q '^160 of 160 files acquired$' "$WORK/many.txt"

echo "== the levelling view"
host show --all --summary > "$WORK/summary.txt"
cat "$WORK/summary.txt" | head -5
expect "a line per stored track" [ "$(grep -c '\\track[0-9]*.wav$' "$WORK/summary.txt")" -eq 160 ]
expect "the peak is labelled as the measured blocks'" grep -q 'peak of the measured blocks only' "$WORK/summary.txt"
host show --all --csv > "$WORK/summary.csv"
expect "CSV header" [ "$(head -n 1 "$WORK/summary.csv")" = "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped" ]
expect "CSV rows" [ "$(wc -l < "$WORK/summary.csv")" -eq $((1 + 160 + 5)) ]
host show --all --csv --albums > "$WORK/albums.csv"
expect "--albums: an album and its gain per track" [ "$(head -n 1 "$WORK/albums.csv")" = "track,level_db,approx_lufs,peak_dbfs,spread_db,valid,reason,gain_db,capped,album,album_gain_db" ]
host acquire --verbose "$lib" > "$WORK/verbose.txt" 2>&1
expect "--verbose names what the scan skips" grep -q '^skipped .*notes.txt: no audio by its name or its first bytes$' "$WORK/verbose.txt"

echo "== the library page in headless Chromium"
# probe_page PAGE WIDTH: the page with the native tests' probe in it, in a frame WIDTH px wide (the
# browser's window is never narrower than 500 px); what it rendered as $WORK/probe-WIDTH.json.
probe_page() {
  python3 - "$1" "$here/../../native/page_probe.js" "$WORK/frame-$2.html" "$2" <<'PY'
import html, sys
page = open(sys.argv[1], encoding="utf-8").read()
probed = page.replace("</body>", "<script>" + open(sys.argv[2], encoding="utf-8").read() + "</script></body>")
open(sys.argv[3], "w", encoding="utf-8").write(
    '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body style="margin:0"><iframe style="border:0" '
    'width="%s" height="900" srcdoc="%s"></iframe></body></html>' % (sys.argv[4], html.escape(probed, quote=True)))
PY
  rm -rf "$WORK/chromium"; mkdir -p "$WORK/chromium"
  local sandbox=; [ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
  timeout 120 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$WORK/chromium" $sandbox \
    --window-size=$(($2 + 100)),1000 --dump-dom "file://$WORK/frame-$2.html" 2> /dev/null |
    python3 -c 'import html, re, sys
found = re.search(r"<pre id=\"probe\">(.*?)</pre>", sys.stdin.read(), re.S)
print(html.unescape(found.group(1)) if found else "{}")' > "$WORK/probe-$2.json"
}
host show --all --albums --html "$(winpath "$WORK/page.html")" > "$WORK/page.txt" 2>&1
expect "show --all --html writes the page" [ -s "$WORK/page.html" ]
expect "and says where, as a full path" grep -qxF "wrote the level page to $(winpath "$WORK/page.html")" "$WORK/page.txt"
probe_page "$WORK/page.html" 1400
expect "the page renders a row and a chart per track, every column in view at 1400 px, sorted by gain after a click" \
  python3 - "$WORK/probe-1400.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
gains = [float(g) for g in r["gains"] if g != ""]
assert r["rows"] == 165 and r["charts"].count(-1) == 0 and len(r["charts"]) == 165, r
assert all(not t["outside"] for t in r["tables"].values()) and r["scrollWidth"] <= r["width"], r["tables"]
assert gains and gains == sorted(gains) and all(g == "" for g in r["gains"][len(gains):]), r["gains"]
PY

# Albums named in Cyrillic and CJK, and a key with no track: its row names the cause.
intl=$WORK/intl
mkdir -p "$intl/Кино - Группа крови" "$intl/坂本龍一"
gen "$intl/Кино - Группа крови/01 Группа крови.wav" 8000 1 16 $((8000 * 2))
gen "$intl/坂本龍一/02 羽の林で.wav" 8000 2 16 $((8000 * 2)) --level -15
host acquire --recursive "$intl" > /dev/null 2>&1
host show --albums --html "$(winpath "$WORK/intl.html")" "$(winpath "$intl/Кино - Группа крови/01 Группа крови.wav")" \
  "$(winpath "$intl/坂本龍一/02 羽の林で.wav")" "$(winpath "$intl/gone.wav")" > "$WORK/intl.txt" 2>&1
expect "a key with no track fails show, and the page is written" [ $? -eq 1 -a -s "$WORK/intl.html" ]
expect "the page is valid UTF-8" python3 -c 'import sys; open(sys.argv[1], "rb").read().decode("utf-8")' "$WORK/intl.html"
for width in 420 1400; do
  probe_page "$WORK/intl.html" $width
  expect "at $width px: no sideways scroll, names within their folder, the albums and the key with no track" \
    python3 - "$WORK/probe-$width.json" "$width" "$(winpath "$intl")" <<'PY'
import json, sys
r, width, folder = json.load(open(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
names = ["Кино - Группа крови\\01 Группа крови.wav", "坂本龍一\\02 羽の林で.wav"]
assert r["scrollWidth"] <= r["width"] <= width < r["width"] + 30, (r["scrollWidth"], r["width"])
assert r["names"] == names and r["titles"] == [folder + "\\" + n for n in names], (r["names"], r["titles"])
assert not r["midWord"], r["midWord"]
assert [row[0] for row in r["tables"]["albums"]["cells"]] == ["Кино - Группа крови", "坂本龍一"], r["tables"]["albums"]
assert r["tables"]["unmeasured"]["cells"] == [["intl\\gone.wav", "no track with this key in the database"]], r["tables"]
assert width < 1000 or all(not t["outside"] for t in r["tables"].values()), r["tables"]
PY
done

echo "== files refused, each by its cause"
bad=$WORK/bad
mkdir -p "$bad/folder.wav"
python3 - "$bad" <<'PY'
import struct, sys
d = sys.argv[1]
def wav(name, tag, ch, rate, bits, frames, sub=None, before=b""):
    ba = ch * bits // 8
    fmt = struct.pack("<HHIIHH", tag, ch, rate, (rate * ba) & 0xFFFFFFFF, ba, bits)
    if sub is not None:
        fmt += struct.pack("<HHIH", 22, bits, 3, sub) + bytes.fromhex("000000001000800000aa00389b71")
    data = bytes(frames * ba)
    body = b"WAVE" + before + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    open(f"{d}/{name}", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
wav("extensible.wav", 0xFFFE, 2, 8000, 16, 16000, sub=1)
wav("deep24.wav", 1, 2, 8000, 24, 16000)
wav("float.wav", 3, 2, 8000, 32, 16000)
wav("six.wav", 1, 6, 8000, 16, 16000)
wav("fast.wav", 1, 1, 0x80000000, 16, 16000)
wav("cover.wav", 1, 2, 8000, 16, 16000, before=b"LIST" + struct.pack("<I", 6 << 20) + bytes(6 << 20))
PY
printf '%s\n' "$bad"/*.wav > "$WORK/bad.txt"   # folder.wav among them
host acquire --files-from "$WORK/bad.txt" > "$WORK/refused.txt" 2>&1
cat "$WORK/refused.txt"
while IFS='|' read -r name message; do
  expect "$name: $message" grep -qF "\\$name: FAILED: $message" "$WORK/refused.txt"
done <<'TABLE'
folder.wav|a folder with no audio file in it
six.wav|6 channels: the plug-in measures mono and stereo
fast.wav|2147483648 Hz: the plug-in measures rates up to 768000 Hz
TABLE
expect "cover art of several MB before the data: accepted" grep -q '\\cover.wav: stored as ' "$WORK/refused.txt"
# Sample formats the filter does not take go to the platform, which converts them to 16-bit PCM
# (at 8000 Hz its converter cuts 24-bit and float into buffers shorter than a block, which the
# filter gathers into whole blocks; e2e.sh and formats.sh store them at 44100 Hz).
expect "extensible.wav: stored through the platform's converter, and said so" \
  grep -qE '\\extensible.wav: stored as .*valid 1 \(measured after the platform converted it to plain PCM\)$' "$WORK/refused.txt"
for name in deep24 float; do
  expect "$name.wav: played through the platform's converter" \
    grep -qE "\\\\$name.wav: (stored as |FAILED: Acquire stored nothing: nothing measured)" "$WORK/refused.txt"
done
for name in extensible deep24 float; do
  "$ORLO_LEVEL" "$bad/$name.wav" > /dev/null 2> "$WORK/level-note.txt"
  expect "$name.wav: orlo-level says the plug-in measures it after the platform's conversion" \
    grep -qF "$name.wav: note: the plug-in measures this file (WAV" "$WORK/level-note.txt"
done

echo "== a track shorter than one second fails in both tools"
gen "$WORK/short.wav" 8000 1 16 4000
host acquire "$WORK/short.wav" > /dev/null 2>&1
host_status=$?
"$ORLO_LEVEL" "$WORK/short.wav" > /dev/null 2>&1
expect "the same exit status, 1 ($host_status)" [ $host_status -eq 1 -a $? -eq 1 ]

echo "== buffers shorter than a block are gathered into whole blocks"
gen "$WORK/slow.wav" 1000 1 16 3000   # the parser cuts 1000-frame buffers at 1000 Hz
host acquire "$WORK/slow.wav" > "$WORK/slow.txt" 2>&1
expect "stored, measured in whole blocks" grep -qE '\\slow.wav: stored as ' "$WORK/slow.txt"

echo "== a database that cannot be used, each by its cause"
mkdir -p "$WORK/damaged"
head -c 4096 /dev/urandom > "$WORK/damaged/$(orlo_media_name MEDIADB_FILE_NAME)"
echo notes > "$WORK/notes.txt"
while IFS='|' read -r location message; do
  case "$location" in /*) location=$(winpath "$location") ;; esac
  orlo_set_location "$location"
  host acquire "$lib/top.wav" > "$WORK/db.txt" 2>&1
  expect "acquire, Location \"$location\": $message" grep -qF "$message" "$WORK/db.txt"
  host show --all > /dev/null 2> "$WORK/show.txt"
  expect "show, Location \"$location\": $message" grep -qF "$message" "$WORK/show.txt"
  refute "show does not call it an empty database" grep -q 'nothing acquired yet' "$WORK/show.txt"
done <<TABLE
$WORK/notes.txt/db|cannot be made: $(winpath "$WORK/notes.txt") is a file, not a folder
relative\\db|invalid Location value "relative\\db": not a full folder path
$WORK/damaged|MDB_E_DAMAGED
/proc|is full (0 bytes free): make room on it
TABLE
orlo_set_location "$(winpath "$WORK/db")"

echo "== --help and --version answer at once"
for command in register unregister acquire show; do
  expect "$command --help" eval 'host $command --help | grep -q "^usage: orlo-host"'
done
expect "--version" eval 'host --version | grep -q "^orlo-host [0-9]"'
finish
