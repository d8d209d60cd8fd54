#!/usr/bin/env bash
# A library rescanned under Wine: acquire --update plays only files with no profile or written
# since they were acquired; show --missing and forget --gone after one file was added and one
# deleted; forget of keys and of file names; a database of the first format named as such.
# rescan.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
# Far from UTC: the stored date is local time, a file's time UTC, and a mix-up of the two shifts
# the comparison by 14 hours.
export TZ=Pacific/Kiritimati

host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"
lib=$WORK/lib
mkdir -p "$lib/disc"
gen "$lib/a.wav" 8000 1 16 16000
gen "$lib/b.wav" 8000 2 16 16000 --level -12
gen "$lib/disc/c.wav" 8000 1 16 16000 --level -20
# Written well before they are first acquired, as a library's files are.
touch -d '-1 hour' "$lib/a.wav" "$lib/b.wav" "$lib/disc/c.wav"
host acquire --recursive "$lib" > "$WORK/first.txt" 2>&1
expect "first scan: every file measured" grep -q '^3 of 3 files acquired$' "$WORK/first.txt"

echo "== a rescan of a folder acquired before plays nothing"
host acquire --update --recursive --timing "$lib" > "$WORK/again.txt" 2>&1
cat "$WORK/again.txt"
expect "every file up to date" [ "$(grep -c ': up to date, stored as "' "$WORK/again.txt")" -eq 3 ]
expect "no graph built" grep -q '^timing: 0 tracks in .*, 0 graphs built$' "$WORK/again.txt"
expect "the closing line counts them" grep -q '^3 of 3 files acquired (3 up to date, not played)$' "$WORK/again.txt"

echo "== a file written since it was acquired is measured again, alone"
stored_b() { host show --json "$lib/b.wav" | sed -n 's/.*"acquired":"\([^"]*\)".*/\1/p'; }
before=$(stored_b)
touch "$lib/b.wav"
# The stored date holds whole seconds, so a file written within a second of its acquisition is
# taken as written after it: b is acquired two seconds on, to be up to date at the next scan.
sleep 2
host acquire --update --recursive --json "$lib" > "$WORK/update.jsonl" 2> /dev/null
expect "status per file: b measured, a and c up to date" python3 -c '
import json, sys
status = {r["file"].rsplit("\\", 1)[1]: r["status"] for r in map(json.loads, open(sys.argv[1]))}
assert status == {"a.wav": "up to date", "b.wav": "measured", "c.wav": "up to date"}, status' "$WORK/update.jsonl"
expect "b's acquisition date moved on ($before)" [ -n "$before" -a "$(stored_b)" != "$before" ]
touch "$lib/disc/c.wav"
host acquire --update --recursive --timing "$lib" > "$WORK/touched.txt" 2>&1
expect "one graph for the one file touched" grep -q '^timing: 1 tracks in .*, 1 graphs built$' "$WORK/touched.txt"
expect "that file stored" grep -q '\\c.wav: stored as ' "$WORK/touched.txt"
echo junk > "$WORK/junk.wav"
host acquire --update --json "$WORK/junk.wav" > "$WORK/junk.jsonl" 2> /dev/null
expect "a file that fails has status failed" grep -q '"status":"failed","error":' "$WORK/junk.jsonl"

echo "== one file added, one deleted"
gen "$lib/disc/d.wav" 8000 1 16 16000
rm "$lib/a.wav"
host show --missing --recursive "$lib" > "$WORK/missing.txt" 2> /dev/null
expect "show --missing: exit status 1" [ $? -eq 1 ]
expect "show --missing lists the new file only" [ "$(tr -d '\r' < "$WORK/missing.txt")" = "$(winpath "$lib/disc/d.wav")" ]
host show --missing "$lib" > "$WORK/flat.txt" 2> /dev/null
expect "without --recursive, the folder's own files: none missing, exit status 0" [ $? -eq 0 -a ! -s "$WORK/flat.txt" ]
expect "show FILE of the deleted file finds its key" eval 'host show "$lib/a.wav" | grep -qF "$(winpath "$lib/a.wav")"'
host acquire --key 'a key that is no path' "$lib/b.wav" > /dev/null 2>&1
host forget --gone > "$WORK/gone.txt" 2> "$WORK/gone-err.txt"
expect "forget --gone: exit status 0" [ $? -eq 0 ]
expect "forget --gone removes the deleted file's record" grep -qF "forgot \"$(winpath "$lib/a.wav")\"" "$WORK/gone.txt"
expect "... and no other" [ "$(grep -c '^forgot ' "$WORK/gone.txt")" -eq 1 ]
expect "... keeping a key that is no path, by name" grep -qF 'kept "a key that is no path": not a file' "$WORK/gone-err.txt"
host show --all --csv > "$WORK/all.csv"
refute "show --all no longer lists the deleted file" grep -qF 'a.wav' "$WORK/all.csv"
expect "show --all still lists the others" [ "$(grep -c 'b.wav\|c.wav\|a key that is no path' "$WORK/all.csv")" -eq 3 ]

echo "== forget KEY"
host forget "$lib/nothere.wav" > /dev/null 2> "$WORK/nothere.txt"
expect "a missing key fails" [ $? -eq 1 ]
expect "... by name" grep -qF "no track with the key \"$lib/nothere.wav\"" "$WORK/nothere.txt"
(cd "$lib" && host forget disc/c.wav 'a key that is no path') > "$WORK/forgot.txt" 2>&1
expect "a file name finds its key; a key is taken as it is" [ $? -eq 0 -a "$(grep -c '^forgot ' "$WORK/forgot.txt")" -eq 2 ]
expect "the forgotten file has no profile now" eval 'host show --missing "$lib/disc" 2> /dev/null | grep -qF "$(winpath "$lib/disc/c.wav")"'

echo "== a database of the first format"
mkdir -p "$WORK/old"
printf 'MTDTDMD\032\001\000\000\000' > "$WORK/old/$(orlo_media_name MEDIADB_FILE_NAME)"
head -c 28 /dev/zero >> "$WORK/old/$(orlo_media_name MEDIADB_FILE_NAME)"
orlo_set_location "$(winpath "$WORK/old")"
for command in "show --all" "forget --gone"; do
  host $command > /dev/null 2> "$WORK/old.txt"
  expect "$command: exit status 1, the format named" [ $? -eq 1 ] && \
    expect "$command: ... in words, with the file" grep -qF "$(winpath "$WORK/old")\\$(orlo_media_name MEDIADB_FILE_NAME): 28 (MDB_E_OLD_FORMAT): a database of the first format" "$WORK/old.txt"
done
finish
