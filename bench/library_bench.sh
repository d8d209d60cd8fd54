#!/usr/bin/env bash
# orlo-level on a large library and on a very long track: progress shown, and the peak memory
# (maximum resident set) stays flat, whatever the number of files or the track's length.
# bench/library_bench.sh [build/native] [FILES=1000] [HOURS=10]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo pipefail$/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "library_bench: unknown option $1 (try --help)" >&2; exit 2 ;;
esac
[ $# -le 3 ] || { echo "library_bench: build/native, FILES and HOURS at most (try --help)" >&2; exit 2; }
# The files are named with four digits.
[[ ${2:-1000} =~ ^[1-9][0-9]{0,3}$ ]] || { echo "library_bench: bad FILES $2 (1..9999; try --help)" >&2; exit 2; }
if ! [[ ${3:-10} =~ ^[0-9]+(\.[0-9]+)?$ ]] || [[ ${3:-10} =~ ^[0.]+$ ]]; then
  echo "library_bench: bad HOURS $3 (more than 0, such as 10 or 0.5; try --help)" >&2; exit 2
fi
NATIVE=${1:-$ROOT/build/native}
FILES=${2:-1000}
HOURS=${3:-10}
LEVEL=$NATIVE/cli/orlo-level
[ -x "$LEVEL" ] || { echo "build $LEVEL first (cmake --build build/native)"; exit 1; }
WORK=$(mktemp -d /tmp/orlo-library-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# 8-bit mono WAVs at 8 kHz of a tone whose level steps, written with a header and raw bytes.
python3 - "$WORK" "$FILES" "$HOURS" <<'PY'
import math, os, struct, sys
work, files, hours = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
second = bytes(128 + int(100 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(8000))
def header(nbytes):
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8)
    return b"RIFF" + struct.pack("<I", 36 + nbytes) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", nbytes)
os.makedirs(f"{work}/lib")
for k in range(files):
    with open(f"{work}/lib/track{k:04}.wav", "wb") as f:
        f.write(header(2 * 8000) + second * 2)
seconds = int(hours * 3600)
with open(f"{work}/long.wav", "wb") as f:
    f.write(header(seconds * 8000))
    for _ in range(seconds):
        f.write(second)
PY

measure() { # measure WHAT ARGS...: progress lines, wall time and peak memory
  local what=$1; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$LEVEL" --progress --summary "$@" > "$WORK/out" 2> "$WORK/err"
  read -r wall rss < "$WORK/time"
  echo "$what: $(grep -c '^\[' "$WORK/err") file lines, $(grep -c '%$' "$WORK/err") progress lines, ${wall} s, peak memory ${rss} KiB"
}
command -v /usr/bin/time > /dev/null || { echo "needs /usr/bin/time (apt-get install time)"; exit 1; }
measure "10 files" "$WORK/lib"/track000*.wav
measure "$FILES files" "$WORK/lib"
measure "$HOURS-hour track" --buffer-bytes 4096 "$WORK/long.wav"
tail -n 3 "$WORK/err"
