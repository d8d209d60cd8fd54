#!/usr/bin/env bash
# A database that cannot be written or made fails the batch once, before any track is played:
# one message naming the folder and the Location value, a failing exit status, no track's line,
# and the database file (the stand-in's log) as it was. In one process and in worker processes.
# unwritable.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"

F=$WORK/files
mkdir -p "$F"
for n in 1 2 3; do gen "$F/t$n.wav" 8000 1 16 16000; done
D=$WORK/dbs
DB_FILE=$(orlo_media_name MEDIADB_FILE_NAME)
mkdir -p "$D/sealed" "$D/sealed-file"
echo notes > "$D/notes.txt"
LOCATION_NAME="$(orlo_location_key)\\$(orlo_media_name MEDIADB_LOCATION_VALUE)"
# A database with a track in it, then sealed: what it holds must stay as it is.
orlo_set_location "$(winpath "$D/sealed-file")"
host acquire "$F/t1.wav" > /dev/null 2>&1 || fail "cannot make the database in sealed-file"
# chattr +i stops even root, as a read-only mount would.
can_seal=1
chattr +i "$D/sealed" "$D/sealed-file/$DB_FILE" "$D/sealed-file" 2> /dev/null || can_seal=0
trap 'status=$?; chattr -i "$D/sealed" "$D/sealed-file/$DB_FILE" "$D/sealed-file" 2> /dev/null; (exit $status); host_cleanup' EXIT

# what | the Location (a Unix path is made a Windows one) | what the message must say
while IFS='|' read -r what location message; do
  case "$what" in sealed*) [ $can_seal = 1 ] || { echo "skipped (chattr +i not permitted): $what"; continue; } ;; esac
  case "$location" in /*) location=$(winpath "$location") ;; esac
  orlo_set_location "$location"
  before=$(find "$D" -type f -exec sha1sum {} + | sort)
  for jobs in 1 3; do
    host acquire --progress --jobs $jobs "$F" > "$WORK/out.txt" 2>&1
    status=$?
    expect "$what, --jobs $jobs: exit status 1 ($status)" [ $status -eq 1 ]
    expect "$what, --jobs $jobs: one line, the message" [ "$(grep -c . "$WORK/out.txt")" -eq 1 ]
    expect "$what, --jobs $jobs: $message" grep -qF "$message" "$WORK/out.txt"
    expect "$what, --jobs $jobs: names the Location value" grep -qF "$LOCATION_NAME" "$WORK/out.txt"
    refute "$what, --jobs $jobs: no track played" grep -qE '^\[[0-9]+/[0-9]+\]|t[123]\.wav' "$WORK/out.txt"
    expect "$what, --jobs $jobs: the database files as they were" [ "$(find "$D" -type f -exec sha1sum {} + | sort)" = "$before" ]
    sed 's/^/    /' "$WORK/out.txt"
  done
done <<TABLE
sealed database folder|$D/sealed|the database folder $(winpath "$D/sealed") is not writable
sealed folder of a database with a track|$D/sealed-file|$(winpath "$D/sealed-file")
a Location naming a file|$D/notes.txt|the database folder $(winpath "$D/notes.txt") cannot be made: $(winpath "$D/notes.txt") is a file
a folder under a file|$D/notes.txt/db|cannot be made: $(winpath "$D/notes.txt") is a file
a drive that does not exist|Q:\\no\\such\\db|the database folder Q:\\no\\such\\db does not exist and cannot be made
TABLE

echo "== the same batch with a sound database"
orlo_set_location "$(winpath "$WORK/db")"
host acquire --jobs 3 "$F" > "$WORK/out.txt" 2>&1
expect "stored, exit status 0" [ $? -eq 0 ]
expect "every track stored" [ "$(grep -c ': stored as ' "$WORK/out.txt")" -eq 3 ]
finish
