#!/usr/bin/env bash
# Tracks per second of orlo-host under Wine for batches of 3-minute tracks in WAV, FLAC, Ogg
# Vorbis and MP3 (decoded by the platform's parsers and decoders), with --jobs 1 and --jobs 8,
# and the module's share of the process's CPU time: the CPU is sampled with perf (cpu-clock)
# and the samples whose instruction pointer falls inside MetaOrlo.ax's image are counted
# against all the samples of the orlo-host process.
#   bench/host_bench.sh [DIST_DIR [NATIVE_BUILD_DIR]]
#   env: TRACKS (per format, default 16), SECONDS_PER_TRACK (180), FORMATS ("wav flac ogg mp3"),
#        WINEPREFIX (default: a fresh one, removed after)
# A benchmark, never run by ctest.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/setup.sh"
DIST=$(realpath "${1:-$ROOT/dist/win32}")
NATIVE=$(realpath "${2:-$ROOT/build/native}")
TRACKS=${TRACKS:-16}
SECONDS_PER_TRACK=${SECONDS_PER_TRACK:-180}
FORMATS=${FORMATS:-wav flac ogg mp3}
[ -f "$DIST/orlo-host.exe" ] || { echo "host_bench: $DIST/orlo-host.exe is missing: build the Windows tree first"; exit 1; }
command -v ffmpeg > /dev/null || { echo "host_bench: ffmpeg is missing"; exit 1; }
sampling=0
if command -v perf > /dev/null && perf record -q -e cpu-clock -o /dev/null -- true > /dev/null 2>&1; then
  sampling=1
fi

WORK=$(mktemp -d /tmp/orlo-host-bench.XXXXXX)
own_prefix=0
[ -n "${WINEPREFIX:-}" ] || own_prefix=1
orlo_wine_prefix "${WINEPREFIX:-$WORK/prefix}"
saved=$(orlo_get_location || true)
cleanup() {
  if [ $own_prefix = 0 ]; then
    if [ -n "$saved" ]; then orlo_set_location "$saved"
    else orlo_clear_location; fi
  fi
  wineserver -w
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/db"
orlo_set_location "$(winepath -w "$WORK/db" | tr -d '\r')"

host() { wine "$DIST/orlo-host.exe" "$@"; }
host register "$DIST" > /dev/null 2>&1

# One 3-minute CD-format track per format (music-like: two partials under a slow swell), under
# TRACKS names; the page cache holds its bytes, so the figures are the graph's and the module's.
python3 "$ROOT/tests/win/host/make_wav.py" "$WORK/track.wav" 44100 2 16 $((44100 * SECONDS_PER_TRACK)) --level -6
for f in $FORMATS; do
  mkdir -p "$WORK/$f"
  case $f in
    wav) cp "$WORK/track.wav" "$WORK/$f/track.wav" ;;
    ogg) ffmpeg -nostdin -loglevel error -i "$WORK/track.wav" -c:a libvorbis -q:a 5 "$WORK/$f/track.ogg" ;;
    mp3) ffmpeg -nostdin -loglevel error -i "$WORK/track.wav" -c:a libmp3lame -b:a 192k "$WORK/$f/track.mp3" ;;
    *) ffmpeg -nostdin -loglevel error -i "$WORK/track.wav" "$WORK/$f/track.$f" ;;
  esac
  for i in $(seq 1 "$TRACKS"); do ln -s "track.$f" "$WORK/$f/t$i.$f"; done
done
host acquire --graph-only "$WORK/wav/track.wav" > /dev/null 2>&1  # warm up

# share DATA OUT: the module's share of the orlo-host process's samples, in percent
share() {
  local base size
  base=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\1/p' "$2")
  size=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\2/p' "$2")
  [ -n "$base" ] || { echo "?"; return; }
  perf script -i "$1" -F pid,ip 2>/dev/null | python3 -c '
import collections, sys
base, size = int(sys.argv[1], 16), int(sys.argv[2])
every, inside = collections.Counter(), collections.Counter()
for line in sys.stdin:
    f = line.split()
    if len(f) < 2:
        continue
    ip = int(f[-1], 16)
    every[f[0]] += 1
    inside[f[0]] += base <= ip < base + size
if not every:
    print("?")
else:
    pid = every.most_common(1)[0][0]  # the orlo-host process; the rest is wine and wineserver
    print(f"{100 * inside[pid] / every[pid]:.1f}% of {every[pid]} samples")
' "$base" "$size"
}

echo "orlo-host under Wine: $TRACKS tracks of $SECONDS_PER_TRACK s per format (16-bit stereo 44100 Hz source)"
printf '%-5s %-5s %10s %10s  %s\n' format jobs "tracks/s" "wall s" "module's share of the CPU (perf cpu-clock samples in MetaOrlo.ax)"
for f in $FORMATS; do
  for jobs in 1 8; do
    out=$WORK/out.txt
    if [ $sampling = 1 ]; then
      perf record -q -e cpu-clock -F 999 -o "$WORK/perf.data" -- \
        wine "$DIST/orlo-host.exe" acquire --jobs "$jobs" --timing "$WORK/$f"/t*.$f > "$out" 2>/dev/null ||
        { echo "host_bench: a batch failed"; grep FAILED "$out" | head -3; exit 1; }
      module=$(share "$WORK/perf.data" "$out")
    else
      host acquire --jobs "$jobs" --timing "$WORK/$f"/t*.$f > "$out" 2>/dev/null ||
        { echo "host_bench: a batch failed"; grep FAILED "$out" | head -3; exit 1; }
      module="not measured (perf cannot sample here)"
    fi
    wall=$(sed -n 's/^timing: [0-9]* tracks in \([0-9.]*\) s wall.*/\1/p' "$out")
    awk -v f="$f" -v j="$jobs" -v n="$TRACKS" -v w="$wall" -v m="$module" \
      'BEGIN { printf "%-5s %-5s %10.2f %10.2f  %s\n", f, j, n / w, w, m }'
  done
done
echo "module's share: CPU samples of the orlo-host process whose instruction pointer lies in MetaOrlo.ax"
