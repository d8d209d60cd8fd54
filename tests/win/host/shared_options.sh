#!/usr/bin/env bash
# The options orlo-level and orlo-host share, given to both on the same files: each is taken by
# both and means the same (what it selects, what it prints), a bad value is refused alike, and
# the levelling view aims at --target in LUFS (-18 by default) in both.
# shared_options.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"
lib=$WORK/lib
mkdir -p "$lib/A" "$lib/B/deep"
gen "$lib/A/1.wav" 8000 1 16 $((8000 * 3))
gen "$lib/A/2.wav" 8000 1 16 $((8000 * 3)) --level -15
gen "$lib/B/3.wav" 8000 2 16 $((8000 * 3)) --level -9
gen "$lib/B/deep/4.wav" 8000 1 16 $((8000 * 3)) --level -30
echo notes > "$lib/B/notes.txt"
A1=$lib/A/1.wav A2=$lib/A/2.wav B3=$lib/B/3.wav
printf '%s\n' "$A1" "$B3" > "$WORK/list.txt"
host acquire --recursive "$lib" > "$WORK/acquire.txt" 2>&1
expect "the library acquired" grep -q '^4 of 4 files acquired$' "$WORK/acquire.txt"

# Checks on one run's standard output ($out), standard error ($err) and status ($status).
# json_objects N: N lines on standard output, each a JSON object holding a profile.
json_objects() {
  python3 - "$out" "$1" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
sys.exit(0 if len(lines) == int(sys.argv[2]) and all("version" in json.loads(l) for l in lines) else 1)
PY
}
# csv_gains TARGET_DB [ALBUMS]: a header and a row per track, each usable gain bringing its
# level to TARGET_DB (unless held by its peak); with ALBUMS, that many album folders.
csv_gains() {
  python3 - "$out" "$1" "${2:-0}" <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], encoding="utf-8")))
target, albums = float(sys.argv[2]), int(sys.argv[3])
gains = [r for r in rows if r["gain_db"] and r["capped"] == "0"]
ok = len(rows) == 3 and len(gains) >= 2 and all(abs(float(r["level_db"]) + float(r["gain_db"]) - target) < 0.006 for r in gains)
if albums:
    ok = ok and len({r["album"] for r in rows}) == albums and all(r["album_gain_db"] for r in rows)
sys.exit(0 if ok else 1)
PY
}
# summary_of N TEXT: a line per track, and TEXT among the notes.
summary_of() { [ "$(grep -c '[\\/][0-9].wav$' "$out")" -eq "$1" ] && grep -qF "$2" "$out"; }
# page_of FILE...: the page names every file.
page_of() { local f; for f in "$@"; do grep -qF "$(basename "$f")" "$WORK/page.html" || return 1; done; }
# says PATTERN: a line of its standard output or error matches.
says() { grep -qE "$1" "$out" "$err"; }
# refused TEXT: a usage error, which says TEXT.
refused() { [ "$status" -eq 2 ] && grep -qF -- "$1" "$err"; }

# option | orlo-level's arguments | orlo-host's arguments | what both must show
cases=(
  "--json|--json $A1 $A2 $B3|show --json $A1 $A2 $B3|json_objects 3"
  "--json, acquiring|--json $A1 $A2|acquire --json $A1 $A2|json_objects 2"
  "--summary|--summary $A1 $A2 $B3|show --summary $A1 $A2 $B3|summary_of 3 'target -18.00 LUFS (the default), a level of -22.35 dB'"
  "--csv|--csv $A1 $A2 $B3|show --csv $A1 $A2 $B3|csv_gains -22.35"
  "--target|--csv --target -14 $A1 $A2 $B3|show --csv --target -14 $A1 $A2 $B3|csv_gains -18.35"
  "--target, the summary|--summary --target=-14 $A1 $A2 $B3|show --summary --target=-14 $A1 $A2 $B3|summary_of 3 'target -14.00 LUFS, a level of -18.35 dB'"
  "--albums|--csv --albums $A1 $A2 $B3|show --csv --albums $A1 $A2 $B3|csv_gains -22.35 2"
  "--html|--html $WORK/page.html $A1 $A2 $B3|show --html $(winpath "$WORK/page.html") $A1 $A2 $B3|page_of $A1 $A2 $B3"
  "--recursive|--json --recursive $lib/B|acquire --json --recursive $lib/B|json_objects 2"
  "-r|--json -r $lib/B|acquire --json -r $lib/B|json_objects 2"
  "--files-from|--json --files-from $WORK/list.txt|acquire --json --files-from $WORK/list.txt|json_objects 2"
  "--verbose|--json --verbose $lib/B|acquire --json --verbose $lib/B|says '^skipped .*notes.txt: no audio by its name or its first bytes$'"
  # The host tells the tenths it sees while the track plays: at the clock's pace, every one of them.
  "--progress|--progress $A1|acquire --progress --realtime $A1|says '^  .*1.wav: [1-9]0%$'"
  "--jobs|--json --jobs 2 $A1 $A2 $B3|acquire --json --jobs 2 $A1 $A2 $B3|json_objects 3"
  "--jobs, out of bounds|--jobs 65 $A1|acquire --jobs 65 $A1|refused 'bad --jobs: 65 (1..64)'"
  "--target, out of bounds|--summary --target -71 $A1|show --summary --target -71 $A1|refused 'bad --target: -71 (-70..0)'"
  "--target without a levelling view|--target -14 $A1|show --target -14 $A1|refused '--target and --albums apply to --summary, --csv and --html'"
)
out=$WORK/out.txt err=$WORK/err.txt
for c in "${cases[@]}"; do
  IFS='|' read -r option level hosted check <<< "$c"
  for tool in orlo-level orlo-host; do
    rm -f "$WORK/page.html"
    if [ $tool = orlo-level ]; then
      "$ORLO_LEVEL" $level > "$out" 2> "$err"
    else
      host $hosted > "$out" 2> "$err"
    fi
    status=$?
    # A case that expects no usage error expects no error at all.
    [ "${check%% *}" = refused ] || [ $status -eq 0 ] || { fail "$option: $tool exits $status: $(head -3 "$err")"; continue; }
    expect "$option: $tool ${check%% *}" eval "$check"
  done
done
finish
