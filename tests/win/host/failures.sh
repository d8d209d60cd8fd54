#!/usr/bin/env bash
# Every failure of orlo-host acquire by its true cause, as the user reads it: one table, a row a
# cause (the track, the Location of the database and the message). Files are made here, from
# generated signals.
# failures.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
host register "$DIST" > /dev/null 2>&1 || fail "cannot register the modules"

F=$WORK/files
mkdir -p "$F/empty" "$F/names"
gen "$F/tone.wav" 44100 2 16 $((44100 * 3))
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=3" -ac 6 "$F/six.flac" || fail "cannot make six.flac"
ffmpeg -loglevel error -f lavfi -i "sine=f=440:d=5" -ac 2 -ar 44100 "$F/lying.flac" || fail "cannot make lying.flac"
python3 - "$F" <<'PY'
import struct, sys
d = sys.argv[1]
def wav(name, ch, rate, bits, data, pad=b""):
    ba = ch * bits // 8
    fmt = struct.pack("<HHIIHH", 1, ch, rate, (rate * ba) & 0xFFFFFFFF, ba, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data + pad
    open(f"{d}/{name}", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
# 8-bit mono with an odd number of samples and its pad byte: Wine's WAVE parser delivers nothing.
wav("odd.wav", 1, 22050, 8, bytes(128 + (i % 50) for i in range(22050 * 2 + 1)), pad=b"\0")
wav("fast.wav", 1, 0x7FFFFFFF, 16, bytes(32000))
# One second of digital silence at 1024 Hz: one block, measured, whose histogram keeps no bin.
wav("silent.wav", 1, 1024, 16, bytes(1024 * 2))
# A FLAC whose header states 109571 s: its STREAMINFO total of samples rewritten.
b = bytearray(open(f"{d}/lying.flac", "rb").read())
v = int.from_bytes(b[18:26], "big")
b[18:26] = ((v & ~((1 << 36) - 1)) | 109571 * 44100).to_bytes(8, "big")
open(f"{d}/lying.flac", "wb").write(b)
PY
cp "$F/tone.wav" "$F/names/a:b.wav"
cp "$F/tone.wav" "$F/names/dot.wav."

# Database folders that cannot be used. chattr +i stops even root, as a read-only mount would.
D=$WORK/dbs
DB_FILE=$(orlo_media_name MEDIADB_FILE_NAME)
mkdir -p "$D/sealed" "$D/sealed-parent" "$D/lock-folder" "$D/sealed-file"
# A database with a folder where an older build kept its lock file: nothing of the database's.
orlo_set_location "$(winpath "$D/lock-folder")"
host acquire "$F/tone.wav" > /dev/null 2>&1 || fail "cannot make the database in lock-folder"
mkdir "$D/lock-folder/$DB_FILE.lock"
# A database whose date attribute is of another type (text): the plug-in's profile is stored,
# its date refused.
mkdir -p "$D/text-date"
python3 - "$D/text-date/$DB_FILE" <<'PY'
import struct, sys, zlib
header = b"MTDTDMD\x1a" + struct.pack("<IIQI", 2, 32, 0x5EED, 0)
header += struct.pack("<I", zlib.crc32(header))
name = "Last_Acquire_Date".encode("utf-16-le")
body = struct.pack("<IIHH", 1, 1, len(name) // 2, 0) + name
record = struct.pack("<II", len(body), ~len(body) & 0xFFFFFFFF) + body + struct.pack("<I", zlib.crc32(body))
open(sys.argv[1], "wb").write(header + record)
PY
can_seal=1
chattr +i "$D/sealed" 2> /dev/null || can_seal=0
if [ $can_seal = 1 ]; then
  chattr +i "$D/sealed-parent"
  orlo_set_location "$(winpath "$D/sealed-file")"
  host acquire "$F/tone.wav" > /dev/null 2>&1 || fail "cannot make the database in sealed-file"
  chattr +i "$D/sealed-file/$DB_FILE"
fi
unseal() { chattr -i "$D/sealed" "$D/sealed-parent" "$D"/sealed-*/* 2> /dev/null; }
trap 'status=$?; unseal; (exit $status); host_cleanup' EXIT
long="Z:\\$(printf 'x%.0s' $(seq 1 297))"

OWN=$(winpath "$WORK/db")
# what | the file (or folder) acquired | the Location | exit status | the message (a fixed string, or ~ERE)
while IFS='|' read -r what file location want message; do
  case "$what" in sealed*) [ $can_seal = 1 ] || { echo "skipped (chattr +i not permitted): $what"; continue; } ;; esac
  before=$failures
  orlo_set_location "$location"
  host acquire "$file" > "$WORK/out.txt" 2>&1
  status=$?
  case "$message" in
    ~*) expect "$what: ${message#\~}" grep -qE "${message#\~}" "$WORK/out.txt" ;;
    *) expect "$what: $message" grep -qF "$message" "$WORK/out.txt" ;;
  esac
  [ "$want" = any ] || expect "$what: exit status $want" [ $status -eq "$want" ]
  [ "$failures" -eq "$before" ] || sed 's/^/    /' "$WORK/out.txt"
done <<TABLE
no buffer delivered by the decoder|$F/odd.wav|$OWN|1|Acquire stored nothing: the decoder delivered no audio
six channels of FLAC|$F/six.flac|$OWN|1|six.flac: FAILED: 6 channels: the plug-in measures mono and stereo
a rate outside what the engine measures|$F/fast.wav|$OWN|1|fast.wav: FAILED: 2147483647 Hz: the plug-in measures rates up to 768000 Hz
a folder with no audio file in it|$F/empty|$OWN|1|empty: FAILED: a folder with no audio file in it
a name Windows cannot hold|$F/names|$OWN|1|a file whose name Windows cannot hold: "a:b.wav" (rename it)
a name ending in a dot|$F/names|$OWN|1|FAILED: the name "dot.wav." ends in a space or a dot, which Windows drops from names
stated length far longer than played|$F/lying.flac|$OWN|0|~lying.flac: stored as .*\(the header declares 109571.0 s, 5.0 s decoded: measured what decodes\)
only silence measured|$F/silent.wav|$OWN|1|silent.wav: FAILED: Acquire stored nothing: nothing measured: the blocks measured held only silence
sealed database folder|$F/tone.wav|$(winpath "$D/sealed")|1|the database folder $(winpath "$D/sealed") is not writable (Access denied)
sealed parent of a missing database folder|$F/tone.wav|$(winpath "$D/sealed-parent")\\db|1|the database folder $(winpath "$D/sealed-parent")\\db cannot be made: $(winpath "$D/sealed-parent") is not writable
sealed database file|$F/tone.wav|$(winpath "$D/sealed-file")|1|the database file $(winpath "$D/sealed-file")\\$DB_FILE cannot be written (Access denied)
a date attribute of another type|$F/tone.wav|$(winpath "$D/text-date")|1|tone.wav: FAILED: Acquire stored the profile but not its acquisition date
a folder at an older build's lock file name|$F/tone.wav|$(winpath "$D/lock-folder")|0|tone.wav: stored as
a network share with no server|$F/tone.wav|\\\\nosuchserver\\share\\db|1|the network share \\\\nosuchserver\\share of the database folder cannot be reached
a folder name ending in a space|$F/tone.wav|$(winpath "$D")\\space \\db|1|the folder name "space " ends in a space or a dot
a colon inside the Location|$F/tone.wav|$(winpath "$D")\\a:b|1|a folder name holds a character Windows does not allow in names
a Location of 300 characters|$F/tone.wav|$long|1|300 characters long: with the file name $DB_FILE the path must stay under 260 characters
TABLE
orlo_set_location "$OWN"

echo "== a database that cannot be written is still read back"
if [ $can_seal = 1 ]; then
  orlo_set_location "$(winpath "$D/sealed-file")"
  host show --all > "$WORK/show.txt" 2>&1
  expect "show, sealed-file: its track" grep -qF "$(winpath "$F/tone.wav")" "$WORK/show.txt"
fi
orlo_set_location "$OWN"
finish
